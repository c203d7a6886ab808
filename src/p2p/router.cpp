/*
 * Runs one coroutine that accepts connections from an endpoint and starts a separate task for each
 * whose negotiated protocol matches, so a slow handler doesn't hold up the next accept. When that
 * coroutine ends, its completion callback marks a State shared with the router. Shutdown closes
 * the endpoint first and then waits for that mark.
 */
#include "p2p/router.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>

#include "core/app_error.hpp"

namespace spindlecrest::p2p {

struct Router::State {
  // Room for one message, so an end signalled before anybody waits is kept for the later receive.
  explicit State(asio::any_io_executor ex) : done(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  std::atomic<bool> finished{false};
};

namespace {

Task<void> accept_loop(std::shared_ptr<Endpoint> endpoint, std::string alpn, Router::Handler handler,
                       asio::any_io_executor executor) {
  while (true) {
    Connection conn;
    try {
      conn = co_await endpoint->accept();
    } catch (const AppError&) {
      // A failed accept is the normal way out; other exceptions reach the completion callback and
      // are reported.
      break;
    }
    if (conn.alpn() != alpn) {
      conn.close(0, "");
      continue;
    }
    asio::co_spawn(executor, handler(std::move(conn)), [](std::exception_ptr e) {
      if (e) report_task_failure("peer connection", e);
    });
  }
}

}  // namespace

std::shared_ptr<Router> Router::spawn(std::shared_ptr<Endpoint> endpoint, std::string alpn, Handler handler) {
  auto executor = Runtime::get().executor();
  std::shared_ptr<Router> router(new Router());
  router->endpoint_ = endpoint;
  router->state_ = std::make_shared<State>(executor);
  asio::co_spawn(executor, accept_loop(std::move(endpoint), std::move(alpn), std::move(handler), executor),
                 [state = router->state_](std::exception_ptr e) {
                   if (e) report_task_failure("peer accept loop", e);
                   state->finished = true;
                   state->done.try_send(boost::system::error_code{});
                 });
  return router;
}

Router::~Router() = default;

Task<void> Router::shutdown() {
  co_await endpoint_->close();
  if (state_->finished) co_return;
  boost::system::error_code ec;
  co_await state_->done.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace spindlecrest::p2p

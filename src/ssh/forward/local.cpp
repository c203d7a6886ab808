/*
 * Listens on a local port for a port forward and carries what arrives through the SSH client.
 * listen_forward binds the socket; a Local forward hands it to the client to serve, while other
 * kinds run an accept loop that speaks SOCKS5, with one task on its own strand per connection.
 * Both ways hang on a shared ListenerState, whose mutex guards the abort flag, the connection map
 * and the count of tasks still running. Stopping sets the flag, ends the serving or closes the
 * sockets, and is finished when the count reaches zero and ended completes.
 */
#include "ssh/forward/local.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <map>
#include <mutex>

#include "core/app_error.hpp"
#include "core/log.hpp"
#include "ssh/client.hpp"
#include "ssh/forward/forward_list.hpp"
#include "ssh/forward/socks5.hpp"
#include "ssh/session.hpp"

namespace spindlecrest::ssh {

using Strand = asio::strand<asio::any_io_executor>;

namespace {

constexpr int kBacklog = 128;
// An accept that fails for lack of descriptors would fail again at once; the pause keeps the loop
// to about ten tries a second.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// One accepted connection; its socket and channel are touched on its strand only.
struct Connection {
  explicit Connection(Strand s) : strand(s), socket(s) {}
  Strand strand;
  Tcp::socket socket;
  Tcp::endpoint peer;
  std::shared_ptr<ChannelStream> channel;
  bool aborted = false;
};

class SocketSource : public SocksSource {
 public:
  explicit SocketSource(Tcp::socket& socket) : socket_(socket) {}
  // async_read completes only with the whole span filled or an error, so a peer that hangs up
  // halfway ends in an AppError. An empty span returns without touching the socket.
  Task<void> read_exact(std::span<std::uint8_t> out) override {
    if (out.empty()) co_return;
    auto [ec, n] =
        co_await asio::async_read(socket_, asio::buffer(out.data(), out.size()), asio::as_tuple(asio::use_awaitable));
    if (ec) throw AppError::io(socket_error_text(ec));
  }
  Task<void> write_all(std::span<const std::uint8_t> bytes) override {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) throw AppError::io(socket_error_text(ec));
  }

 private:
  Tcp::socket& socket_;
};

AppError open_failure(const std::string& host, std::uint16_t port, const std::string& text) {
  return AppError::ssh(fmt::format("The server could not connect to {}:{} ({})", host, port, text));
}

Task<void> close_quietly(std::shared_ptr<ChannelStream> channel) {
  try {
    co_await channel->close();
  } catch (const AppError&) {
  }
}

}  // namespace

struct ListenerState {
  explicit ListenerState(Strand s) : strand(s), acceptor(s), retry(s) {}
  Strand strand;
  Tcp::acceptor acceptor;
  asio::steady_timer retry;
  Tcp::endpoint local;
  std::weak_ptr<Session> session;
  std::string id;
  PortForward forward;
  std::shared_ptr<Client> client;
  // A local forward's socket, served on the client's owner thread instead of the accept loop.
  std::shared_ptr<DirectTcpipListener> served;

  std::mutex mutex;
  bool aborted = false;
  // The accept loop and every connection task not yet ended.
  int running = 1;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
  // Starts at 1 because task_ended takes 0 to mean a caller that is not a connection.
  std::uint64_t next_connection = 1;
  Completion ended;

  void task_ended(std::uint64_t connection) {
    bool last = false;
    {
      std::lock_guard lock(mutex);
      if (connection != 0) connections.erase(connection);
      // With two connections open, running is 3: one for the loop and one for each connection.
      // ended completes when the last of them leaves, in whichever order they end.
      last = --running == 0;
    }
    if (last) ended.complete();
  }
};

namespace {

Task<void> stop_served(std::shared_ptr<ListenerState> s) {
  // A served forward has no accept loop, so the initial count of 1 is given back here, once the
  // client has stopped serving.
  co_await s->client->stop_serving(s->served);
  s->task_ended(0);
}

void abort_listener(const std::shared_ptr<ListenerState>& s) {
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(s->mutex);
    // A second call does nothing, so the destructor may follow an explicit abort.
    if (s->aborted) return;
    s->aborted = true;
    for (const auto& [key, c] : s->connections) connections.push_back(c);
  }
  if (s->served) {
    spawn_task("forward listener stop", stop_served(s));
    return;
  }
  // Closing the acceptor ends a pending accept with an error, and cancelling the timer ends a
  // retry pause; either way the loop next finds aborted set and leaves.
  asio::dispatch(s->strand, [s] {
    boost::system::error_code ec;
    s->acceptor.close(ec);
    s->retry.cancel();
  });
  for (auto& c : connections) {
    asio::dispatch(c->strand, [c] {
      c->aborted = true;
      boost::system::error_code ec;
      c->socket.close(ec);
      if (c->channel) spawn_task("forward channel close", close_quietly(c->channel));
    });
  }
}

// Reports a connection's failure on the entry while the session still exists.
void report(const ListenerState& s, const std::string& message) {
  if (auto session = s.session.lock()) set_forward_error(*session, s.id, message);
}

// A SOCKS5 client's connection: its request, the channel, the reply, then the copy.
Task<void> serve_forward_connection(std::shared_ptr<ListenerState> s, std::shared_ptr<Connection> c) {
  try {
    SocketSource source(c->socket);
    auto dest = co_await read_socks_request(source);
    std::shared_ptr<ChannelStream> channel;
    // Kept for later because co_await is not allowed inside a catch handler, and the client must
    // get its reply before the error is thrown on.
    std::optional<AppError> open_error;
    try {
      channel = co_await open_direct_tcpip(*s->client, dest.host, dest.port, c->peer);
    } catch (const AppError& e) {
      open_error = e;
    }
    co_await send_socks_reply(source, channel ? kSocksSucceeded : kSocksConnectionRefused);
    if (!channel) throw *open_error;
    if (c->aborted) {
      co_await close_quietly(channel);
    } else {
      // From here on a stop finds the channel through c and closes it. Before this line the stop
      // sees null, which is why aborted is checked first.
      c->channel = channel;
      co_await copy_both_ways(c->socket, channel);
    }
  } catch (const AppError& e) {
    boost::system::error_code ec;
    c->socket.close(ec);
    // A failed request is that request's alone: each asks for a destination of its own, so the
    // proxy itself stays as it was. A connection the stop ended is not a failure.
    if (!c->aborted) log::info(log::kSsh, "SOCKS request on forward {} failed: {}", s->id, log::safe(e.display()));
  }
}

Task<void> run_forward_listener(std::shared_ptr<ListenerState> s) {
  while (true) {
    auto c = std::make_shared<Connection>(asio::make_strand(s->strand.get_inner_executor()));
    auto [ec] = co_await s->acceptor.async_accept(c->socket, c->peer, asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(s->mutex);
      // Checked before ec, since the stop itself makes the accept fail and must not lead to a
      // retry.
      if (s->aborted) break;
    }
    if (ec) {
      s->retry.expires_after(kAcceptRetry);
      co_await s->retry.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code ignored;
    c->socket.set_option(Tcp::no_delay(true), ignored);
    std::uint64_t key = 0;
    {
      std::lock_guard lock(s->mutex);
      // Checked again under the lock that registers the connection: abort_listener copies the map
      // under the same lock, so a connection is either in its copy or dropped here.
      if (s->aborted) break;
      key = s->next_connection++;
      s->connections.emplace(key, c);
      s->running++;
    }
    // The completion handler runs whether the task ends by return or by exception, so the count is
    // given back either way.
    asio::co_spawn(c->strand, serve_forward_connection(s, c), [s, key](std::exception_ptr) { s->task_ended(key); });
  }
}

}  // namespace

// Starts the stop without waiting for it; the tasks hold the state themselves, so they can finish
// after this object is gone.
ForwardListener::~ForwardListener() { abort_listener(state_); }

void ForwardListener::abort() { abort_listener(state_); }

Task<void> ForwardListener::abort_and_wait() {
  abort_listener(state_);
  co_await state_->ended.wait();
}

Tcp::endpoint ForwardListener::local_endpoint() const { return state_->local; }

std::string listening_host(const std::string& bind_host) {
  if (bind_host.empty() || bind_host == "localhost") return "127.0.0.1";
  if (bind_host == "*") return "0.0.0.0";
  return bind_host;
}

Task<std::shared_ptr<ForwardListener>> listen_forward(std::weak_ptr<Session> session, std::string id,
                                                      PortForward forward, std::shared_ptr<Client> client) {
  std::string host = listening_host(forward.bind_host);
  auto state = std::make_shared<ListenerState>(asio::make_strand(Runtime::get().executor()));
  try {
    auto endpoints = co_await resolve_host(host, forward.bind_port);
    boost::system::error_code ec;
    // The first address that opens, binds and listens wins. ec carries the last failure out of the
    // loop, so the close reports into ignored and does not overwrite it.
    for (const auto& e : endpoints) {
      ec.clear();
      state->acceptor.open(e.protocol(), ec);
      if (!ec) state->acceptor.set_option(Tcp::acceptor::reuse_address(true), ec);
      if (!ec) state->acceptor.bind(e, ec);
      if (!ec) state->acceptor.listen(kBacklog, ec);
      if (!ec) break;
      boost::system::error_code ignored;
      state->acceptor.close(ignored);
    }
    if (ec) throw AppError::io(socket_error_text(ec));
    // Asked of the socket, since a bind port of 0 makes the system pick one.
    state->local = state->acceptor.local_endpoint(ec);
  } catch (const AppError& e) {
    throw AppError::ssh(fmt::format("Could not listen on {}:{}: {}", host, forward.bind_port, e.text()));
  }
  state->session = std::move(session);
  state->id = std::move(id);
  state->forward = std::move(forward);
  state->client = std::move(client);
  if (state->forward.kind == ForwardKind::Local) {
    // Accepted, opened and copied on the owner thread: a connection needs no runtime turn.
    auto failed = [weak = std::weak_ptr<ListenerState>(state)](std::string text) {
      // The pointer is weak because the state owns the client: a callback that owned the state
      // could keep both alive in a circle.
      auto s = weak.lock();
      if (!s) return;
      {
        std::lock_guard lock(s->mutex);
        if (s->aborted) return;
      }
      report(*s, open_failure(s->forward.dest_host, s->forward.dest_port, text).display());
    };
    auto served = state->client->serve_direct_tcpip(state->acceptor.release(), state->forward.dest_host,
                                                    state->forward.dest_port, std::move(failed));
    state->served = co_await std::move(served);
    co_return std::make_shared<ForwardListener>(state);
  }
  auto handle = std::make_shared<ForwardListener>(state);
  asio::co_spawn(state->strand, run_forward_listener(state), [state](std::exception_ptr) { state->task_ended(0); });
  co_return handle;
}

Task<std::shared_ptr<ChannelStream>> open_direct_tcpip(Client& client, const std::string& host, std::uint16_t port,
                                                       const Tcp::endpoint& peer) {
  try {
    co_return co_await client.open_direct_tcpip(host, port, peer.address().to_string(), peer.port());
  } catch (const AppError& e) {
    // For host "db", port 5432 and the text "refused" the message is "The server could not connect
    // to db:5432 (refused)".
    throw open_failure(host, port, e.text());
  }
}

}  // namespace spindlecrest::ssh

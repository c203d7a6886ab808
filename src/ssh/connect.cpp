/*
 * Opens the chain of SSH clients for a session and supplies the TCP connect that the first hop
 * uses. tcp_connect starts attempt_connect on a strand and waits for it with a deadline; the two
 * share one Attempt, whose mutex settles who owns the descriptor when outcome and deadline cross.
 * connect_and_authenticate then walks the hops in order, and each later pass needs the client of
 * the pass before, already authenticated, to open its tunnel. Within a pass the order is fixed:
 * descriptor, client, handshake, key check, authentication.
 */
#include "ssh/connect.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <optional>

#include "core/app_error.hpp"
#include "core/locks.hpp"
#include "ssh/auth.hpp"
#include "ssh/forward/pipe.hpp"
#include "ssh/host_key.hpp"
#include "ssh/known_hosts.hpp"

namespace spindlecrest {

namespace {

using tcp = asio::ip::tcp;

// One connection attempt, shared by the waiting task and the attempt on its strand. Whichever of
// the outcome and the deadline comes second decides under the mutex, so a socket that connects as
// the deadline passes is closed, never left to nobody.
struct Attempt {
  std::mutex mutex;
  // Attempt has no destructor that closes this, so the descriptor belongs to whoever takes it:
  // tcp_connect on success, give_up at the deadline.
  std::optional<int> fd;
  std::optional<std::string> error;
  bool given_up = false;              // under the mutex
  bool abandoned = false;             // strand only
  std::optional<tcp::socket> socket;  // strand only
  AsyncSignal done;

  void finish(std::optional<int> connected, std::optional<std::string> why) {
    {
      std::lock_guard lock(mutex);
      if (given_up) {
        if (connected) ::close(*connected);
        return;
      }
      fd = connected;
      error = std::move(why);
    }
    // Notified after the mutex is released, since the woken tcp_connect locks it straight away.
    done.notify();
  }
  // The waiter's side at the deadline: a socket already handed over is closed.
  void give_up() {
    std::lock_guard lock(mutex);
    given_up = true;
    if (fd) ::close(*fd);
    fd.reset();
  }
};

Task<void> attempt_connect(std::shared_ptr<Attempt> at, std::string host, std::uint16_t port, Resolver resolve) {
  Endpoints endpoints;
  try {
    endpoints = co_await resolve(host, port);
  } catch (const AppError& e) {
    at->finish(std::nullopt, e.text());
    co_return;
  }
  if (endpoints.empty()) {
    at->finish(std::nullopt, "could not resolve to any address");
    co_return;
  }
  std::string last;
  for (const auto& ep : endpoints) {
    // The deadline can pass during resolution, when there is no socket for the posted handler to
    // close; this check then stops the loop.
    if (at->abandoned) co_return;
    at->socket.emplace(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    co_await at->socket->async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    // Closing the socket ends a pending connect with an error, and without this check the loop
    // would go on to the next address.
    if (at->abandoned) co_return;
    if (!ec) {
      boost::system::error_code ignored;
      at->socket->set_option(tcp::no_delay(true), ignored);
      // Takes the descriptor out of the Asio socket, so that the reset below does not close it.
      int fd = at->socket->release(ignored);
      at->socket.reset();
      at->finish(fd, std::nullopt);
      co_return;
    }
    // Overwritten by each failure: with two addresses that both fail, only the second one's text
    // reaches the caller.
    last = ec.message();
    at->socket.reset();
  }
  at->finish(std::nullopt, last);
}

}  // namespace

Task<Endpoints> system_resolve(std::string host, std::uint16_t port) {
  co_return co_await ssh::resolve_host(std::move(host), port);
}

Task<int> tcp_connect(std::string host, std::uint16_t port, std::string label, std::chrono::milliseconds deadline,
                      Resolver resolve) {
  auto at = std::make_shared<Attempt>();
  auto strand = asio::make_strand(Runtime::get().executor());
  asio::co_spawn(strand, attempt_connect(at, host, port, std::move(resolve)), asio::detached);
  bool finished = co_await at->done.wait_for(deadline);
  if (!finished) {
    at->give_up();
    // The socket may be touched on the strand only, so the close is posted there; the captured
    // pointer keeps the Attempt alive until it runs.
    asio::post(strand, [at] {
      at->abandoned = true;
      if (at->socket) at->socket->close();
    });
    throw AppError::ssh("Timed out connecting to " + label);
  }
  std::lock_guard lock(at->mutex);
  if (!at->fd) throw AppError::ssh("Could not connect to " + label + ": " + at->error.value_or("unknown error"));
  co_return *at->fd;
}

// The hops and settings are taken by reference and must outlive the returned task, which reads
// them again after it has been suspended.
Task<std::vector<std::shared_ptr<ssh::Client>>> connect_and_authenticate(std::shared_ptr<Session> session,
                                                                         const std::vector<Hop>& hops,
                                                                         const SessionSettings& settings) {
  std::vector<std::shared_ptr<ssh::Client>> clients;
  for (std::size_t i = 0; i < hops.size(); ++i) {
    const Hop& hop = hops[i];
    std::string label = hop_label(hop);
    auto authorities = co_await authority_fingerprints(*session->db, hop.workspace_id, hop.host, hop.port);
    ssh::ClientConfig config;
    config.host_certificates = !authorities.empty();
    config.keepalive_interval = settings.keepalive_interval;
    config.keepalive_max = settings.keepalive_max;
    HostKeyChecker checker{hop.workspace_id, hop.host, hop.port, authorities, session};

    int fd = -1;
    if (i == 0) {
      send_status(*session->channel, "Connecting to " + label + "\u2026");
      fd = co_await tcp_connect(hop.host, hop.port, label, settings.connect_deadline);
    } else {
      send_status(*session->channel, "Connecting to " + label + " via jump host\u2026");
      try {
        fd = co_await clients.back()->open_tunnel(hop.host, hop.port);
      } catch (const AppError& e) {
        throw AppError::ssh("Jump host could not reach " + label + ": " + e.display());
      }
    }
    auto client = ssh::Client::start(fd, hop.host, hop.port, config);
    session->track(client);
    clients.push_back(client);
    co_await client->handshake();
    auto key = co_await client->server_key();
    // Must come before authenticate, or credentials would go to a server whose key has not been
    // checked.
    co_await check_server_key(checker, key);
    co_await authenticate(session, hop, *client);
  }
  co_return clients;
}

}  // namespace spindlecrest

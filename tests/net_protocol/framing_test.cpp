// One exchange per stream between two endpoints on loopback.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/race.hpp"
#include "net/protocol/protocol.hpp"
#include "p2p/p2p.hpp"

using namespace spindlecrest;
using namespace spindlecrest::net;
using namespace spindlecrest::p2p;

namespace {

// Port 0 lets the system pick a free one, so two endpoints can run at once; the client learns the
// real port from bound_sockets().
EndpointConfig config() {
  EndpointConfig c;
  c.alpns = {kSyncAlpn};
  c.bind_addrs = {{boost::asio::ip::make_address("127.0.0.1"), 0}};
  return c;
}

// Answers each request with a scripted response, or not at all.
struct Peer {
  std::shared_ptr<Endpoint> server = Endpoint::bind(config());
  std::shared_ptr<Endpoint> client = Endpoint::bind(config());
  asio::any_io_executor server_executor() { return Runtime::get().executor(); }
  // The coroutine takes the pointers by value, so its frame keeps both endpoints alive until they
  // have closed.
  ~Peer() {
    block_on([](std::shared_ptr<Endpoint> a, std::shared_ptr<Endpoint> b) -> Task<void> {
      co_await a->close();
      co_await b->close();
    }(server, client));
  }
};

// The text around the padding is 30 bytes before and 2 after, so `sealed` holds size - 32
// characters. A size below 32 would wrap the unsigned subtraction.
std::string pad_to(std::size_t size) {
  // {"type":"pairGrant","sealed":"..."} of exactly `size` bytes.
  std::string head = R"({"type":"pairGrant","sealed":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// All steps share one connection, each on a new stream, so they also show that a failed exchange
// leaves the connection usable. The step that closes it has to stay last.
TEST(ProtocolFraming, ExchangesAndTheirFailures) {
  Peer p;
  block_on([](Peer& p) -> Task<void> {
    NodeAddr where{p.server->node_id(), p.server->bound_sockets(), {}};
    auto conn = co_await p.client->connect(where, kSyncAlpn);
    auto served = co_await p.server->accept();

    // A request and its response.
    auto ask = [](Connection& c) -> Task<Response> {
      // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
      Request start = request::PairStart{"n1"};
      co_return co_await send_request(c, start);
    };
    // Sends `raw` as it stands, so a test can send what the encoder would not produce. No length
    // goes ahead of it: finish() ends the stream, and with it the message. The arguments are
    // copies because the task runs detached from its caller.
    auto answer_task = [](Connection s, std::string raw, std::shared_ptr<Request> seen) -> Task<void> {
      auto [send, recv] = co_await s.accept_bi();
      *seen = co_await read_message<Request>(recv);
      co_await send.write_all(bytes_of(raw));
      co_await send.finish();
      co_await send.delivered();
    };
    auto seen = std::make_shared<Request>();
    // Must be called before ask() and must not be awaited, since it waits for a request that is
    // yet to be sent. Its exceptions are dropped: a refused response may break the server's write,
    // and the tests judge by what the client sees.
    auto answer = [&](Connection& s, std::string raw) {
      asio::co_spawn(p.server_executor(), answer_task(s, std::move(raw), seen), [](std::exception_ptr) {});
    };
    Response challenge = response::PairChallenge{"n2", "p"};
    answer(served, encode_message(challenge));
    auto resp = co_await ask(conn);
    // Reading `seen` here is in order, because the server stores the request before it writes the
    // response that has just arrived.
    EXPECT_EQ(*seen, Request(request::PairStart{"n1"}));
    EXPECT_EQ(resp, Response(response::PairChallenge{"n2", "p"}));

    // Exactly 16 MiB reads; one byte more is too long.
    answer(served, pad_to(kMaxMessage));
    auto big = co_await ask(conn);
    EXPECT_TRUE(std::holds_alternative<response::PairGrant>(big)) << encode_message(big).substr(0, 200);
    if (auto* grant = std::get_if<response::PairGrant>(&big)) {
      EXPECT_EQ(grant->sealed.size(), kMaxMessage - 32);
    }
    try {
      answer(served, pad_to(kMaxMessage + 1));
      co_await ask(conn);
      ADD_FAILURE() << "read a response over the limit";
    } catch (const AppError& e) {
      EXPECT_EQ(e.text(), "stream too long");
    }

    // Trailing bytes after the object.
    try {
      Response grant = response::PairGrant{"s"};
      std::string trailing = encode_message(grant) + "x";
      answer(served, trailing);
      co_await ask(conn);
      ADD_FAILURE() << "read trailing bytes";
    } catch (const AppError& e) {
      EXPECT_EQ(e.text().rfind("malformed message: ", 0), 0u) << e.text();
    }

    // A request that does not fit is refused before anything is written.
    try {
      // The padding alone is as long as a whole message may be, so the JSON around it takes it
      // over. No answer is set up, as no request should arrive.
      Request huge = request::PairFinish{std::string(kMaxMessage, 'x')};
      co_await send_request(conn, huge);
      ADD_FAILURE() << "sent a request over the limit";
    } catch (const AppError& e) {
      EXPECT_EQ(e.text(), "message is too large");
    }

    // A peer that takes the stream and never answers.
    auto start = std::chrono::steady_clock::now();
    // Keeps the stream in a variable for the 2 seconds, so the client meets silence and not a
    // stream that was dropped.
    auto silent = [](Connection& s) -> Task<void> {
      auto stream = co_await s.accept_bi();
      boost::asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(2));
      co_await t.async_wait(asio::use_awaitable);
    };
    auto timed = [](Connection& c) -> Task<std::string> {
      try {
        Request start = request::PairStart{"n"};
        co_await send_request(c, start, std::chrono::milliseconds(300));
      } catch (const AppError& e) {
        co_return e.text();
      }
      co_return "answered";
    };
    // Index 0 means the 300 ms timeout ended first.
    auto outcome = co_await first_of(timed(conn), silent(served));
    EXPECT_EQ(outcome.index(), 0u);
    if (outcome.index() == 0) {
      EXPECT_EQ(std::get<0>(outcome), "The device didn't answer (timed out)");
    }
    // Staying under 1.5 s shows that the client gave up by its own timeout, well before the peer's
    // 2 s ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));

    // A closed connection says why.
    served.close(1, "refused");
    // Waits until the client's side has seen the close; otherwise the request could start before
    // the news arrives. The error then carries the peer's code and reason.
    co_await conn.closed();
    try {
      Request start = request::PairStart{"n"};
      co_await send_request(conn, start);
      ADD_FAILURE() << "sent on a closed connection";
    } catch (const AppError& e) {
      EXPECT_EQ(e.text(), "connection closed by peer: error 1: refused");
    }
  }(p));
}

}  // namespace

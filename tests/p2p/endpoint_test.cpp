// Endpoints on loopback: identity and pinning, streams and their limits, closing, key export.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

#include "core/race.hpp"
#include "p2p_fixture.hpp"

using namespace spindlecrest;
using namespace spindlecrest::p2p;
using namespace sc_test;

namespace {

// Exercises endpoints over loopback, mostly with a server whose router hands connections to an
// echo handler and a client that dials it. Tests that need the accepting end in hand call accept
// themselves, and then one coroutine run by block_on drives both ends in turn. Refused dials are
// turned into text, so that a test can compare the reason with the one it expects. Endpoints are
// closed, or their router is shut down, before a test returns.
std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// An echoing server and a client, ready to dial when the constructor returns. Both configurations
// are taken by value and moved into bind, so each Pair gets endpoints of its own.
struct Pair {
  std::shared_ptr<Endpoint> server;
  std::shared_ptr<Router> router;
  std::shared_ptr<Endpoint> client;
  explicit Pair(EndpointConfig server_config = config(), EndpointConfig client_config = config()) {
    server = Endpoint::bind(std::move(server_config));
    router = Router::spawn(server, kAlpn, echo);
    client = Endpoint::bind(std::move(client_config));
  }
  ~Pair() {
    // The lambda captures nothing and takes the pointers as parameters: the coroutine frame then
    // owns copies, which keep router and client alive until both awaits are done.
    block_on([](std::shared_ptr<Router> r, std::shared_ptr<Endpoint> c) -> Task<void> {
      co_await c->close();
      co_await r->shutdown();
    }(router, client));
  }
};

// Answers every stream with 1 MiB, whatever it asked.
Task<void> mebibyte_answers(Connection conn) {
  // The loop has no exit condition of its own. It ends when one of the awaits throws AppError, as
  // when the connection closes, so a failure on a single stream also ends service for the whole
  // connection.
  while (true) {
    BiStream stream;
    try {
      stream = co_await conn.accept_bi();
      // Requests over 16 bytes would fail here; the test that uses this handler sends one byte.
      co_await stream.second.read_to_end(16);
      co_await stream.first.write_all(pattern(1024 * 1024));
      co_await stream.first.finish();
    } catch (const AppError&) {
      co_return;
    }
  }
}

// Folds both outcomes into one string: the error text, or "connected" when the dial succeeds. A
// test can thus look for a reason with find, or only check that the dial failed by comparing with
// "connected". A successful connection is dropped at once.
std::string dial_error(Endpoint& client, NodeAddr addr, std::string alpn = kAlpn) {
  try {
    block_on(client.connect(std::move(addr), std::move(alpn)));
  } catch (const AppError& e) {
    return e.text();
  }
  return "connected";
}

TEST(P2pEndpoint, PinnedDialEchoesEverySize) {
  Pair p;
  auto conn = block_on(p.client->connect(addr_of(*p.server), kAlpn));
  EXPECT_EQ(conn.remote_node_id(), p.server->node_id());
  // Covers the empty stream, a single byte, a middle size and the largest one accepted. The size
  // is passed as the second argument of pattern too, so the data is tied to its size.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70'000}, kLimit}) {
    auto data = pattern(size, static_cast<std::uint32_t>(size));
    EXPECT_EQ(block_on(exchange(conn, data)), data) << size;
  }
  // One byte above kLimit comes back as an error text in place of the data. The exchange after it
  // uses the same connection, which shows that the refusal cost only that stream.
  EXPECT_EQ(text_of(block_on(exchange(conn, pattern(kLimit + 1)))), "ERR stream too long");
  EXPECT_EQ(block_on(exchange(conn, pattern(10))), pattern(10)) << "the connection keeps working";
}

TEST(P2pEndpoint, IdentityChecksRefuseWhatIsNotPinned) {
  Pair p;
  auto start = std::chrono::steady_clock::now();
  // A fresh key that belongs to no endpoint here, paired with the real server's address: the dial
  // reaches a live node with the wrong identity, and the error has to name the node that was
  // found.
  auto other = SecretKey::generate().public_key();
  EXPECT_NE(dial_error(*p.client, {other, p.server->bound_sockets(), {}}).find("is node " + p.server->node_id().hex()),
            std::string::npos);
  EXPECT_NE(dial_error(*p.client, addr_of(*p.server), "other/1").find("does not speak other/1"), std::string::npos);
  // Both refusals share these two seconds, so a dial that failed only by waiting out a longer
  // timeout would not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  struct Case {
    const char* name;
    TestCert cert;
  };
  // Here the dialling side presents the bad certificate. Only the failure is checked, not its
  // wording, and the name tells which case got through.
  for (auto c : {Case{"no certificate", TestCert::None}, Case{"ECDSA", TestCert::Ecdsa},
                 Case{"two certificates", TestCert::TwoCerts}}) {
    auto cfg = config();
    cfg.test_cert = c.cert;
    auto bad = Endpoint::bind(std::move(cfg));
    EXPECT_NE(dial_error(*bad, addr_of(*p.server)), "connected") << c.name;
    block_on(bad->close());
  }
  // A server that sends its certificate with an issuer: one certificate is all a peer may show.
  auto chain_cfg = config();
  chain_cfg.test_cert = TestCert::TwoCerts;
  // No router runs on this endpoint. The dial has to fail on the certificates themselves, which
  // the error text confirms.
  auto chained = Endpoint::bind(std::move(chain_cfg));
  auto chain_error = dial_error(*p.client, addr_of(*chained));
  EXPECT_NE(chain_error.find("more than one certificate"), std::string::npos) << chain_error;
  block_on(chained->close());
  // A server showing a certificate with the pinned key that it cannot sign for.
  auto victim = SecretKey::generate().public_key();
  auto cfg = config();
  cfg.test_cert = TestCert::Forged;
  cfg.forged_for = victim;
  auto forger = Endpoint::bind(std::move(cfg));
  auto forged_router = Router::spawn(forger, kAlpn, echo);
  // The dial pins the victim's key but goes to the forger's address. The certificate matches the
  // pin, so comparing keys is not enough to refuse it: the proof of holding the private key must
  // fail.
  EXPECT_NE(dial_error(*p.client, {victim, forger->bound_sockets(), {}}), "connected");
  // And a client doing the same never reaches the handler.
  cfg = config();
  cfg.test_cert = TestCert::Forged;
  // Claims the identity of a real node, the Pair's own client. The dial itself must report the
  // failure, not just a later use of the connection.
  cfg.forged_for = p.client->node_id();
  auto forged_client = Endpoint::bind(std::move(cfg));
  EXPECT_NE(dial_error(*forged_client, addr_of(*p.server)), "connected");
  block_on(forged_client->close());
  block_on(forged_router->shutdown());
}

TEST(P2pEndpoint, AcceptorSeesTheDiallersKeyAndOnlyItsProtocol) {
  // The server offers two protocols and the client dials the second, so the agreed name has to
  // come from the dial and not from the first entry in the server's list.
  auto server = Endpoint::bind(config({kAlpn, "other/1"}));
  auto client = Endpoint::bind(config({"other/1"}));
  block_on([](std::shared_ptr<Endpoint> server, std::shared_ptr<Endpoint> client) -> Task<void> {
    auto dialled = co_await client->connect(addr_of(*server), "other/1");
    // The dial has already completed when accept is called, so the endpoint must keep a finished
    // connection waiting until someone takes it.
    auto accepted = co_await server->accept();
    EXPECT_EQ(accepted.remote_node_id(), client->node_id());
    EXPECT_EQ(accepted.alpn(), "other/1");
    EXPECT_EQ(dialled.alpn(), "other/1");
    co_await client->close();
    co_await server->close();
  }(server, client));
}

TEST(P2pEndpoint, CloseCodeAndReasonReachThePeer) {
  auto server = Endpoint::bind(config());
  auto client = Endpoint::bind(config());
  block_on([](std::shared_ptr<Endpoint> server, std::shared_ptr<Endpoint> client) -> Task<void> {
    auto dialled = co_await client->connect(addr_of(*server), kAlpn);
    auto accepted = co_await server->accept();
    accepted.close(1, "refused");
    // Waits for the close to arrive. Seen from the dialler it is the peer's doing, hence by_peer,
    // and code and reason must come through unchanged.
    auto end = co_await dialled.closed();
    EXPECT_TRUE(end.by_peer);
    EXPECT_EQ(end.code, 1u);
    EXPECT_EQ(end.reason, "refused");
    try {
      // A connection that has ended must throw on new streams, repeating the peer's code and
      // reason, instead of leaving the caller waiting.
      co_await dialled.open_bi();
      ADD_FAILURE() << "opened a stream on a closed connection";
    } catch (const AppError& e) {
      EXPECT_EQ(e.text(), "connection closed by peer: error 1: refused");
    }
    co_await client->close();
    co_await server->close();
    EXPECT_EQ(server->connection_count(), 0u);
  }(server, client));
}

TEST(P2pEndpoint, KeyExportIsSharedAndNewPerConnection) {
  auto server = Endpoint::bind(config());
  auto client = Endpoint::bind(config());
  block_on([](std::shared_ptr<Endpoint> server, std::shared_ptr<Endpoint> client) -> Task<void> {
    std::vector<std::vector<std::uint8_t>> seen;
    // Two connections between the same two endpoints: identical keys, label and length, so a
    // difference between the exports can only come from the connection itself.
    for (int i = 0; i < 2; ++i) {
      auto dialled = co_await client->connect(addr_of(*server), kAlpn);
      auto accepted = co_await server->accept();
      auto a = co_await dialled.export_keying_material("test label", {}, 32);
      auto b = co_await accepted.export_keying_material("test label", {}, 32);
      EXPECT_EQ(a, b);
      EXPECT_EQ(a.size(), 32u);
      // The label takes part in the derivation: same connection and length, other label, other
      // bytes.
      auto other = co_await dialled.export_keying_material("other label", {}, 32);
      EXPECT_NE(other, a);
      seen.push_back(a);
    }
    // Compares the first connection's export with the second's, both made under "test label".
    EXPECT_NE(seen[0], seen[1]);
    co_await client->close();
    co_await server->close();
  }(server, client));
}

TEST(P2pEndpoint, StreamsOpenInOrderAndAnAbandonedReadLeavesTheConnectionUsable) {
  auto server = Endpoint::bind(config());
  auto client = Endpoint::bind(config());
  block_on([](std::shared_ptr<Endpoint> server, std::shared_ptr<Endpoint> client) -> Task<void> {
    auto dialled = co_await client->connect(addr_of(*server), kAlpn);
    auto accepted = co_await server->accept();
    std::vector<SendStream> sends;
    // Stream i carries the single byte i, so the accepting loop below can tell the order of the
    // streams from their contents.
    for (std::uint8_t i = 0; i < 3; ++i) {
      auto [send, recv] = co_await dialled.open_bi();
      std::vector<std::uint8_t> one{i};
      co_await send.write_all(one);
      co_await send.finish();
      // Moved out of the loop's scope so that the handle outlives this round; delivered is awaited
      // on the last one after the peer has read all three.
      sends.push_back(std::move(send));
    }
    for (std::uint8_t i = 0; i < 3; ++i) {
      auto [send, recv] = co_await accepted.accept_bi();
      auto got = co_await recv.read_to_end(10);
      EXPECT_EQ(got, std::vector<std::uint8_t>{i});
    }
    co_await sends[2].delivered();
    {
      // The peer stops reading a large write half-way through.
      auto [send, recv] = co_await dialled.open_bi();
      // One byte goes out first, so that the peer has something to accept before it stops reading.
      co_await send.write_all(pattern(1));
      auto [peer_send, peer_recv] = co_await accepted.accept_bi();
      auto big = pattern(4 * 1024 * 1024);
      peer_recv.stop(0);
      try {
        // The stop may reach the sender during the write, the finish or the wait for delivery, so
        // all three stand inside the try and must give the same error.
        co_await send.write_all(big);
        co_await send.finish();
        co_await send.delivered();
        ADD_FAILURE() << "a stopped stream was delivered";
      } catch (const AppError& e) {
        EXPECT_EQ(e.text(), "sending stopped by peer: error 0");
      }
    }
    // Twelve rounds leave 2.4 MB unread in total. If dropped streams kept their share, a later
    // write could stall for want of window.
    for (int i = 0; i < 12; ++i) {
      // Streams left unread and dropped free their share of the windows.
      auto [send, recv] = co_await dialled.open_bi();
      co_await send.write_all(pattern(200'000));
      co_await send.finish();
      auto [peer_send, peer_recv] = co_await accepted.accept_bi();
    }
    auto router = Router::spawn(server, kAlpn, echo);
    // Now the accepting side opens the stream, the opposite direction to the streams above. The
    // test reads it itself, so the echo handler has no part in this exchange.
    auto [send, recv] = co_await accepted.open_bi();
    co_await send.write_all(pattern(5));
    co_await send.finish();
    auto [in_send, in_recv] = co_await dialled.accept_bi();
    auto got = co_await in_recv.read_to_end(5);
    EXPECT_EQ(got, pattern(5));
    co_await client->close();
    co_await router->shutdown();
  }(server, client));
}

TEST(P2pEndpoint, AnswersReadAfterTheirStreamEndedGiveTheConnectionWindowBack) {
  auto server = Endpoint::bind(config());
  auto router = Router::spawn(server, kAlpn, mebibyte_answers);
  auto client = Endpoint::bind(config());
  block_on([](std::shared_ptr<Endpoint> server, std::shared_ptr<Router> router,
              std::shared_ptr<Endpoint> client) -> Task<void> {
    using namespace std::chrono_literals;
    auto conn = co_await client->connect(addr_of(*server), kAlpn);
    // 40 MiB on one connection, more than its window ever grows to; each answer is read after a
    // pause, when most of it has arrived and its stream has ended.
    for (int i = 0; i < 40; ++i) {
      auto [send, recv] = co_await conn.open_bi();
      co_await send.write_all(pattern(1));
      co_await send.finish();
      asio::steady_timer pause(co_await asio::this_coro::executor, 30ms);
      co_await pause.async_wait(asio::use_awaitable);
      // The read races a 20 second timer. Index 1 means that the timer won, so a connection
      // starved of window is reported with its round number instead of hanging the test.
      asio::steady_timer deadline(co_await asio::this_coro::executor, 20s);
      auto read = co_await first_of(recv.read_to_end(2 * 1024 * 1024), deadline.async_wait(asio::use_awaitable));
      if (read.index() == 1) {
        ADD_FAILURE() << "answer " << i << " stalled";
        break;
      }
      EXPECT_EQ(std::get<0>(read).size(), 1024u * 1024u) << i;
    }
    co_await client->close();
    co_await router->shutdown();
  }(server, router, client));
}

TEST(P2pEndpoint, FailedDialsSayWhy) {
  auto client = Endpoint::bind(config());
  auto someone = SecretKey::generate().public_key();
  // With no address and no lookup registered there is nothing to try, and the error has to say so.
  EXPECT_EQ(dial_error(*client, {someone, {}, {}}),
            "could not connect to node " + someone.short_hex() + ": no address is known");

  // A socket that never answers: the dial is cancelled after 200 ms and returns at once.
  boost::asio::io_context io;
  // Bound but never read, and its io_context is never run: datagrams sent to it get no answer. It
  // stays open to the end of the test, so it also serves as the taken port below.
  boost::asio::ip::udp::socket silent(io, loopback());
  auto start = std::chrono::steady_clock::now();
  bool cancelled = block_on([](std::shared_ptr<Endpoint> c, NodeAddr a) -> Task<bool> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(200));
    // Index 1 means that the timer finished first and the dial was abandoned.
    auto r = co_await first_of(c->connect(std::move(a), kAlpn), timer.async_wait(boost::asio::use_awaitable));
    co_return r.index() == 1;
  }(client, {someone, {silent.local_endpoint()}, {}}));
  EXPECT_TRUE(cancelled);
  // The timer accounts for 200 ms; the other 400 are slack for the cancelled dial to unwind.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));

  // A taken port fails the bind.
  auto cfg = config();
  // The silent socket still holds this address, so the bind must throw and name the address in its
  // message.
  cfg.bind_addrs = {silent.local_endpoint()};
  try {
    Endpoint::bind(std::move(cfg));
    ADD_FAILURE() << "bound a taken port";
  } catch (const AppError& e) {
    EXPECT_NE(e.text().find("could not bind UDP 127.0.0.1:"), std::string::npos) << e.text();
  }
  block_on(client->close());
}

}  // namespace

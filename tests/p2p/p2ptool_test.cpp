// Separate peer processes on loopback: what a user of two devices would see of the layer.
#include <gtest/gtest.h>

#include <thread>

#include "lossy_proxy.hpp"
#include "p2p_fixture.hpp"
#include "p2ptool_process.hpp"

using namespace spindlecrest;
using namespace spindlecrest::p2p;
using namespace sc_test;

namespace {

// Puts peers in separate processes and checks dialing, echoing, refusals, a lossy path and a
// killed peer. This helper and request_bytes() each turn one command into the JSON event that
// answers it, and the id given at the dial names the connection in later commands. A failed dial
// comes back as an event with "ok" false, so the tests inspect the result and don't catch
// exceptions for it. The last test dials from an endpoint in the test process itself, and only its
// server is a child.
Json dial(P2pTool& from, const std::string& id, const std::string& node, const std::string& addr,
          std::optional<std::string> alpn = std::nullopt) {
  Json cmd = {{"cmd", "dial"}, {"id", id}, {"nodeId", node}, {"addrs", {addr}}};
  if (alpn) cmd["alpn"] = *alpn;
  return from.call(cmd, "dialed");
}

Json request_bytes(P2pTool& from, const std::string& id, std::size_t bytes) {
  return from.call({{"cmd", "request"}, {"id", id}, {"bytes", bytes}}, "response");
}

TEST(P2pTool, TwoProcessesEchoCloseAndRefuse) {
  P2pTool server({"--serve", "echo"});
  P2pTool client({"--serve", "none"});
  auto dialed = dial(client, "c1", server.node_id(), server.address());
  ASSERT_TRUE(dialed["ok"].get<bool>()) << dialed.dump();

  for (std::size_t size : {std::size_t{1024 * 1024}, kLimit}) {
    auto r = request_bytes(client, "c1", size);
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["bytes"], size);
    EXPECT_EQ(r["sha256"], r["sentSha256"]) << size;
  }
  // kLimit bytes came back whole just above; one byte more gets the error text as its answer, and
  // the request after it shows that c1 outlives the failure.
  auto over = request_bytes(client, "c1", kLimit + 1);
  EXPECT_EQ(over.value("text", ""), "ERR stream too long") << over.dump();
  auto after = client.call({{"cmd", "request"}, {"id", "c1"}, {"text", "still here"}}, "response");
  EXPECT_EQ(after.value("text", ""), "still here");

  // A wrong pin and another protocol fail fast; a forged certificate never connects.
  auto stranger = SecretKey::generate().public_key().hex();
  // The address is the server's real one and only the expected key differs, so reaching a live
  // peer is not enough for a dial to succeed.
  auto wrong = dial(client, "c2", stranger, server.address());
  EXPECT_FALSE(wrong["ok"].get<bool>());
  EXPECT_LT(wrong["ms"].get<double>(), 2000);
  auto alpn = dial(client, "c3", server.node_id(), server.address(), "other/1");
  EXPECT_FALSE(alpn["ok"].get<bool>());
  EXPECT_NE(alpn.value("error", "").find("does not speak other/1"), std::string::npos) << alpn.dump();
  EXPECT_LT(alpn["ms"].get<double>(), 2000);
  {
    P2pTool forger({"--forge-cert-for", server.node_id()});
    auto forged = dial(client, "c4", server.node_id(), forger.address());
    EXPECT_FALSE(forged["ok"].get<bool>()) << forged.dump();
  }

  client.call({{"cmd", "close"}, {"id", "c1"}, {"code", 0}, {"reason", "done"}}, "closed");
  // This returns the first peer-closed event since the server's start, so the failed dials c2 and
  // c3 must not have produced one.
  auto seen = server.next("peer-closed", std::chrono::seconds(5));
  EXPECT_EQ(seen["code"], 0);
  EXPECT_EQ(seen["reason"], "done");
  EXPECT_EQ(seen["remote"], client.node_id());
}

TEST(P2pTool, FourMebibytesCrossALossyProxy) {
  P2pTool server({"--serve", "echo"});
  P2pTool client({"--serve", "none"});
  LossyProxy proxy(loopback(static_cast<std::uint16_t>(server.ready["port"].get<int>())), 2626, 0.10, 0.05, 0.05);
  // The dial names the server's id but the proxy's port, so the traffic crosses the proxy while
  // the identity checked is still the server's.
  auto dialed = dial(client, "c", server.node_id(), "127.0.0.1:" + std::to_string(proxy.address().port()));
  ASSERT_TRUE(dialed["ok"].get<bool>()) << dialed.dump();
  auto r = request_bytes(client, "c", 4 * 1024 * 1024);
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["sha256"], r["sentSha256"]);
}

TEST(P2pTool, AKilledPeerFailsPromptlyAndComesBack) {
  // 64 characters; the restart below reuses them to get the same node id.
  std::string seed = std::string(63, '1') + "7";
  auto server = std::make_unique<P2pTool>(std::vector<std::string>{"--seed", seed});
  std::string node = server->node_id();
  std::string where = server->address();
  auto cfg = config({"spindlecrest/sync/1"});
  // A process ended by SIGKILL cannot send a close, so the client has to notice by itself; the 6 s
  // bound below leaves four times this idle time.
  cfg.timings.idle = std::chrono::milliseconds(1500);
  auto client = Endpoint::bind(std::move(cfg));
  auto id = *NodeId::parse(node);
  NodeAddr addr{id, {loopback(static_cast<std::uint16_t>(server->ready["port"].get<int>()))}, {}};
  auto conn = block_on(client->connect(addr, "spindlecrest/sync/1"));
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    server->kill_now();
  });
  auto start = std::chrono::steady_clock::now();
  std::string error;
  try {
    // 50 rounds of 8 MiB are 400 MiB each way, meant to be still running when the kill comes after
    // 30 ms.
    for (int i = 0; i < 50; ++i) block_on(exchange(conn, pattern(8 * 1024 * 1024)));
  } catch (const AppError& e) {
    error = e.text();
  }
  // The thread holds server by reference, so it must be done before server is replaced below.
  killer.join();
  EXPECT_FALSE(error.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6)) << error;
  // Drops the test's own handle first, so that it cannot be what keeps the count above zero during
  // the wait of up to about 3 s.
  conn = Connection();
  for (int i = 0; i < 300 && client->connection_count() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(client->connection_count(), 0u);

  // Same seed and same port, so the old addr still fits. The new process starts before the old
  // object is destroyed, which works because kill_now() has already reaped the old process and its
  // port is free.
  server = std::make_unique<P2pTool>(std::vector<std::string>{"--seed", seed, "--bind", where});
  EXPECT_EQ(server->node_id(), node);
  auto again = block_on(client->connect(addr, "spindlecrest/sync/1"));
  EXPECT_EQ(block_on(exchange(again, pattern(100))), pattern(100));
  block_on(client->close());
}

}  // namespace

// How an endpoint hands out its accepted-connection slots to clients that may be hostile: a cap
// per source address for connections not introduced yet, Retry address validation when slots run
// short, the handshake deadline, and room made for a proven newcomer when full.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/race.hpp"
#include "lossy_proxy.hpp"
#include "p2p/memory_path.hpp"
#include "p2p_fixture.hpp"

using namespace spindlecrest;
using namespace spindlecrest::p2p;
using namespace sc_test;
using namespace std::chrono_literals;

namespace {

UdpAddr on(const char* ip) { return {boost::asio::ip::make_address(ip), 0}; }

std::shared_ptr<Endpoint> client_at(const char* ip) {
  auto cfg = config();
  cfg.bind_addrs = {on(ip)};
  return Endpoint::bind(std::move(cfg));
}

// The connection, or the dial's failure text.
struct Dialled {
  Connection conn;
  std::string failure;
};

Dialled dial(Endpoint& client, const NodeAddr& to) {
  try {
    return {block_on(client.connect(to, kAlpn)), ""};
  } catch (const AppError& e) {
    return {Connection{}, e.text()};
  }
}

// Why the connection ended, or "still open" after `wait`.
std::string end_of(Connection& conn, std::chrono::milliseconds wait = 2s) {
  return block_on([](Connection& conn, std::chrono::milliseconds wait) -> Task<std::string> {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    auto end = co_await first_of(conn.closed(), timer.async_wait(asio::use_awaitable));
    co_return end.index() == 0 ? std::get<0>(end).text : "still open";
  }(conn, wait));
}

// Whether this machine has the addresses the IPv6 cases dial from, which the `p2p_ipv6_shares`
// entry gives a namespace of its own: fd00:5c::1-13 of one /64 and fd00:5c:0:1::2 of another.
bool have_ipv6_shares() {
  boost::asio::io_context io;
  for (const char* ip : {"fd00:5c::1", "fd00:5c::13", "fd00:5c:0:1::2"}) {
    boost::asio::ip::udp::socket socket(io);
    boost::system::error_code ec;
    socket.open(boost::asio::ip::udp::v6(), ec);
    if (!ec) socket.bind({boost::asio::ip::make_address(ip), 0}, ec);
    if (ec) return false;
  }
  return true;
}

// Twelve nodes, the i-th at `address(i)`, dial a server short of slots: the first eight get in
// and are held, the rest are refused. The nodes go into `clients`.
std::vector<Dialled> twelve_newcomers(const NodeAddr& to, const std::function<std::string(int)>& address,
                                      std::vector<std::shared_ptr<Endpoint>>& clients) {
  std::vector<Dialled> dials;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(client_at(address(i).c_str()));
    dials.push_back(dial(*clients.back(), to));
  }
  for (int i = 0; i < 12; ++i) {
    if (i < 8) {
      EXPECT_TRUE(dials[i].conn) << i << ": " << dials[i].failure;
    } else {
      EXPECT_NE(dials[i].failure.find("refused the connection"), std::string::npos) << i << ": " << dials[i].failure;
    }
  }
  return dials;
}

// Waits (bounded) until the endpoint holds `count` connections.
bool holds(const Endpoint& e, std::size_t count) {
  for (int i = 0; i < 500 && e.connection_count() != count; ++i) std::this_thread::sleep_for(10ms);
  return e.connection_count() == count;
}

}  // namespace

TEST(P2pSlots, NewcomersFromOneAddressAreCappedWhateverTheirSourcePorts) {
  // Short of slots from the start (with slots to spare, one address may hold more).
  auto cfg = config();
  cfg.limits.validate_from = 0;
  auto server = Endpoint::bind(std::move(cfg));
  const auto to = addr_of(*server);
  std::vector<std::shared_ptr<Endpoint>> clients;
  // Twelve nodes on one address, each from a port of its own.
  auto dials = twelve_newcomers(
      to, [](int) { return std::string("127.0.0.2"); }, clients);
  // Another address is not held back by them.
  auto other = client_at("127.0.0.3");
  EXPECT_TRUE(dial(*other, to).conn);
  // An introduced connection no longer counts against its address.
  auto first = block_on(server->accept());
  first.set_standing(Standing::Stranger);
  auto later = client_at("127.0.0.2");
  Dialled ninth;
  for (int i = 0; i < 50 && !ninth.conn; ++i) {
    ninth = dial(*later, to);
    if (!ninth.conn) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ninth.conn) << ninth.failure;
  for (auto& c : clients) block_on(c->close());
  block_on(other->close());
  block_on(later->close());
  block_on(server->close());
}

// The same cap counts an IPv6 /64 as one source: twelve nodes, each on an address of its own in
// one /64, hold eight newcomers; an address of another /64 is not held back by them.
TEST(P2pSlots, NewcomersFromOneIpv6NetworkAreCappedWhateverTheirAddresses) {
  if (!have_ipv6_shares()) GTEST_SKIP() << "no fd00:5c::/64 addresses here (the p2p_ipv6_shares entry has them)";
  auto cfg = config();
  cfg.limits.validate_from = 0;
  cfg.bind_addrs = {on("fd00:5c::1")};
  auto server = Endpoint::bind(std::move(cfg));
  const auto to = addr_of(*server);
  std::vector<std::shared_ptr<Endpoint>> clients;
  auto dials = twelve_newcomers(
      to, [](int i) { return "fd00:5c::" + std::to_string(2 + i); }, clients);
  auto other = client_at("fd00:5c:0:1::2");
  auto elsewhere = dial(*other, to);
  EXPECT_TRUE(elsewhere.conn) << elsewhere.failure;
  for (auto& c : clients) block_on(c->close());
  block_on(other->close());
  block_on(server->close());
}

TEST(P2pSlots, AFullEndpointMakesRoomByNewcomersThenStrangersButNeverTrusted) {
  auto cfg = config();
  cfg.limits.connections = 6;
  cfg.limits.validate_from = 3;
  auto server = Endpoint::bind(std::move(cfg));
  const auto to = addr_of(*server);
  const char* ips[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"};
  // Held in order: two trusted, two strangers, two newcomers.
  const Standing standings[] = {Standing::Trusted,  Standing::Trusted,  Standing::Stranger,
                                Standing::Stranger, Standing::Newcomer, Standing::Newcomer};
  std::vector<std::shared_ptr<Endpoint>> clients;
  std::vector<Connection> held;
  std::vector<Connection> accepted;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(client_at(ips[i]));
    auto d = dial(*clients.back(), to);
    ASSERT_TRUE(d.conn) << i << ": " << d.failure;
    held.push_back(std::move(d.conn));
    accepted.push_back(block_on(server->accept()));
    accepted.back().set_standing(standings[i]);
    std::this_thread::sleep_for(5ms);
  }
  // Each newcomer past the cap takes the place of the oldest newcomer, then of the oldest stranger.
  const std::size_t given_way[] = {4, 5, 2, 3};
  for (std::size_t round = 0; round < 4; ++round) {
    clients.push_back(client_at("127.0.0.8"));
    auto d = dial(*clients.back(), to);
    ASSERT_TRUE(d.conn) << round << ": " << d.failure;
    EXPECT_NE(end_of(held[given_way[round]]).find("refused the connection"), std::string::npos) << round;
    held.push_back(std::move(d.conn));
    accepted.push_back(block_on(server->accept()));
    // The newcomers that took a place are introduced as trusted.
    accepted.back().set_standing(Standing::Trusted);
  }
  // Only trusted connections left: the next is refused, and none of them was closed.
  auto last = client_at("127.0.0.9");
  auto refused = dial(*last, to);
  EXPECT_NE(refused.failure.find("refused the connection"), std::string::npos) << refused.failure;
  EXPECT_TRUE(holds(*server, 6));
  for (auto& c : clients) block_on(c->close());
  block_on(last->close());
  block_on(server->close());
}

// A full endpoint, every source holding one connection: a node on its own address, then nodes
// reached through a relay, each at an address of its own in the relay's /64. Another relayed node
// takes the place of the oldest relayed one, not of the node on its own network.
TEST(P2pSlots, BetweenSourcesHoldingAsManyTheNetworkHoldingTheMostMakesRoom) {
  auto cfg = config();
  cfg.limits.connections = 4;
  cfg.limits.validate_from = 0;
  auto server = Endpoint::bind(std::move(cfg));
  std::vector<std::shared_ptr<Endpoint>> clients{client_at("127.0.0.2")};
  std::vector<Connection> held;
  auto d = dial(*clients.back(), addr_of(*server));
  ASSERT_TRUE(d.conn) << d.failure;
  held.push_back(std::move(d.conn));
  const UdpAddr relay_end(boost::asio::ip::make_address("240.0.0.1"), 1);
  for (int i = 1; i <= 4; ++i) {
    std::this_thread::sleep_for(5ms);
    UdpAddr node(boost::asio::ip::make_address("100::" + std::to_string(i)), 1);
    auto [client_end, server_end] = MemoryPath::pair(node, relay_end);
    clients.push_back(Endpoint::bind(config()));
    clients.back()->add_path(client_end);
    server->add_path(server_end);
    auto relayed = dial(*clients.back(), {server->node_id(), {relay_end}, {}});
    ASSERT_TRUE(relayed.conn) << i << ": " << relayed.failure;
    held.push_back(std::move(relayed.conn));
  }
  EXPECT_NE(end_of(held[1]).find("refused the connection"), std::string::npos);
  EXPECT_EQ(end_of(held[0]), "still open");
  EXPECT_TRUE(holds(*server, 4));
  for (auto& c : clients) block_on(c->close());
  block_on(server->close());
}

namespace {

// A node dialling from `from`: an address of 127.0.0.0/8, or through a relay (an in-memory
// path) at an address of its own in the relay's /64.
struct Client {
  std::shared_ptr<Endpoint> endpoint;
  NodeAddr to;
  Client(Endpoint& server, const std::string& from, bool relayed) {
    if (!relayed) {
      endpoint = client_at(from.c_str());
      to = addr_of(server);
      return;
    }
    const UdpAddr relay_end(boost::asio::ip::make_address("240.0.0.1"), 1);
    auto [client_end, server_end] = MemoryPath::pair({boost::asio::ip::make_address(from), 1}, relay_end);
    endpoint = Endpoint::bind(config());
    endpoint->add_path(client_end);
    server.add_path(server_end);
    to = {server.node_id(), {relay_end}, {}};
  }
};

}  // namespace

// A full endpoint never closes a kept connection (one running an exchange) for a newcomer, also
// when the newcomers hold no more of any source or network than it does; the kept ones are
// bounded in all, per source and from relayed nodes together, a keep held past its hold gives
// way to a newer one there unless it was held on, and with nothing else to close the newcomer is
// refused.
TEST(P2pSlots, AKeptConnectionIsNotClosedForANewcomer) {
  // Yields: kept, and past its hold at once. Held: so, then held. Trusted: kept, standing as
  // trusted.
  enum class Keep { No, Yes, Ended, Lapsed, Yields, Held, Trusted };
  struct Held {
    const char* from;
    Keep keep;
    // Open once every newcomer came (or was refused).
    bool stays;
  };
  // From 100::/64: through a relay.
  struct Case {
    const char* name;
    std::size_t connections, kept_slots, kept_per_source;
    std::vector<Held> held;
    std::vector<const char*> newcomers;
    bool newcomers_refused;
    std::size_t kept_relayed = 4;
  };
  const Case cases[] = {
      {"a kept node among nodes of as many networks",
       4,
       8,
       2,
       {{"127.0.0.2", Keep::Yes, true},
        {"127.1.0.2", Keep::No, false},
        {"127.1.1.2", Keep::No, false},
        {"127.1.2.2", Keep::No, false}},
       {"127.1.3.2", "127.1.4.2", "127.1.5.2"},
       false},
      {"a kept relayed node among relayed nodes",
       4,
       8,
       2,
       {{"100::1", Keep::Yes, true},
        {"100::2", Keep::No, false},
        {"100::3", Keep::No, false},
        {"100::4", Keep::No, true}},
       {"100::5", "100::6"},
       false},
      {"a source keeps two",
       4,
       8,
       2,
       {{"127.0.0.2", Keep::Yes, true},
        {"127.0.0.2", Keep::Yes, true},
        {"127.0.0.2", Keep::Yes, false},
        {"127.1.0.2", Keep::No, true}},
       {"127.1.1.2"},
       false},
      {"the kept slots are bounded in all",
       4,
       2,
       2,
       {{"127.0.0.2", Keep::Yes, true},
        {"127.1.0.2", Keep::Yes, true},
        {"127.2.0.2", Keep::Yes, false},
        {"127.3.0.2", Keep::No, true}},
       {"127.4.0.2"},
       false},
      {"an exchange over or past its time is kept no longer",
       3,
       8,
       2,
       {{"127.0.0.2", Keep::Ended, false}, {"127.1.0.2", Keep::Lapsed, false}, {"127.2.0.2", Keep::Yes, true}},
       {"127.3.0.2", "127.4.0.2"},
       false},
      {"a keep past its hold gives way to a newer one when the kept slots are full",
       4,
       2,
       2,
       {{"127.0.0.2", Keep::Yields, false},
        {"127.1.0.2", Keep::Yes, true},
        {"127.2.0.2", Keep::Yes, true},
        {"127.3.0.2", Keep::No, true}},
       {"127.4.0.2"},
       false},
      {"the source's own keep past its hold gives way when the source holds its share",
       4,
       8,
       2,
       {{"127.0.0.2", Keep::Yields, false},
        {"127.1.0.2", Keep::Yields, true},
        {"127.0.0.2", Keep::Yes, true},
        {"127.0.0.2", Keep::Yes, true}},
       {"127.2.0.2"},
       false},
      {"a trusted connection's keep takes no kept slot",
       3,
       1,
       2,
       {{"127.0.0.2", Keep::Trusted, true}, {"127.1.0.2", Keep::Yes, true}, {"127.2.0.2", Keep::No, false}},
       {"127.3.0.2"},
       false},
      {"relayed nodes keep only their share, direct ones more",
       5,
       8,
       2,
       {{"100::1", Keep::Yes, true},
        {"100::2", Keep::Yes, true},
        {"100::3", Keep::Yes, false},
        {"127.0.0.2", Keep::Yes, true},
        {"127.1.0.2", Keep::No, true}},
       {"127.2.0.2"},
       false,
       2},
      {"a relayed keep past its hold gives way when relayed nodes hold their share",
       4,
       8,
       2,
       {{"100::1", Keep::Yields, false},
        {"100::2", Keep::Yes, true},
        {"100::3", Keep::Yes, true},
        {"127.0.0.2", Keep::No, true}},
       {"127.1.0.2"},
       false,
       2},
      {"a held keep gives way no more",
       3,
       1,
       2,
       {{"127.0.0.2", Keep::Held, true}, {"127.1.0.2", Keep::Yes, false}, {"127.2.0.2", Keep::No, true}},
       {"127.3.0.2"},
       false},
      {"everything kept: the newcomer is refused",
       2,
       2,
       2,
       {{"127.0.0.2", Keep::Yes, true}, {"127.1.0.2", Keep::Yes, true}},
       {"127.2.0.2"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config();
    cfg.limits.connections = c.connections;
    cfg.limits.kept_slots = c.kept_slots;
    cfg.limits.kept_per_source = c.kept_per_source;
    cfg.limits.kept_relayed = c.kept_relayed;
    cfg.limits.validate_from = 0;
    auto server = Endpoint::bind(std::move(cfg));
    std::vector<Client> clients;
    std::vector<Connection> held, accepted;
    // Each introduced as a stranger, in turn, and kept as the case says.
    auto come = [&](const char* from, Keep keep) {
      clients.emplace_back(*server, from, std::string_view(from).starts_with("100:"));
      auto d = dial(*clients.back().endpoint, clients.back().to);
      if (!d.conn) return d.failure;
      held.push_back(std::move(d.conn));
      accepted.push_back(block_on(server->accept()));
      accepted.back().set_standing(keep == Keep::Trusted ? Standing::Trusted : Standing::Stranger);
      if (keep == Keep::Yields || keep == Keep::Held) accepted.back().keep_for(60s, 0ms);
      if (keep == Keep::Held) accepted.back().hold_keep(60s);
      if (keep == Keep::Yes || keep == Keep::Ended || keep == Keep::Lapsed || keep == Keep::Trusted)
        accepted.back().keep_for(keep == Keep::Lapsed ? 1ms : 60s);
      if (keep == Keep::Ended) accepted.back().stop_keeping();
      std::this_thread::sleep_for(keep == Keep::Lapsed ? 20ms : 5ms);
      return std::string("in");
    };
    for (const auto& h : c.held) ASSERT_EQ(come(h.from, h.keep), "in") << h.from;
    for (const char* from : c.newcomers) {
      auto got = come(from, Keep::No);
      if (c.newcomers_refused) {
        EXPECT_NE(got.find("refused the connection"), std::string::npos) << from << ": " << got;
      } else {
        EXPECT_EQ(got, "in") << from;
      }
    }
    for (std::size_t i = 0; i < c.held.size(); ++i) {
      if (!c.held[i].stays) {
        EXPECT_NE(end_of(held[i]).find("refused the connection"), std::string::npos) << i;
      }
    }
    // Any close was sent with those: what stays has had time to hear one.
    for (std::size_t i = 0; i < c.held.size(); ++i) {
      if (c.held[i].stays) {
        EXPECT_EQ(end_of(held[i], 200ms), "still open") << i;
      }
    }
    for (auto& client : clients) block_on(client.endpoint->close());
    block_on(server->close());
  }
}

TEST(P2pSlots, ASpoofedFirstPacketHoldsASlotOnlyUntilTheHandshakeDeadlineOrNotAtAll) {
  struct Case {
    const char* name;
    std::size_t validate_from;
    bool held;
  };
  const Case cases[] = {{"slots to spare: held until the handshake deadline", 64, true},
                        {"slots short: answered with a Retry, nothing held", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config();
    cfg.limits.validate_from = c.validate_from;
    cfg.timings.handshake = 300ms;
    auto server = Endpoint::bind(std::move(cfg));
    // Every answer to the client is lost, as to a spoofed source address.
    LossyProxy spoof(server->bound_sockets().front(), 1, 0, 0, 0, 1.0);
    auto client_cfg = config();
    client_cfg.timings.handshake = 2'000ms;
    auto client = Endpoint::bind(std::move(client_cfg));
    NodeAddr via{server->node_id(), {spoof.address()}, {}};
    std::thread dialling([&] { dial(*client, via); });
    for (int i = 0; i < 500 && spoof.from_client() == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_GT(spoof.from_client(), 0u);
    if (c.held) {
      EXPECT_TRUE(holds(*server, 1));
      // The handshake deadline frees it while the client still tries.
      EXPECT_TRUE(holds(*server, 0));
    } else {
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(server->connection_count(), 0u);
    }
    dialling.join();
    // A client that hears the Retry proves its address and gets in.
    auto real = Endpoint::bind(config());
    auto d = dial(*real, addr_of(*server));
    EXPECT_TRUE(d.conn) << d.failure;
    block_on(real->close());
    block_on(client->close());
    block_on(server->close());
  }
}

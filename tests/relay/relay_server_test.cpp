// The relay server through the wire: authentication faults, forwarding, queues, replaced
// sessions, "no session" notices and address records.
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "core/hex.hpp"
#include "core/time.hpp"
#include "db/db_fixture.hpp"
#include "relay_fixture.hpp"
#include "relay_process.hpp"

using namespace spindlecrest;
using namespace sc_test;
using p2p::SecretKey;

namespace {

std::vector<std::uint8_t> payload(std::size_t n, std::uint8_t fill = 0xab) {
  return std::vector<std::uint8_t>(n, fill);
}

std::vector<std::uint8_t> head(const std::vector<std::uint8_t>& m, std::size_t n) {
  return {m.begin(), m.begin() + static_cast<std::ptrdiff_t>(std::min(n, m.size()))};
}

TEST(RelayServer, SessionFaultsCloseTheSessionAndForwardNothing) {
  auto relay = start_relay();
  auto port = relay->local_endpoint().port();
  auto b_key = SecretKey::generate();
  RawClient b(port);
  b.login(b_key);
  struct Case {
    const char* name;
    std::function<void(RawClient&, const SecretKey&)> act;
  };
  const std::vector<Case> cases = {
      {"bad signature", [](RawClient& c, const SecretKey& k) { c.auth(k, std::nullopt, true); }},
      {"another host signed", [](RawClient& c, const SecretKey& k) { c.auth(k, std::string("relay.example:443")); }},
      {"no authentication in time", [](RawClient&, const SecretKey&) {}},
      {"a 2,049-byte message",
       [&](RawClient& c, const SecretKey& k) {
         c.login(k);
         c.send_to(b_key.public_key(), payload(2049 - 33));
       }},
      {"an unknown type",
       [&](RawClient& c, const SecretKey& k) {
         c.login(k);
         c.write(bytes({0x07}, b_key.public_key().span()));
       }},
      {"a message too short for its type",
       [&](RawClient& c, const SecretKey& k) {
         c.login(k);
         c.write(bytes({0x01, 0x02, 0x03}));
       }},
      {"authentication twice",
       [&](RawClient& c, const SecretKey& k) {
         c.login(k);
         c.auth(k);
       }},
  };
  for (const auto& tc : cases) {
    auto before = relay->stats();
    RawClient a(port);
    auto key = SecretKey::generate();
    tc.act(a, key);
    EXPECT_TRUE(a.closed()) << tc.name;
    EXPECT_TRUE(eventually([&] { return relay->stats().closed_faults == before.closed_faults + 1; })) << tc.name;
    EXPECT_EQ(relay->stats().forwarded, before.forwarded) << tc.name;
    EXPECT_TRUE(eventually([&] { return relay->stats().sessions == 1; })) << tc.name;
  }
  // The largest message still goes through, and B saw nothing before it.
  RawClient a(port);
  auto a_key = SecretKey::generate();
  a.login(a_key);
  a.send_to(b_key.public_key(), payload(2048 - 33, 7));
  auto got = b.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(head(*got, 33), bytes({0x02}, a_key.public_key().span()));
  EXPECT_EQ(got->size(), 2048u);
  EXPECT_EQ(std::vector<std::uint8_t>(got->begin() + 33, got->end()), payload(2048 - 33, 7));
}

TEST(RelayServer, AFullQueueDropsWithoutBlockingOthers) {
  auto o = quick_options();
  o.queue = 8;
  o.rate = 1ull << 32;
  auto relay = start_relay(o);
  auto port = relay->local_endpoint().port();
  auto stuck_key = SecretKey::generate(), a_key = SecretKey::generate(), b_key = SecretKey::generate();
  RawClient stuck(port), a(port), b(port);
  stuck.login(stuck_key);
  a.login(a_key);
  b.login(b_key);
  // The stuck client never reads: its socket buffers fill, then its queue.
  const auto big = payload(2000);
  for (int i = 0; i < 20'000 && relay->stats().dropped == 0; ++i) a.send_to(stuck_key.public_key(), big);
  EXPECT_TRUE(eventually([&] { return relay->stats().dropped > 0; }));
  // B's own queue holds 8: rounds of 4.
  for (std::uint8_t round = 0; round < 10; ++round) {
    for (std::uint8_t i = 0; i < 4; ++i)
      a.send_to(b_key.public_key(), bytes({static_cast<std::uint8_t>(round * 4 + i)}));
    for (std::uint8_t i = 0; i < 4; ++i) {
      auto m = b.read();
      ASSERT_TRUE(m) << int(round) << " " << int(i);
      EXPECT_EQ(m->back(), round * 4 + i);
      EXPECT_EQ(m->size(), 34u);
    }
  }
}

TEST(RelayServer, ANewerSessionReplacesTheOlder) {
  auto relay = start_relay();
  auto port = relay->local_endpoint().port();
  auto key = SecretKey::generate(), b_key = SecretKey::generate();
  RawClient first(port), b(port);
  first.login(key);
  b.login(b_key);
  RawClient second(port);
  second.login(key);
  EXPECT_TRUE(first.closed());
  b.send_to(key.public_key(), bytes({42}));
  auto m = second.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(head(*m, 33), bytes({0x02}, b_key.public_key().span()));
  EXPECT_EQ(m->back(), 42);
  EXPECT_EQ(relay->stats().sessions, 2u);
}

TEST(RelayServer, AnUnknownNodeIsReportedAtMostOnceASecond) {
  auto relay = start_relay();
  RawClient a(relay->local_endpoint().port());
  auto key = SecretKey::generate();
  a.login(key);
  auto nobody = SecretKey::generate().public_key();
  a.send_to(nobody, bytes({1}));
  a.send_to(nobody, bytes({2}));
  a.send_to(key.public_key(), bytes({3}));  // to itself: marks the end
  auto first = a.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, bytes({0x03}, nobody.span()));
  auto second = a.read();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[0], 0x02) << "no second notice within the second";
  EXPECT_EQ(second->back(), 3);
}

// Pongs count as activity: only the session that stopped answering is closed as idle.
TEST(RelayServer, AnIdleSessionIsClosedAndOneAnsweringPingsStays) {
  auto o = quick_options();
  o.ping = Ms(50);
  o.idle = Ms(400);
  auto relay = start_relay(o);
  auto port = relay->local_endpoint().port();
  auto key = SecretKey::generate();
  RawClient silent(port), answering(port);
  silent.login(SecretKey::generate());
  answering.login(key);
  // A message after a second of pings only, which the read answers meanwhile.
  std::thread later([&] {
    std::this_thread::sleep_for(Ms(1000));
    RawClient sender(port);
    sender.login(SecretKey::generate());
    sender.send_to(key.public_key(), bytes({9}));
  });
  auto m = answering.read();
  later.join();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->back(), 9);
  EXPECT_TRUE(silent.closed());
}

// ---- address records

namespace http = boost::beast::http;

std::pair<unsigned, std::string> call(std::uint16_t port, http::verb verb, const std::string& target,
                                      std::string body = {}, const char* from = "127.0.0.1") {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.open(boost::asio::ip::tcp::v4());
  s.bind({boost::asio::ip::make_address(from), 0});
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.body() = std::move(body);
  req.prepare_payload();
  http::write(s, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return {res.result_int(), res.body()};
}

TEST(RelayServer, RecordsAreStoredWhenSignedCurrentAndNewer) {
  auto o = quick_options();
  // Long enough that the refusals below, some 220 calls, end well inside it on a loaded machine.
  o.record_ttl = Ms(4000);
  auto relay = start_relay(o);
  auto port = relay->local_endpoint().port();
  auto key = SecretKey::generate();
  const std::string target = "/v1/nodes/" + key.public_key().hex();
  auto now = now_ms();
  auto record = p2p::relay::sign_record(key, "http://relay.test/", {"10.0.0.1:47474"}, now);
  EXPECT_EQ(call(port, http::verb::get, target).first, 404u);
  EXPECT_EQ(call(port, http::verb::put, target, p2p::relay::record_json(record)).first, 204u);
  auto [status, body] = call(port, http::verb::get, target);
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(body, p2p::relay::record_json(record));

  auto tampered = record;
  tampered.addrs = {"10.0.0.2:47474"};
  tampered.ts = now + 1;
  auto other = SecretKey::generate();
  struct Refused {
    const char* name;
    std::string target;
    std::string body;
    unsigned status;
  };
  const std::vector<Refused> refused = {
      {"tampered", target, p2p::relay::record_json(tampered), 400},
      {"older", target, p2p::relay::record_json(p2p::relay::sign_record(key, "", {}, now - 1)), 409},
      {"same time", target, p2p::relay::record_json(p2p::relay::sign_record(key, "", {}, now)), 409},
      {"too old", target, p2p::relay::record_json(p2p::relay::sign_record(key, "", {}, now - 11 * 60'000)), 400},
      {"in the future", target, p2p::relay::record_json(p2p::relay::sign_record(key, "", {}, now + 11 * 60'000)), 400},
      {"the earliest time", target, p2p::relay::record_json(p2p::relay::sign_record(key, "", {}, INT64_MIN)), 400},
      {"the earliest time from now", target,
       p2p::relay::record_json(p2p::relay::sign_record(key, "", {}, INT64_MIN + now_ms())), 400},
      {"the latest time", target, p2p::relay::record_json(p2p::relay::sign_record(key, "", {}, INT64_MAX)), 400},
      {"another node's record", target, p2p::relay::record_json(p2p::relay::sign_record(other, "", {}, now + 5)), 400},
      {"seventeen addresses", target,
       p2p::relay::record_json(p2p::relay::sign_record(key, "", std::vector<std::string>(17, "10.0.0.1:1"), now + 5)),
       400},
      {"not JSON", target, "{\"v\":1,", 400},
      {"too large", target, std::string(5000, ' '), 413},
  };
  for (const auto& r : refused) {
    auto got = call(port, http::verb::put, r.target, r.body);
    EXPECT_EQ(got.first, r.status) << r.name << ": " << got.second;
  }
  // The earliest time plus the relay's clock reading is as far from now as a time can be, and its
  // difference from now in 64 bits is the one number whose magnitude does not fit. Signed for each
  // of the next few milliseconds, so that some meet the relay's reading: refused every time.
  auto fresh = SecretKey::generate();
  const auto fresh_target = "/v1/nodes/" + fresh.public_key().hex();
  std::map<unsigned, int> statuses;
  for (int i = 0; i < 200; ++i) {
    auto earliest = p2p::relay::sign_record(fresh, "", {}, INT64_MIN + now_ms() + i % 8);
    ++statuses[call(port, http::verb::put, fresh_target, p2p::relay::record_json(earliest)).first];
  }
  EXPECT_EQ(statuses, (std::map<unsigned, int>{{400u, 200}}));
  EXPECT_EQ(call(port, http::verb::get, target).second, p2p::relay::record_json(record)) << "unchanged";
  EXPECT_TRUE(eventually([&] { return call(port, http::verb::get, target).first == 404u; }, Ms(8000))) << "expired";
}

// A TCP connection from `ip` to the relay that sends nothing; a plain recv on it waits 3 s at most.
std::unique_ptr<boost::asio::ip::tcp::socket> silent_from(boost::asio::io_context& io, const std::string& ip,
                                                          std::uint16_t port) {
  auto s = std::make_unique<boost::asio::ip::tcp::socket>(io);
  s->open(boost::asio::ip::tcp::v4());
  s->bind({boost::asio::ip::make_address(ip), 0});
  s->connect({boost::asio::ip::make_address("127.0.0.1"), port});
  timeval tv{3, 0};
  ::setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// Closed by the relay: a recv sees the end (a connection still held would time out).
bool closed_by_relay(boost::asio::ip::tcp::socket& s, bool wait) {
  char byte = 0;
  return ::recv(s.native_handle(), &byte, 1, wait ? 0 : MSG_DONTWAIT) == 0;
}

// Sixteen addresses keep their share of silent connections, which fills the pending table: an
// ordinary client is still answered, each time in the place of one of theirs.
TEST(RelayServer, ManyAddressesHoldingTheirShareShutNoClientOut) {
  auto o = quick_options();
  o.max_pending = 64;
  o.pending_per_address = 4;
  o.first_bytes = Ms(20'000);
  o.auth_timeout = Ms(20'000);
  auto relay = start_relay(o);
  auto port = relay->local_endpoint().port();
  boost::asio::io_context io;
  std::vector<std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>>> flood(16);
  auto refill = [&] {
    for (std::size_t a = 0; a < flood.size(); ++a) {
      auto& held = flood[a];
      std::erase_if(held, [](const auto& s) { return closed_by_relay(*s, false); });
      while (held.size() < o.pending_per_address)
        held.push_back(silent_from(io, "127.0.0." + std::to_string(10 + a), port));
    }
  };
  const std::string target = "/v1/nodes/" + SecretKey::generate().public_key().hex();
  int served = 0;
  for (int i = 0; i < 25; ++i) {
    refill();
    try {
      served += call(port, http::verb::get, target, {}, "127.0.0.200").first == 404u;
    } catch (const std::exception&) {
      // refused
    }
  }
  EXPECT_GE(served, 24);
}

// A connection that sends nothing is closed once its first bytes are due.
TEST(RelayServer, AConnectionThatSaysNothingIsClosedSoon) {
  auto o = quick_options();
  o.first_bytes = Ms(300);
  o.auth_timeout = Ms(20'000);
  auto relay = start_relay(o);
  boost::asio::io_context io;
  auto silent = silent_from(io, "127.0.0.5", relay->local_endpoint().port());
  EXPECT_TRUE(closed_by_relay(*silent, true));
}

TEST(RelayServer, SharesAreCountedByAddressAndIpv6By64) {
  struct Case {
    const char* address;
    const char* share;
  } cases[] = {{"10.1.2.3", "10.1.2.3"},
               {"::ffff:10.1.2.3", "10.1.2.3"},
               {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::"},
               {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::"},
               {"::1", "::"}};
  for (const auto& c : cases)
    EXPECT_EQ(relay_server::address_share(boost::asio::ip::make_address(c.address)).to_string(), c.share) << c.address;
}

TEST(RelayServer, OneSourceAddressCannotFillTheTables) {
  auto o = quick_options();
  o.per_address = 3;
  o.pending_per_address = 2;
  // Long enough that a connection closed at once was refused, not timed out.
  o.first_bytes = Ms(20'000);
  o.auth_timeout = Ms(20'000);
  sc_test::LogCapture logs;
  auto relay = start_relay(o);
  auto port = relay->local_endpoint().port();
  auto put = [&](const SecretKey& key, std::int64_t ts, const char* from) {
    auto record = p2p::relay::sign_record(key, "", {"10.0.0.1:47474"}, ts);
    return call(port, http::verb::put, "/v1/nodes/" + key.public_key().hex(), p2p::relay::record_json(record), from)
        .first;
  };
  // Records: three per address; a newer record of one it stored is no new one.
  std::vector<SecretKey> keys;
  for (int i = 0; i < 5; ++i) keys.push_back(SecretKey::generate());
  const auto now = now_ms();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(put(keys[i], now, "127.0.0.2"), 204u) << i;
  EXPECT_EQ(put(keys[3], now, "127.0.0.2"), 503u);
  EXPECT_EQ(put(keys[3], now, "127.0.0.3"), 204u);
  EXPECT_EQ(put(keys[0], now + 1, "127.0.0.2"), 204u);
  EXPECT_EQ(relay->stats().records, 4u);

  // Sessions: three per address.
  std::vector<std::unique_ptr<RawClient>> sessions;
  for (int i = 0; i < 3; ++i) {
    sessions.push_back(std::make_unique<RawClient>(port, Ms(3000), "127.0.0.2"));
    sessions.back()->login(keys[i]);
  }
  EXPECT_THROW(RawClient(port, Ms(3000), "127.0.0.2"), std::exception);
  RawClient elsewhere(port, Ms(3000), "127.0.0.3");
  elsewhere.login(keys[4]);

  // Connections that never ask anything: two per address wait, a third is closed at once.
  boost::asio::io_context io;
  auto silent = [&] {
    auto s = std::make_unique<boost::asio::ip::tcp::socket>(io);
    s->open(boost::asio::ip::tcp::v4());
    s->bind({boost::asio::ip::make_address("127.0.0.4"), 0});
    s->connect({boost::asio::ip::make_address("127.0.0.1"), port});
    timeval tv{3, 0};
    ::setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
  };
  auto first = silent();
  auto second = silent();
  std::this_thread::sleep_for(Ms(50));
  auto third = silent();
  // A plain recv, which the receive timeout bounds (asio's read would wait on past it).
  char byte = 0;
  const auto got = ::recv(third->native_handle(), &byte, 1, 0);
  EXPECT_EQ(got, 0) << (got < 0 ? std::strerror(errno) : "a byte came");
  // Once they are gone, the address is served again.
  first.reset();
  second.reset();
  EXPECT_TRUE(eventually(
      [&] {
        try {
          return call(port, http::verb::get, "/v1/nodes/" + keys[1].public_key().hex(), {}, "127.0.0.4").first == 200u;
        } catch (const std::exception&) {
          return false;  // refused: the relay has not yet seen the two go
        }
      },
      Ms(3000)));

  // Each address's refusals were logged once, not once per refusal.
  std::map<std::string, int> refused;
  for (const auto& text : logs.texts("relay"))
    if (text.rfind("refused ", 0) == 0) ++refused[text.substr(8, text.find(':') - 8)];
  EXPECT_EQ(refused, (std::map<std::string, int>{{"127.0.0.2", 1}, {"127.0.0.4", 1}}));
}

}  // namespace

namespace {

TEST(RelayProgram, PrintsItsUrlServesAndEndsCleanlyOnSigterm) {
  RelayProcess relay({"--listen", "127.0.0.1:0"});
  auto url = relay.url();
  ASSERT_EQ(url.substr(0, 17), "http://127.0.0.1:");
  auto port = static_cast<std::uint16_t>(std::stoi(url.substr(17)));
  auto a_key = SecretKey::generate();
  RawClient a(port);
  a.login(a_key);
  a.send_to(a_key.public_key(), bytes({9}));
  auto echo = a.read();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->back(), 9);
  EXPECT_EQ(relay.terminate(), 0);
  EXPECT_TRUE(a.closed());
}

TEST(RelayProgram, RefusesFlagsItCannotUse) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--listen", "127.0.0.1"},
      {"--listen", "nowhere:80"},
      {"--listen", "127.0.0.1:0", "--tls-cert", "/nonexistent.pem"},
      {"--listen", "127.0.0.1:0", "--rate", "fast"},
      {"--listen", "127.0.0.1:0", "--per-address", "many"},
      {"--listen", "127.0.0.1:0", "--bogus", "1"},
  };
  for (const auto& args : cases) {
    RelayProcess relay(args);
    EXPECT_FALSE(relay.line(Ms(5000))) << args.size();
    EXPECT_EQ(relay.wait_exit(), 2) << args.size();
  }
  RelayProcess missing({"--listen", "127.0.0.1:0", "--tls-cert", "/nonexistent.pem", "--tls-key", "/nonexistent.key"});
  EXPECT_EQ(missing.wait_exit(), 1) << "unreadable certificate files";
}

}  // namespace

// The showing device's two steps driven by a scripted new device over a real loopback connection,
// one line per state and request; and the offer's lifetime on the movable clock.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/app_error.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "net/connect/connect.hpp"
#include "net/node/status.hpp"
#include "net/pairing/code.hpp"
#include "net/pairing/keys.hpp"
#include "net/pairing/responder.hpp"
#include "support/net_device.hpp"
#include "support/pairing_host.hpp"

using namespace spindlecrest;
using namespace spindlecrest::net;
using namespace sc_test;

namespace {

// The new device's side written out by hand.
struct Script {
  ConnectedPeer peer;
  Binding binding{};

  Script(Host& from, Host& to) : peer(dial(from, to)) { binding = block_on(pairing_binding(peer.connection)); }
  static ConnectedPeer dial(Host& from, Host& to) {
    from.knows(to);
    auto node = from.node();
    return block_on(connect_peer(*node.endpoint, *node.handler, to.node_id()));
  }

  std::string text(const Response& r) {
    if (std::holds_alternative<response::PairChallenge>(r)) return "challenge";
    if (std::holds_alternative<response::PairGrant>(r)) return "grant";
    if (auto* e = std::get_if<response::Error>(&r)) return std::string(error_code_name(e->code)) + ": " + e->message;
    return "other";
  }
  // pairStart; the keys for `code` when challenged.
  std::string start(const std::string& code, std::optional<PairingKeys>& keys, std::string nonce_text = "") {
    auto nonce = new_nonce();
    auto answer =
        block_on(send_request(peer.connection, request::PairStart{nonce_text.empty() ? nonce.hex : nonce_text}));
    if (auto* c = std::get_if<response::PairChallenge>(&answer)) {
      keys = pairing_code_key(code, binding, nonce.bytes, *parse_nonce(c->nonce));
      EXPECT_TRUE(verify_pairing_proof(*keys, kResponder, c->proof));
    }
    return text(answer);
  }
  std::string finish(const PairingKeys& keys) {
    return text(block_on(send_request(peer.connection, request::PairFinish{pairing_proof(keys, kInitiator)})));
  }
};

std::string shown_code(Host& h) {
  auto code = block_on(show_pairing_code(h.state.net))["code"].get<std::string>();
  return normalize_pairing_code(code)->str();
}

int tries(Host& h) {
  auto slot = h.state.net.pairing.lock();
  return slot->offer ? slot->offer->tries_left : -1;
}

const std::string kNotShowing =
    "forbidden: This device isn't showing a pairing code (or it expired). Show a new one and try again.";
const std::string kExpired = "forbidden: The pairing code expired or was cancelled";
const std::string kStartFirst = "badRequest: Start pairing first";

}  // namespace

TEST(PairingResponder, StateTable) {
  Host a;
  Host b;
  Script s(b, a);
  std::optional<PairingKeys> k1, k2, k3;

  EXPECT_EQ(s.finish(PairingKeys{}), kStartFirst) << "no session, pairFinish";
  EXPECT_EQ(s.start("X", k1), kNotShowing) << "no session, no code";
  auto code = shown_code(a);
  EXPECT_EQ(s.start(code, k1), "challenge") << "no session, code shown";
  EXPECT_EQ(s.start(code, k2), "challenge") << "session, code shown: replaced";
  EXPECT_EQ(tries(a), 5) << "a start uses no try";
  EXPECT_EQ(s.finish(*k1), "forbidden: Wrong pairing code") << "the first session was dropped";
  EXPECT_EQ(tries(a), 4) << "a wrong proof uses one";
  EXPECT_EQ(s.finish(*k2), kStartFirst) << "a failed finish ends the session";
  EXPECT_EQ(s.start(code, k3), kNotShowing) << "a source that guessed wrong has no more tries of this code";

  code = shown_code(a);
  EXPECT_EQ(s.start(code, k3), "challenge");
  EXPECT_EQ(s.start(code, k1, "zz"), "badRequest: malformed nonce") << "session, refused start";
  EXPECT_EQ(s.finish(*k3), "grant") << "the earlier session stayed";
  EXPECT_FALSE(a.state.net.pairing.lock()->offer) << "the code is used up";
  EXPECT_EQ(s.finish(*k3), kStartFirst) << "a second finish";

  code = shown_code(a);
  EXPECT_EQ(s.start(code, k1), "challenge");
  shown_code(a);
  EXPECT_EQ(s.finish(*k1), kExpired) << "replaced by a new code";
  code = shown_code(a);
  EXPECT_EQ(s.start(code, k1), "challenge");
  cancel_pairing(a.state.net);
  EXPECT_EQ(s.finish(*k1), kExpired) << "cancelled";
  code = shown_code(a);
  EXPECT_EQ(s.start(code, k1), "challenge");
  a.state.net.clock->advance(kCodeLifetime);
  EXPECT_EQ(s.finish(*k1), kExpired) << "expired";
}

namespace {

// A stranger with a self-made identity on an address of its own, introduced on one connection.
struct Stranger {
  sc_test::IntroducedNode node;
  Stranger(Host& to, const std::string& ip)
      : node(*to.node().endpoint, ip, generate_identity(new_ulid_string(), new_ulid_string()), 1) {}
  std::string ask(const Request& r) {
    if (node.held.empty()) return "not introduced";
    Response answer;
    try {
      answer = block_on(send_request(node.held[0], r));
    } catch (const AppError&) {
      return "not answered";
    }
    if (std::holds_alternative<response::PairChallenge>(answer)) return "challenge";
    if (auto* e = std::get_if<response::Error>(&answer))
      return std::string(error_code_name(e->code)) + ": " + e->message;
    return "other";
  }
  std::string start() { return ask(request::PairStart{new_nonce().hex}); }
  std::string guess() { return ask(request::PairFinish{pairing_proof(PairingKeys{}, kInitiator)}); }
};

}  // namespace

// A stranger asks before a code is shown, starts again and again and guesses: the code stays for
// the user's new device, and no start of the stranger's raises a network change.
TEST(PairingResponder, AStrangerCannotUseUpTheShownCode) {
  Host a;
  Host b;
  Stranger stranger(a, "127.0.0.2");
  EXPECT_EQ(stranger.start(), kNotShowing);
  auto code = shown_code(a);
  const int events = a.network_events;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(stranger.start(), "challenge") << i;
  EXPECT_EQ(a.network_events, events) << "a start changes nothing shown";
  EXPECT_EQ(tries(a), 5);
  EXPECT_EQ(stranger.guess(), "forbidden: Wrong pairing code");
  EXPECT_EQ(stranger.start(), kNotShowing) << "one guess per source";
  EXPECT_EQ(tries(a), 4);

  Script s(b, a);
  std::optional<PairingKeys> keys;
  EXPECT_EQ(s.start(code, keys), "challenge");
  EXPECT_EQ(s.finish(*keys), "grant");
}

// Starts are bounded per connection, which ends past its share, and per source address.
TEST(PairingResponder, StartsAreBoundedPerConnectionAndPerSource) {
  Host a;
  shown_code(a);
  Stranger first(a, "127.0.0.3");
  for (int i = 0; i < kPairStartsPerConnection; ++i) EXPECT_EQ(first.start(), "challenge") << i;
  EXPECT_EQ(first.start(), kNotShowing) << "past the connection's share";
  EXPECT_EQ(first.start(), "not answered") << "and the connection ended";
  Stranger again(a, "127.0.0.3");
  for (std::uint32_t i = kPairStartsPerConnection; i < kPairStartsPerSource; ++i)
    EXPECT_EQ(again.start(), "challenge") << i;
  EXPECT_EQ(again.start(), kNotShowing) << "past the source's share";
  Stranger other(a, "127.0.0.4");
  EXPECT_EQ(other.start(), "challenge") << "another source has its own";
}

namespace {

// What a step said, or why it could not be asked.
std::string said(const std::function<std::string()>& step) {
  try {
    return step();
  } catch (const AppError& e) {
    return "failed: " + e.text();
  }
}

}  // namespace

// A stranger opens connections, introduced, one after another, more than the device's 128
// slots: with the slots full each one takes the place of another. The user's new device pairing
// meanwhile keeps its connection, from the start on whatever the stranger's addresses; a
// stranger that asked while no code was shown earned nothing and makes way like any other.
TEST(PairingResponder, AStrangersStreamOfConnectionsDoesNotEndAPairing) {
  for (const auto& churner : sc_test::churners()) {
    SCOPED_TRACE(churner.name);
    Host a;
    Host b;
    Stranger early(a, "127.0.2.2");
    EXPECT_EQ(early.start(), kNotShowing);
    auto code = shown_code(a);
    Script s(b, a);
    std::optional<PairingKeys> keys;
    std::vector<std::unique_ptr<sc_test::IntroducedNode>> before_start;
    if (churner.from_the_hello) before_start = sc_test::churn(*a.node().endpoint, churner.ips, churner.each);
    EXPECT_EQ(said([&] { return s.start(code, keys); }), "challenge");
    auto before_finish = sc_test::churn(*a.node().endpoint, churner.ips, churner.each);
    EXPECT_EQ(said([&] { return keys ? s.finish(*keys) : "no keys"; }), "grant");
    EXPECT_EQ(early.start(), churner.from_the_hello ? kNotShowing : "not answered") << "the code is used up";
  }
}

// While a code is shown a stranger takes every keep its starts can earn: from eight sources, start
// after start on connections of their own, each left silent, and one start followed by a wrong
// proof. Held past their hold, its keeps give way to the user's new device, which starts after
// all of them: its connection stays through a stream of connections from as many networks, and
// it pairs with the right code.
TEST(PairingResponder, AStrangersStartsDoNotHoldTheKeepsAgainstTheUsersDevice) {
  Host a;
  Host b;
  auto code = shown_code(a);
  std::vector<std::unique_ptr<Stranger>> starters;
  for (int source = 0; source < 8; ++source) {
    const std::string ip = "127.0.3." + std::to_string(2 + source);
    for (std::uint32_t i = 0; i <= kKeptPairStartsPerSource; ++i) {
      starters.push_back(std::make_unique<Stranger>(a, ip));
      EXPECT_EQ(starters.back()->start(), "challenge") << ip << " " << i;
    }
  }
  Stranger guesser(a, "127.0.4.2");
  EXPECT_EQ(guesser.start(), "challenge");
  EXPECT_EQ(guesser.guess(), "forbidden: Wrong pairing code");
  std::this_thread::sleep_for(ServeTimings{}.start_yields_after + std::chrono::milliseconds(100));

  Script s(b, a);
  std::optional<PairingKeys> keys;
  EXPECT_EQ(said([&] { return s.start(code, keys); }), "challenge");
  auto before_finish = sc_test::churn(*a.node().endpoint, sc_test::one_in_each_network(136), 1);
  EXPECT_EQ(said([&] { return keys ? s.finish(*keys) : "no keys"; }), "grant");
}

// Five wrong proofs, from five sources, end the code.
TEST(PairingResponder, FiveWrongProofsEndTheCode) {
  Host a;
  Host b;
  auto code = shown_code(a);
  for (int i = 0; i < 5; ++i) {
    Stranger guesser(a, "127.0.0." + std::to_string(10 + i));
    EXPECT_EQ(guesser.start(), "challenge") << i;
    EXPECT_EQ(guesser.guess(), "forbidden: Wrong pairing code") << i;
  }
  EXPECT_EQ(tries(a), 0);
  Script s(b, a);
  std::optional<PairingKeys> keys;
  EXPECT_EQ(s.start(code, keys), kNotShowing);
}

TEST(PairingCode, LifetimeTriesAndEvents) {
  Host a;
  const int events = a.network_events;
  auto first = block_on(show_pairing_code(a.state.net));
  EXPECT_EQ(a.network_events, events + 1);
  const auto code = first["code"].get<std::string>();
  ASSERT_EQ(code.size(), 14u);
  EXPECT_EQ(code[4], '-');
  EXPECT_EQ(code[9], '-');
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i == 4 || i == 9) continue;
    EXPECT_NE(kCodeAlphabet.find(code[i]), std::string_view::npos) << code;
  }
  EXPECT_EQ(first["triesLeft"], 5);
  EXPECT_NEAR(static_cast<double>(first["expiresAt"].get<std::int64_t>()), static_cast<double>(now_ms() + 600'000),
              5'000.0);
  const auto generation = a.state.net.pairing.lock()->generation;
  a.state.net.pairing.lock()->offer->tries_left = 2;
  auto second = block_on(show_pairing_code(a.state.net));
  EXPECT_EQ(second["triesLeft"], 5) << "a new code gives new tries";
  EXPECT_EQ(a.state.net.pairing.lock()->generation, generation + 1);

  // Only the monotonic clock counts; expiresAt is what is shown.
  a.state.net.clock->advance(kCodeLifetime - std::chrono::seconds(1));
  EXPECT_TRUE(current_pairing_code(*a.state.net.pairing.lock(), a.state.net.clock->now()));
  a.state.net.clock->advance(std::chrono::seconds(1));
  EXPECT_FALSE(current_pairing_code(*a.state.net.pairing.lock(), a.state.net.clock->now()));
  EXPECT_FALSE(a.state.net.pairing.lock()->offer);

  const int before_cancel = a.network_events;
  cancel_pairing(a.state.net);
  EXPECT_EQ(a.network_events, before_cancel + 1) << "also with no code shown";

  block_on(stop_networking(a.state.net));
  const int before_off = a.network_events;
  try {
    block_on(show_pairing_code(a.state.net));
    ADD_FAILURE() << "shown with networking off";
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "Turn on peer networking first, so the other device can reach this one");
  }
  EXPECT_EQ(a.network_events, before_off);
  EXPECT_EQ(a.state.net.pairing.lock()->generation, generation + 1);
}

TEST(PairingCode, AShowDuringAStartWaitsForIt) {
  Host a;
  // Held as a start of networking holds it.
  auto starting = a.state.net.running_lock.try_lock();
  ASSERT_TRUE(starting);
  auto shown = asio::co_spawn(Runtime::get().io(), show_pairing_code(a.state.net), asio::use_future);
  EXPECT_EQ(shown.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_FALSE(a.state.net.pairing.lock()->offer);
  starting->release();
  EXPECT_EQ(shown.get()["triesLeft"], 5);
}

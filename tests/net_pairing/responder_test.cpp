// The showing device's two steps driven by a scripted new device over a real loopback connection,
// one line per state and request; and the offer's lifetime on the movable clock.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "core/app_error.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "net/connect/connect.hpp"
#include "net/node/status.hpp"
#include "net/pairing/code.hpp"
#include "net/pairing/keys.hpp"
#include "net/pairing/responder.hpp"
#include "support/held_seam.hpp"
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

// The user's new device sends its right proof, and its grant is held back past the time a start
// is kept while connections from as many networks fill the device: the grant still reaches it.
TEST(PairingResponder, AGrantOnItsWayIsNotClosedForANewcomer) {
  Host a;
  Host b;
  auto code = shown_code(a);
  Script s(b, a);
  std::optional<PairingKeys> keys;
  ASSERT_EQ(s.start(code, keys), "challenge");
  std::vector<std::unique_ptr<sc_test::IntroducedNode>> churned;
  sc_test::HeldSeam held(seams::pair_granted, true);
  auto finishing = std::async(std::launch::async, [&] { return said([&] { return s.finish(*keys); }); });
  ASSERT_TRUE(held.reached());
  std::this_thread::sleep_for(ServeTimings{}.start_kept + std::chrono::milliseconds(200));
  churned = sc_test::churn(*a.node().endpoint, sc_test::one_in_each_network(136), 1);
  held.released = true;
  EXPECT_EQ(finishing.get(), "grant");
}

// A source guesses once whatever its connections: a second connection's session, started before
// the first guess, is not checked.
TEST(PairingResponder, ASourceGuessesOnceWhateverItsConnections) {
  Host a;
  shown_code(a);
  Stranger first(a, "127.0.5.2");
  Stranger second(a, "127.0.5.2");
  EXPECT_EQ(first.start(), "challenge");
  EXPECT_EQ(second.start(), "challenge");
  EXPECT_EQ(first.guess(), "forbidden: Wrong pairing code");
  EXPECT_EQ(second.guess(), kExpired);
  EXPECT_EQ(tries(a), 4);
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

namespace {

// One of the sources a hostile sequence is drawn from: `group` stands for the budget it should
// share (IPv4 by address, IPv6 by /64, a relayed node by its own address).
struct Actor {
  p2p::Source source;
  int group = 0;
  Binding binding{};
  std::optional<PairingSession> session;
  std::optional<PairingKeys> right;
  int code = -1;  // the code its session was started for
};

Binding made_up_binding(std::mt19937_64& rng) {
  Binding b{};
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Direct IPv4 sources, IPv6 ones in a few /64s and in more /64s than the table holds, and relayed
// nodes with more made-up ids than their share, through two relays.
std::vector<Actor> hostile_sources() {
  std::vector<Actor> actors;
  int group = 0;
  auto add = [&](const std::string& ip, bool relayed, int in_group) {
    actors.push_back(Actor{p2p::source_of(relayed, boost::asio::ip::make_address(ip)), in_group});
  };
  for (int i = 2; i < 8; ++i) add("127.0.0." + std::to_string(i), false, group++);
  for (int net = 1; net <= 3; ++net, ++group)
    for (int host = 1; host <= 4; ++host) add(fmt::format("2001:db8:0:{:x}::{:x}", net, host * 0x1111), false, group);
  for (int net = 0; net < 320; ++net) add(fmt::format("2001:db8:1:{:x}::1", net), false, group++);
  for (int relay = 1; relay <= 2; ++relay)
    for (int node = 1; node <= 200; ++node) add(fmt::format("100::{:x}:0:0:{:x}", relay, node), true, group++);
  return actors;
}

}  // namespace

// Random hostile sequences of starts, right and wrong finishes, silences and reconnections from
// the table above, through the real steps, against what each source may still do: a wrong proof
// is taken at most once per source, at most the code's tries in all and the relayed share from
// relayed sources; relayed sources hold at most their share of the table; a direct source that
// neither guessed nor started too often is challenged while the direct share has room, a relayed
// one while relayed tries are left; the right proof from a source not shut is granted.
TEST(PairingResponder, BudgetsHoldOverHostileSequences) {
  Host a;
  const auto protocol = a.node().handler;
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    // Per thousand steps, by sequence: codes that fill the tables, relayed guessers, a mix, codes
    // spent quickly.
    struct Mode {
      std::uint64_t wrong_rate, right_rate, new_code_rate;
      bool relayed_most;
    };
    const Mode mode = std::array{Mode{1, 0, 0, false}, Mode{100, 0, 0, true}, Mode{10, 5, 1, false},
                                 Mode{100, 30, 1, false}}[seed % 4];
    auto actors = hostile_sources();
    for (auto& actor : actors) actor.binding = made_up_binding(rng);
    // What the sequence did with the current code.
    struct Used {
      std::uint32_t starts = 0;
      bool guessed = false;
    };
    int code_no = 0;
    std::string code = shown_code(a);
    std::map<int, Used> used;
    std::set<int> direct_groups;
    int wrong = 0, relayed_wrong = 0;
    auto new_code = [&] {
      code = shown_code(a);
      ++code_no;
      used.clear();
      direct_groups.clear();
      wrong = relayed_wrong = 0;
    };
    auto pick = [&]() -> Actor& {
      // A category first, so that the few direct sources come up as often as the many.
      switch (mode.relayed_most && rng() % 2 == 0 ? 3 : rng() % 4) {
        case 0: return actors[rng() % 6];
        case 1: return actors[6 + rng() % 12];
        case 2: return actors[18 + rng() % 320];
        default: return actors[338 + rng() % 400];
      }
    };
    for (int step = 0; step < 5000; ++step) {
      Actor& actor = pick();
      const bool relayed = actor.source.relayed;
      auto& mine = used[actor.group];
      const auto action = rng() % 1000;
      const bool finish = action >= 600 && action < 600 + mode.wrong_rate + mode.right_rate;
      if (action < 600) {
        auto nonce = new_nonce();
        const bool has_room = direct_groups.count(actor.group) > 0 || direct_groups.size() < kPairingSources;
        const bool may = !mine.guessed && mine.starts < kPairStartsPerSource &&
                         (relayed ? relayed_wrong < kRelayedPairingTries : has_room);
        if (!relayed && has_room) direct_groups.insert(actor.group);
        auto answer =
            pair_start_from(*protocol, actor.binding, actor.source, request::PairStart{nonce.hex}, actor.session);
        auto* challenge = std::get_if<response::PairChallenge>(&answer);
        if (may) {
          ASSERT_TRUE(challenge) << step << " " << actor.source.text();
        } else if (!relayed || mine.guessed || relayed_wrong >= kRelayedPairingTries) {
          ASSERT_FALSE(challenge) << step << " " << actor.source.text();
        }
        if (challenge) {
          ++mine.starts;
          actor.right = pairing_code_key(code, actor.binding, nonce.bytes, *parse_nonce(challenge->nonce));
          actor.code = code_no;
        }
      } else if (finish) {
        const bool right = action < 600 + mode.right_rate;
        const bool live = actor.session && actor.code == code_no;
        const bool shut = mine.guessed || (relayed && relayed_wrong >= kRelayedPairingTries);
        std::string proof = pairing_proof(actor.right ? *actor.right : PairingKeys{}, kInitiator);
        if (!right) proof = pairing_proof(PairingKeys{}, kInitiator);
        VerifiedCert peer;
        peer.cert.device_id = new_ulid_string();
        const bool had = actor.session.has_value();
        auto answer = block_on(
            pair_finish_step(*protocol, peer, request::PairFinish{proof}, std::exchange(actor.session, std::nullopt)));
        const std::string said = std::holds_alternative<response::PairGrant>(answer) ? "grant"
                                 : std::get_if<response::Error>(&answer)
                                     ? std::string(error_code_name(std::get<response::Error>(answer).code)) + ": " +
                                           std::get<response::Error>(answer).message
                                     : "other";
        const std::string expected = !had            ? kStartFirst
                                     : !live || shut ? kExpired
                                     : right         ? "grant"
                                                     : "forbidden: Wrong pairing code";
        ASSERT_EQ(said, expected) << step << " " << actor.source.text();
        if (said == "grant") {
          new_code();
          continue;
        }
        if (expected == "forbidden: Wrong pairing code") {
          mine.guessed = true;
          ++wrong;
          if (relayed) ++relayed_wrong;
          if (wrong == kCodeTries) {
            new_code();
            continue;
          }
        }
      } else if (action >= 800 && action < 950) {
        actor.session.reset();
        actor.binding = made_up_binding(rng);
      } else if (action >= 1000 - mode.new_code_rate) {
        new_code();
        continue;
      }
      // Otherwise silence.
      auto slot = a.state.net.pairing.lock();
      ASSERT_TRUE(slot->offer);
      ASSERT_LE(relayed_wrong, kRelayedPairingTries);
      const auto& offer = *slot->offer;
      ASSERT_EQ(offer.tries_left, kCodeTries - wrong);
      const auto relayed_entries =
          std::count_if(offer.by_source.begin(), offer.by_source.end(), [](const auto& e) { return e.second.relayed; });
      ASSERT_EQ(static_cast<std::size_t>(relayed_entries), offer.relayed_sources());
      ASSERT_LE(offer.relayed_sources(), kRelayedPairingSources);
      ASSERT_LE(offer.by_source.size() - offer.relayed_sources(), kPairingSources);
      ASSERT_EQ(offer.by_source.size() - offer.relayed_sources(), direct_groups.size());
      ASSERT_EQ(offer.relayed_guesses, relayed_wrong);
    }
  }
}

// The pairing commands through the dispatcher: their argument names, answers and error texts.
#include <gtest/gtest.h>

#include "commands/registry.hpp"
#include "support/dispatch.hpp"
#include "support/null_shell.hpp"
#include "support/pairing_host.hpp"

using namespace spindlecrest;
using namespace sc_test;

// Runs the pairing commands on two hosts, each with its own dispatcher, and checks the JSON and
// error texts they return. Host b must know a's address before it can pair, and each step relies
// on the offer left by the one before.
TEST(PairingCommands, ShowCancelAndPairThroughTheDispatcher) {
  Host a;
  Host b;
  NullShell shell;
  Dispatcher on_a{a.state, shell};
  Dispatcher on_b{b.state, shell};
  register_pairing_commands(on_a);
  register_pairing_commands(on_b);
  b.knows(a);

  auto shown = call(on_a, "show_pairing_code", Json::object());
  ASSERT_TRUE(shown.ok) << shown.text;
  EXPECT_EQ(Json::parse(shown.text)["triesLeft"], 5);
  auto cancelled = call(on_a, "cancel_pairing", Json::object());
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.text, "null");
  EXPECT_FALSE(a.state.net.pairing.lock()->offer);

  // Cancelling removed the first offer, so a new code is needed.
  auto code = Json::parse(call(on_a, "show_pairing_code", Json::object()).text)["code"];
  // The error must name the missing argument. This call must not use up the offer, since the same
  // code pairs next.
  auto missing = call(on_b, "pair_device", Json{{"code", code}, {"keepData", false}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.text.find("nodeId"), std::string::npos) << missing.text;
  auto paired = call(on_b, "pair_device",
                     Json{{"nodeId", a.node_id()}, {"code", code}, {"keepData", false}, {"password", nullptr}});
  ASSERT_TRUE(paired.ok) << paired.text;
  EXPECT_EQ(paired.text, R"({"displayName":"Me","connections":0,"credentials":0,"secretsLost":0})");
  EXPECT_EQ(b.user(), a.user());
}

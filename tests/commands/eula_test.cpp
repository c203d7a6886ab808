/*
 * Checks how a license version is trimmed, bounded, stored and reported. The table test calls
 * eula_version directly, while the fixture tests send commands through a dispatcher to a migrated
 * database and compare the answer, the stored setting and the captured log. The state needs its
 * database before a command runs, so SetUp assigns it and then registers the commands.
 */
#include <gtest/gtest.h>

#include <future>

#include "commands/dispatcher.hpp"
#include "commands/eula_commands.hpp"
#include "commands/registry.hpp"
#include "db/db_fixture.hpp"
#include "settings/settings.hpp"
#include "state/app_state.hpp"
#include "support/dispatch.hpp"
#include "support/null_shell.hpp"

using namespace spindlecrest;
using namespace std::chrono_literals;

namespace {

using sc_test::Answer;
using sc_test::NullShell;

struct EulaCommands : ::testing::Test {
  sc_test::LogCapture logs;
  sc_test::MigratedDb d{"eula"};
  AppState state;
  NullShell shell;
  Dispatcher dispatcher{state, shell};

  void SetUp() override {
    state.db = d.pool;
    register_eula_commands(dispatcher);
  }
  void TearDown() override { state.db.reset(); }

  Answer call(std::string name, Json args) {
    return sc_test::call(dispatcher, std::move(name), std::move(args), std::chrono::seconds(10));
  }
  // Reads the setting straight from the database, so a wrong write cannot be hidden by an equally
  // wrong get_eula_acceptance.
  std::optional<std::string> stored() {
    return block_on(settings::get_app_setting(d.db(), std::string(settings::keys::kEulaAccepted)));
  }
};

}  // namespace

TEST(EulaVersion, TrimsAndBoundsTheVersion) {
  const std::string two_byte = "\xC3\xA9";  // é
  std::string mixed_33;
  // Eleven rounds of a two-byte letter and an "a" make 33 bytes but only 22 characters. Its
  // refusal shows that the limit of 32 counts bytes.
  for (int i = 0; i < 11; ++i) mixed_33 += two_byte + "a";
  struct Case {
    std::string input;
    std::optional<std::string> stored;
  } cases[] = {
      {"  3.1  ", "3.1"},
      {"\xE3\x80\x80"
       "4\t\n",
       "4"},  // ideographic space and ASCII white space
      {"unknown", "unknown"},
      {std::string(32, 'v'), std::string(32, 'v')},
      {" " + std::string(32, 'v') + " ", std::string(32, 'v')},
      {std::string(33, 'v'), std::nullopt},
      {mixed_33, std::nullopt},
      {"", std::nullopt},
      {" \xC2\xA0 ", std::nullopt},  // only white space, a no-break space among it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    if (c.stored) {
      EXPECT_EQ(eula_version(c.input), *c.stored);
    } else {
      try {
        eula_version(c.input);
        ADD_FAILURE() << "accepted";
      } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Validation);
        EXPECT_EQ(e.display(), "Unknown license agreement version");
      }
    }
  }
}

TEST_F(EulaCommands, FreshDatabaseHasNoAcceptance) {
  EXPECT_EQ(call("get_eula_acceptance", Json::object()).text, "null");
}

TEST_F(EulaCommands, AcceptStoresTheTrimmedVersionAndLogsIt) {
  auto a = call("accept_eula", Json{{"version", "  3.1  "}});
  EXPECT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "null");
  EXPECT_EQ(stored(), "3.1");
  EXPECT_EQ(call("get_eula_acceptance", Json::object()).text, "\"3.1\"");
  // The whole list is compared, so the accept logs exactly one line, with the trimmed version, and
  // reading the acceptance back adds none.
  EXPECT_EQ(logs.texts(log::kCommands), std::vector<std::string>{"license agreement 3.1 accepted"});

  // A later version replaces it.
  EXPECT_TRUE(call("accept_eula", Json{{"version", "4"}}).ok);
  EXPECT_EQ(stored(), "4");
}

TEST_F(EulaCommands, RefusedVersionStoresAndLogsNothing) {
  // The first trims to nothing and the second is one byte over the limit; both get the same
  // message.
  for (const auto& v : {std::string("   "), std::string(33, 'x')}) {
    auto a = call("accept_eula", Json{{"version", v}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "Unknown license agreement version");
  }
  auto missing = call("accept_eula", Json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_FALSE(stored());
  EXPECT_TRUE(logs.texts(log::kCommands).empty());
}

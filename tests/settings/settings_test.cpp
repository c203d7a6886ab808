/*
 * Runs the settings commands through a real Dispatcher over a migrated database and checks the
 * reply text, the stored rows and the log lines against each other. The fixture lends the database
 * pool to the AppState and registers the commands, so a call passes through argument decoding as
 * well as the handler. The tests then look behind the reply at the rows and the captured log,
 * which is how a refused or failed save is shown to leave no trace.
 */
#include <gtest/gtest.h>

#include <future>

#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "db/db_fixture.hpp"
#include "settings/settings.hpp"
#include "state/app_state.hpp"
#include "support/dispatch.hpp"
#include "support/null_shell.hpp"

using namespace spindlecrest;
using namespace spindlecrest::settings;
using namespace std::chrono_literals;

namespace {

using sc_test::Answer;
using sc_test::NullShell;

// Members are built in this order and destroyed in reverse, so the log capture exists before the
// database opens, and `state` and `shell` outlive the dispatcher built from them.
struct SettingsCommands : ::testing::Test {
  sc_test::LogCapture logs;
  sc_test::MigratedDb d{"settings"};
  AppState state;
  NullShell shell;
  Dispatcher dispatcher{state, shell};

  void SetUp() override {
    state.db = d.pool;
    register_settings_commands(dispatcher);
  }
  // The state gives up its handle on the pool while the database fixture and the dispatcher still
  // exist.
  void TearDown() override { state.db.reset(); }

  Answer call(std::string name, Json args) {
    return sc_test::call(dispatcher, std::move(name), std::move(args), std::chrono::seconds(10));
  }
  // An empty optional means the row is absent, so EXPECT_FALSE on the result tests for a key never
  // written, not for the stored text "false".
  std::optional<std::string> stored(std::string_view key) {
    return block_on(get_app_setting(d.db(), std::string(key)));
  }
  std::vector<std::string> saved_lines() { return logs.texts(log::kSettings); }
};

}  // namespace

TEST_F(SettingsCommands, FreshFileGivesTheDefaults) {
  EXPECT_EQ(call("get_settings", Json::object()).text, R"({"osDetection":true,"theme":"midnight"})");
  // The default is supplied on reading and not written back, so the key is still absent after the
  // call.
  EXPECT_FALSE(stored(keys::kTheme));
}

TEST_F(SettingsCommands, SwitchesReadTrueOnlyForExactlyTrue) {
  // The fallback counts only when the row is absent. "TRUE" with a fallback of true reads false,
  // because a stored text other than "true" is a plain false.
  struct Case {
    std::optional<const char*> value;
    bool fallback;
    bool read;
  } cases[] = {{"true", false, true}, {"TRUE", true, false}, {"1", true, false},         {"True", true, false},
               {"yes", true, false},  {"", true, false},     {std::nullopt, true, true}, {std::nullopt, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    // Each case starts without the row; otherwise the absent cases would read the value left by
    // the case before.
    block_on(d.db().execute("DELETE FROM app_settings WHERE key = 'x.flag'"));
    if (c.value) block_on(set_app_setting(d.db(), "x.flag", *c.value));
    EXPECT_EQ(block_on(get_bool_setting(d.db(), "x.flag", c.fallback)), c.read);
  }
  // The same rule seen through the command: the default is true, yet a stored "1" turns detection
  // off.
  block_on(set_app_setting(d.db(), std::string(keys::kOsDetection), "1"));
  EXPECT_EQ(call("get_settings", Json::object()).text, R"({"osDetection":false,"theme":"midnight"})");
}

TEST_F(SettingsCommands, SaveWritesBothKeysLogsTheRecordAndReadsBack) {
  // The unknown member `extra` is accepted and dropped: it shows up in neither the reply nor the
  // log line.
  auto a = call("save_settings", Json::parse(R"({"settings":{"theme":"nord","osDetection":false,"extra":1}})"));
  EXPECT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, R"({"osDetection":false,"theme":"nord"})");
  EXPECT_EQ(stored(keys::kOsDetection), "false");
  EXPECT_EQ(stored(keys::kTheme), "nord");
  EXPECT_EQ(saved_lines(),
            std::vector<std::string>{R"(settings saved: Settings { os_detection: false, theme: "nord" })"});

  // Any theme text is kept as given, untrimmed.
  a = call("save_settings", Json{{"settings", {{"osDetection", true}, {"theme", " say \"hi\" "}}}});
  EXPECT_EQ(a.text, R"({"osDetection":true,"theme":" say \"hi\" "})");
  EXPECT_EQ(saved_lines().back(), R"(settings saved: Settings { os_detection: true, theme: " say \"hi\" " })");
}

TEST_F(SettingsCommands, IncompleteRecordsAreRefusedAndChangeNothing) {
  // In turn: each field missing, a switch of the wrong type, and no `settings` argument at all.
  for (auto args :
       {Json::parse(R"({"settings":{"theme":"nord"}})"), Json::parse(R"({"settings":{"osDetection":false}})"),
        Json::parse(R"({"settings":{"osDetection":"no","theme":"nord"}})"), Json::object()}) {
    SCOPED_TRACE(args.dump());
    auto a = call("save_settings", args);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.text.find("settings"), std::string::npos) << a.text;
  }
  EXPECT_EQ(call("save_settings", Json::parse(R"({"settings":{"theme":"nord"}})")).text,
            "invalid args `settings` for command `save_settings`: missing field `osDetection`");
  // Checked after all the refused calls, so a half-written record from any one of them would show
  // here.
  EXPECT_FALSE(stored(keys::kTheme));
  EXPECT_FALSE(stored(keys::kOsDetection));
  EXPECT_TRUE(saved_lines().empty());
}

TEST_F(SettingsCommands, AFailedSaveKeepsBothKeysAndLogsNothing) {
  // Both rows must exist before the save, since the trigger fires on UPDATE and a plain insert
  // would pass it by.
  block_on(set_app_setting(d.db(), std::string(keys::kOsDetection), "true"));
  block_on(set_app_setting(d.db(), std::string(keys::kTheme), "midnight"));
  block_on(
      d.db().execute("CREATE TRIGGER no_theme BEFORE UPDATE ON app_settings WHEN NEW.key = 'settings.theme' "
                     "BEGIN SELECT RAISE(ABORT, 'disk is full'); END"));
  auto a = call("save_settings", Json::parse(R"({"settings":{"theme":"nord","osDetection":false}})"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "database error: disk is full");
  // The trigger blocks only the theme row, so an unchanged osDetection shows that neither write
  // lands without the other.
  EXPECT_EQ(stored(keys::kOsDetection), "true");
  EXPECT_EQ(stored(keys::kTheme), "midnight");
  EXPECT_TRUE(saved_lines().empty());
}

/*
 * Tests how an update check asks the feed, what it stores and announces, and when the background
 * loop runs one. Each test sets the feed's replies, sends commands through the dispatcher, then
 * compares the answer with the status, settings rows, log lines, events and the requests the feed
 * recorded. The channel tests hold a reply open, change the channel, then release it. The loop
 * tests run the loop as a coroutine on the runtime, and stop it before they wait for its future.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "core/time.hpp"
#include "support/eventually.hpp"
#include "updates/update_fixture.hpp"

using namespace spindlecrest;
using namespace std::chrono_literals;
namespace keys = spindlecrest::settings::keys;

namespace {

using UpdateCheck = sc_test::UpdateFixture;

using sc_test::eventually;

}  // namespace

// The whole status is compared as text, so an added, renamed or moved member fails here too. With
// no choice stored, enabled is null, which is distinct from false.
TEST_F(UpdateCheck, FreshCopyIsUndecidedAndHasNothing) {
  EXPECT_EQ(status().dump(),
            R"({"enabled":null,"channel":"stable","lastCheck":null,"currentVersion":"1.1.0","bundle":null,)"
            R"("canInstall":false,"available":null,"downloadPage":"https://downloads.example.org/get"})");
}

// An unknown channel falls back by the running version: "Beta" on 1.1.0 reads as stable, "nightly"
// on 1.2.0-beta.1 as beta. The switch is on for the exact text "true", so "TRUE" reads as false;
// the times "+5" and "-5" are read as numbers, and "abc" as null.
TEST_F(UpdateCheck, StatusReadsTheStoredSettingsStrictly) {
  struct Case {
    const char* enabled;
    const char* channel;
    const char* last_check;
    const char* version;
    Json want_enabled, want_channel, want_last;
  } cases[] = {
      {"TRUE", "stable", "abc", "1.1.0", false, "stable", nullptr},
      {"true", "beta", "+5", "1.1.0", true, "beta", 5},
      {"false", "Beta", "-5", "1.1.0", false, "stable", -5},
      {"false", "nightly", "1", "1.2.0-beta.1", false, "beta", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enabled + std::string(" ") + c.channel + " " + c.last_check);
    store(keys::kUpdatesEnabled, c.enabled);
    store(keys::kUpdatesChannel, c.channel);
    store(keys::kUpdatesLastCheck, c.last_check);
    updates->config.current_version = c.version;
    auto s = status();
    EXPECT_EQ(s["enabled"], c.want_enabled);
    EXPECT_EQ(s["channel"], c.want_channel);
    EXPECT_EQ(s["lastCheck"], c.want_last);
  }
}

TEST_F(UpdateCheck, FoundReleaseIsRememberedAnnouncedAndSentWithTheRequestDetails) {
  answer(200, release_json("1.2.0"));
  // Taken before the call, so a lastCheck at or after it must have been written by this check.
  const auto before = now_ms();
  auto a = call("check_for_update");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, R"({"version":"1.2.0","notes":"Notes of 1.2.0","date":1714566600000})");
  auto reqs = feed.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/updates/linux/x86_64/1.1.0?channel=stable");
  EXPECT_EQ(reqs[0].user_agent, "Spindlecrest/1.1.0");
  EXPECT_FALSE(reqs[0].has_cookie);
  auto s = status();
  EXPECT_EQ(s["available"]["version"], "1.2.0");
  EXPECT_GE(s["lastCheck"].get<std::int64_t>(), before);
  ASSERT_EQ(event_count(), 1u);
  // The event carries the same JSON as the command's answer.
  EXPECT_EQ(events[0].dump(), a.text);
  EXPECT_EQ(logs.texts(log::kUpdates), std::vector<std::string>{"update available: 1.2.0 (stable)"});

  // Then nothing: the release is cleared and no event goes out.
  answer(204);
  // This check succeeds with null. The event count below stays at 1, the one from the first check.
  a = call("check_for_update");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "null");
  EXPECT_TRUE(status()["available"].is_null());
  EXPECT_EQ(event_count(), 1u);
}

// The running version is 1.1.0, and of these offers just that same version counts as no update.
// The older 1.0.0 is still found, and so is 1.1.0+build.5, which differs in build metadata alone.
TEST_F(UpdateCheck, VersionTestDecidesWhatIsOffered) {
  struct Case {
    const char* offered;
    bool found;
  } cases[] = {{"1.1.0", false}, {"1.0.0", true}, {"1.1.0+build.5", true}, {"1.2.0-rc.1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    answer(200, release_json(c.offered));
    auto a = call("check_for_update");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text != "null", c.found);
  }
}

TEST_F(UpdateCheck, FailedCheckKeepsReleaseAndLastCheck) {
  answer(200, release_json("1.2.0"));
  ASSERT_TRUE(call("check_for_update").ok);
  // Replaces the time the good check stored with a recognisable one, so that any write by a
  // failing check would show.
  store(keys::kUpdatesLastCheck, "12345");

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error_start;
  } cases[] = {
      {"500", [&] { answer(500, "oops"); }, "Couldn't check for updates: feed answered HTTP 500"},
      {"bad JSON", [&] { answer(200, "{\"version\":"); }, "Couldn't check for updates: "},
      {"not a release", [&] { answer(200, R"({"version":"soon"})"); }, "Couldn't check for updates: "},
      {"hanging", [&] { answer(200, release_json("1.3.0"), /*hold=*/true); }, "Couldn't check for updates: "},
      {"redirect to http",
       [&] {
         // The feed itself is reached over https; being sent on to a plain http address must fail
         // the check.
         feed.set_handler([&](const sc_test::HttpsFeed::Request&) {
           sc_test::HttpsFeed::Reply r;
           r.status = 302;
           r.headers = {{"Location", "http://127.0.0.1:" + std::to_string(feed.port()) + "/plain"}};
           return r;
         });
       },
       "Couldn't check for updates: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    c.arrange();
    // Ends the "hanging" case, whose reply is held and never released by this test.
    updates->config.check_timeout = 1s;
    auto a = call("check_for_update");
    EXPECT_FALSE(a.ok);
    // rfind with position 0 finds a match at the very start or none, so this tests the prefix.
    EXPECT_EQ(a.text.rfind(c.error_start, 0), 0u) << a.text;
    // Four of the cases expect just the common prefix, so this makes sure that a reason follows
    // it.
    EXPECT_GT(a.text.size(), std::string("Couldn't check for updates: ").size());
    EXPECT_EQ(setting(keys::kUpdatesLastCheck), "12345");
    EXPECT_EQ(status()["available"]["version"], "1.2.0");
    auto lines = logs.texts(log::kUpdates);
    ASSERT_EQ(lines.size(), 1u);
    // The log line and the answer have different openings but must give the same reason. The log's
    // opening is cut off and the answer's put in its place before the two are compared.
    EXPECT_EQ("Couldn't check for updates: " + lines[0].substr(std::string("update check failed: ").size()), a.text);
  }
  EXPECT_EQ(event_count(), 1u);
}

TEST_F(UpdateCheck, ConfigureLogsWakesAndClearsOnlyOnChange) {
  // The first decision, on the channel in force.
  auto a = call("configure_updates", Json{{"enabled", true}, {"channel", "stable"}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(Json::parse(a.text)["enabled"], true);
  EXPECT_EQ(logs.texts(log::kUpdates), std::vector<std::string>{"automatic update checks on (stable)"});
  // try_take also uses up the signal, so the later checks for no wake-up see just what the later
  // calls do.
  EXPECT_TRUE(updates->wake_up.try_take());

  // Unchanged: nothing happens.
  answer(200, release_json("1.2.0"));
  // Gives the copy a found release and a last check, so there is something an unchanged
  // configuration could wrongly clear.
  ASSERT_TRUE(call("check_for_update").ok);
  logs.clear();
  ASSERT_TRUE(call("configure_updates", Json{{"enabled", true}, {"channel", "stable"}}).ok);
  EXPECT_TRUE(logs.texts(log::kUpdates).empty());
  EXPECT_FALSE(updates->wake_up.try_take());
  EXPECT_FALSE(status()["available"].is_null());

  // Only the channel, with the switch off: cleared, not woken.
  ASSERT_TRUE(call("configure_updates", Json{{"enabled", false}, {"channel", "stable"}}).ok);
  EXPECT_FALSE(updates->wake_up.try_take());
  // Switching off has kept the last check, so its absence below is the work of the channel change.
  ASSERT_TRUE(setting(keys::kUpdatesLastCheck));
  a = call("configure_updates", Json{{"enabled", false}, {"channel", "beta"}});
  ASSERT_TRUE(a.ok);
  auto s = Json::parse(a.text);
  EXPECT_EQ(s["channel"], "beta");
  EXPECT_TRUE(s["available"].is_null());
  EXPECT_TRUE(s["lastCheck"].is_null());
  EXPECT_FALSE(setting(keys::kUpdatesLastCheck));
  EXPECT_FALSE(updates->wake_up.try_take());
  EXPECT_EQ(setting(keys::kUpdatesEnabled), "false");

  // A channel outside the known names refuses the call, and the stored channel stays as it was.
  a = call("configure_updates", Json{{"enabled", true}, {"channel", "nightly"}});
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.text.find("unknown variant `nightly`"), std::string::npos) << a.text;
  EXPECT_EQ(setting(keys::kUpdatesChannel), "beta");
}

TEST_F(UpdateCheck, BetaAnswersNothingAfterAChannelChange) {
  // The reply depends on the channel in the request, so the null answer below also shows that the
  // second check asked for beta.
  feed.set_handler([](const sc_test::HttpsFeed::Request& r) {
    sc_test::HttpsFeed::Reply reply;
    if (r.target.ends_with("channel=beta")) {
      reply.status = 204;
    } else {
      reply.body = release_json("1.2.0");
    }
    return reply;
  });
  ASSERT_EQ(call("check_for_update").text.find("1.2.0") != std::string::npos, true);
  ASSERT_TRUE(call("configure_updates", Json{{"enabled", false}, {"channel", "beta"}}).ok);
  auto a = call("check_for_update");
  EXPECT_EQ(a.text, "null");
  EXPECT_EQ(feed.requests().back().target, "/updates/linux/x86_64/1.1.0?channel=beta");
}

TEST_F(UpdateCheck, ChannelChangeDuringACheckIsNotOverwritten) {
  // The first request (stable) is held while the channel changes; beta offers nothing.
  feed.set_handler([](const sc_test::HttpsFeed::Request& r) {
    sc_test::HttpsFeed::Reply reply;
    if (r.target.ends_with("channel=beta")) {
      reply.status = 204;
    } else {
      reply.body = release_json("1.2.0");
      reply.hold = true;
    }
    return reply;
  });
  // Dispatched without waiting, because the check cannot finish until its held reply is released
  // further down.
  auto pending = sc_test::dispatch(dispatcher, "check_for_update", Json::object());
  // The change must come after the stable request has reached the feed; made earlier, the check
  // would ask for beta from the start and nothing would go stale.
  ASSERT_TRUE(feed.wait_held(1));
  ASSERT_TRUE(call("configure_updates", Json{{"enabled", true}, {"channel", "beta"}}).ok);
  feed.release_one();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto a = pending.get();
  EXPECT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "null");
  auto reqs = feed.requests();
  // The stable answer is dropped and the same command asks again on beta, hence two requests for
  // one call.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[1].target.ends_with("channel=beta"));
  auto s = status();
  EXPECT_TRUE(s["available"].is_null());
  EXPECT_FALSE(s["lastCheck"].is_null()) << "the beta check counts";
  // The stable release was never announced, though the feed did deliver it.
  EXPECT_EQ(event_count(), 0u);
}

TEST_F(UpdateCheck, CheckGivesUpWhenTheChannelKeepsChanging) {
  answer(200, release_json("1.2.0"), /*hold=*/true);
  auto pending = sc_test::dispatch(dispatcher, "check_for_update", Json::object());
  // Starting from stable, each entry differs from the channel in force, so all three attempts end
  // with an answer for a channel no longer chosen. After the third the check gives up instead of
  // asking again.
  const char* channels[] = {"beta", "stable", "beta"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(feed.wait_held(i + 1));
    ASSERT_TRUE(call("configure_updates", Json{{"enabled", false}, {"channel", channels[i]}}).ok);
    feed.release_one();
  }
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto a = pending.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "Couldn't check for updates: the update channel changed during the check");
  EXPECT_TRUE(status()["available"].is_null());
  // Giving up leaves no last check behind.
  EXPECT_FALSE(setting(keys::kUpdatesLastCheck));
}

TEST_F(UpdateCheck, LoopChecksOnlyWhenOnAndADayHasPassed) {
  answer(204);
  struct Case {
    const char* name;
    std::optional<std::string> enabled;
    std::optional<std::int64_t> last_check_age_ms;  // none: no row
    std::optional<std::string> last_check_text;
    bool checks;
  } cases[] = {
      {"undecided", std::nullopt, std::nullopt, std::nullopt, false},
      {"TRUE is not on", "TRUE", std::nullopt, std::nullopt, false},
      {"off", "false", std::nullopt, std::nullopt, false},
      {"on, never checked", "true", std::nullopt, std::nullopt, true},
      {"on, 23 hours ago", "true", 23 * 3600 * 1000LL, std::nullopt, false},
      {"on, 24 hours ago", "true", 24 * 3600 * 1000LL, std::nullopt, true},
      {"on, in the future", "true", -3600 * 1000LL, std::nullopt, true},
      {"on, unreadable", "true", std::nullopt, "abc", true},
  };
  // Short enough for the loop to make about ten passes in the 200 ms that the negative cases wait.
  updates->config.interval = 20ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the rows of the case before, so that a case without a value really has no row.
    block_on(d.db().execute("DELETE FROM app_settings WHERE key LIKE 'updates.%'"));
    if (c.enabled) store(keys::kUpdatesEnabled, *c.enabled);
    // An age is taken from the present: 23 hours is 82,800,000 ms, short of a day's 86,400,000, so
    // no check is due. A negative age stores a time ahead of now, which counts as due.
    if (c.last_check_age_ms) store(keys::kUpdatesLastCheck, std::to_string(now_ms() - *c.last_check_age_ms));
    if (c.last_check_text) store(keys::kUpdatesLastCheck, *c.last_check_text);
    // Each case stops its own object at the end, so the next one needs a new one; the state and
    // the loop must share it.
    auto fresh = std::make_shared<updates::Updates>(updates->config, updates->seams);
    state->updates = fresh;
    // The feed's record runs on through the cases, so each compares with the count at its own
    // start.
    const auto before = feed.requests().size();
    auto loop = asio::co_spawn(Runtime::get().io(), updates::update_check_loop(state, fresh), asio::use_future);
    if (c.checks) {
      EXPECT_TRUE(eventually([&] { return feed.requests().size() > before; }));
    } else {
      std::this_thread::sleep_for(200ms);  // ten passes
      EXPECT_EQ(feed.requests().size(), before);
    }
    fresh->stop();
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
    // get() rethrows an exception that ended the loop, which waiting alone would hide.
    loop.get();
  }
}

// Unlike the test above, this leaves the interval at the fixture's value. The loop asks nothing
// while the choice is open, and the command's wake-up brings on the first request.
TEST_F(UpdateCheck, FirstDecisionWakesTheLoopAtOnce) {
  answer(204);
  auto loop = asio::co_spawn(Runtime::get().io(), updates::update_check_loop(state, updates), asio::use_future);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(feed.requests().empty());
  ASSERT_TRUE(call("configure_updates", Json{{"enabled", true}, {"channel", "stable"}}).ok);
  EXPECT_TRUE(eventually([&] { return feed.requests().size() == 1; }));
  updates->stop();
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
}

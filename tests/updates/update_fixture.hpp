// A real database, a local HTTPS feed and the update commands behind a dispatcher, with recorders
// in place of networking, the restart and the event.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "db/db_fixture.hpp"
#include "settings/settings.hpp"
#include "state/app_state.hpp"
#include "support/dispatch.hpp"
#include "support/https_feed.hpp"
#include "support/null_shell.hpp"
#include "updates/updates.hpp"

namespace sc_test {

// Records every message sent on a channel; `on_message` runs on the sender's thread first.
class RecordingChannel : public spindlecrest::Channel {
 public:
  void send(const spindlecrest::Json& message) override {
    // Called before the lock is taken, so the callback may call messages() without deadlocking on
    // the mutex. The current message is not in the list yet at that point.
    if (on_message) on_message(message);
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
  }
  // Raw bytes are dropped, so messages() shows JSON messages only.
  void send_bytes(std::span<const std::uint8_t>) override {}
  // What the page has not taken yet, as the test sets it; nothing by default.
  std::size_t queued_bytes() const override { return queued; }
  // Atomic because the test may change it while a sender on another thread is reading it.
  std::atomic<std::size_t> queued{0};
  // Returns a copy made under the lock, so the caller can go through it while more messages
  // arrive.
  std::vector<spindlecrest::Json> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Read without the lock, so set it before anything can send.
  std::function<void(const spindlecrest::Json&)> on_message;

 private:
  std::mutex mutex_;
  std::vector<spindlecrest::Json> messages_;
};

// A shell whose every channel argument is the one recording channel.
class RecordingShell : public NullShell {
 public:
  std::shared_ptr<spindlecrest::Channel> channel(const spindlecrest::Json&) override { return recorder; }
  // Shared by all commands of the shell, so messages from several calls pile up in one list.
  std::shared_ptr<RecordingChannel> recorder = std::make_shared<RecordingChannel>();
};

// Member order matters. The dispatcher holds references to the state and the shell, so both are
// declared before it and destroyed after it. The state object must not be swapped for another
// during a test, or the dispatcher would go on using the first.
struct UpdateFixture : ::testing::Test {
  LogCapture logs;
  MigratedDb d{"updates"};
  HttpsFeed feed;
  std::shared_ptr<spindlecrest::AppState> state = std::make_shared<spindlecrest::AppState>();
  std::shared_ptr<spindlecrest::updates::Updates> updates;
  RecordingShell shell;
  spindlecrest::Dispatcher dispatcher{*state, shell};

  // Guards the events, counters and restarts below, which the seams may change from other threads.
  // A test that reads them directly while work is running must take it too; event_count() already
  // does.
  std::mutex mutex;
  std::vector<spindlecrest::Json> events;
  int stops = 0;
  int starts = 0;
  std::vector<std::filesystem::path> restarts;

  void SetUp() override {
    state->db = d.pool;
    spindlecrest::updates::UpdatesConfig c;
    c.endpoint = feed.base() + "/updates/{{target}}/{{arch}}/{{current_version}}";
    // The feed's own certificate authority is passed in so that HTTPS to the local server can be
    // verified.
    c.ca_file = feed.ca_file();
    c.site_host = "spindlecrest.example";
    c.download_page = "https://downloads.example.org/get";
    c.current_version = "1.1.0";
    c.arch = "x86_64";
    // Well below the 20 seconds that call() allows, so a feed that does not reply ends as a check
    // timeout and not as a hung command.
    c.check_timeout = std::chrono::seconds(2);
    c.first_wait = std::chrono::milliseconds(0);
    c.interval = std::chrono::hours(1);
    spindlecrest::updates::UpdateSeams s;
    // A coroutine lambda keeps its captures in the lambda object, so the seam has to stay alive
    // until its task ends. The lock is not held across a suspension, since the body has none
    // before co_return.
    s.stop_networking = [this](spindlecrest::AppState&) -> spindlecrest::Task<void> {
      std::lock_guard lock(mutex);
      ++stops;
      co_return;
    };
    s.start_networking = [this](spindlecrest::AppState&) -> spindlecrest::Task<void> {
      std::lock_guard lock(mutex);
      ++starts;
      co_return;
    };
    // Only notes the target and returns, so the test process carries on after a "restart".
    s.restart = [this](const std::filesystem::path& target) {
      std::lock_guard lock(mutex);
      restarts.push_back(target);
    };
    s.emit_available = [this](const spindlecrest::Json& payload) {
      std::lock_guard lock(mutex);
      events.push_back(payload);
    };
    updates = std::make_shared<spindlecrest::updates::Updates>(std::move(c), std::move(s));
    // Set before the commands are registered, so no command can run while the state lacks its
    // updater.
    state->updates = updates;
    spindlecrest::register_update_commands(dispatcher);
  }
  void TearDown() override {
    // Replies held by answer() are let go first, so stop() need not wait for a request the feed is
    // still sitting on.
    feed.release();
    updates->stop();
  }

  Answer call(std::string name, spindlecrest::Json args = spindlecrest::Json::object()) {
    // The namespace is spelled out because a plain call would find this member function and hide
    // the helper.
    return sc_test::call(dispatcher, std::move(name), std::move(args), std::chrono::seconds(20));
  }
  spindlecrest::Json status() {
    auto a = call("update_status");
    EXPECT_TRUE(a.ok) << a.text;
    return spindlecrest::Json::parse(a.text);
  }
  std::optional<std::string> setting(std::string_view key) {
    return spindlecrest::block_on(spindlecrest::settings::get_app_setting(d.db(), std::string(key)));
  }
  void store(std::string_view key, const std::string& value) {
    // Writes straight to the database, around the commands, so a test can plant a stored value
    // before the updater reads it.
    spindlecrest::block_on(spindlecrest::settings::set_app_setting(d.db(), std::string(key), value));
  }
  std::size_t event_count() {
    std::lock_guard lock(mutex);
    return events.size();
  }

  // Every feed request answers with this status and body.
  void answer(int status, std::string body = "", bool hold = false) {
    // Captured by value, because the handler outlives this call and its parameters.
    feed.set_handler([=](const HttpsFeed::Request&) {
      HttpsFeed::Reply r;
      r.status = status;
      r.body = body;
      r.hold = hold;
      r.headers = {{"Content-Type", "application/json"}};
      return r;
    });
  }
  // The defaults suit tests that only check for a release. One that downloads and installs must
  // pass a real address and a matching signature.
  static std::string release_json(const std::string& version, const std::string& url = "https://127.0.0.1/x",
                                  const std::string& signature = "c2ln") {
    spindlecrest::Json j;
    j["version"] = version;
    j["notes"] = "Notes of " + version;
    j["pub_date"] = "2024-05-01T12:30:00Z";
    j["url"] = url;
    j["signature"] = signature;
    return j.dump();
  }
};

}  // namespace sc_test

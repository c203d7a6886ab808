// Writers create, update and delete connections through the test host while it is killed with
// SIGKILL at a random moment; after each restart on the same folder nothing acknowledged is lost
// or half-written, nothing deleted comes back, the database is intact and every record's signed
// operations add up to what it holds.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host_process.hpp"

namespace fs = std::filesystem;
using namespace spindlecrest;
using sc_test::Client;
using sc_test::HostProcess;
using sc_test::HostReply;

namespace {

constexpr const char* kPassword = "correct horse battery";
constexpr int kWriters = 3;

// What one write sets; `seq` makes every value unique, so a record mixing two writes shows.
struct Value {
  std::string name;
  std::string host;
  std::int64_t port = 22;
  std::string notes;
  // Compares all four fields, so a record with the host of one write and the notes of another
  // equals neither.
  bool operator==(const Value&) const = default;
};

// The name is passed in so an update can keep it, while host, port and notes follow `seq`. The
// port stays within 1 to 65535 and wraps: 65534 gives 65535 and 65535 gives 1, so only host and
// notes tell two writes apart for certain.
Value value_for(const std::string& name, std::uint64_t seq) {
  return {name, "h" + std::to_string(seq) + ".test", static_cast<std::int64_t>(1 + seq % 65535),
          "note " + std::to_string(seq)};
}

Json input_json(const Value& v) { return {{"name", v.name}, {"host", v.host}, {"port", v.port}, {"notes", v.notes}}; }

// One record as the writers know it: the last acknowledged state and the write whose answer never came.
struct Record {
  Value value;
  bool deleted = false;
  // Set before the request goes out and cleared once it is acknowledged, so a kill in between
  // leaves it set for the check after the restart.
  enum class Pending { None, Update, Delete } pending = Pending::None;
  Value pending_value;
};

struct Figures {
  int cycles = 0;
  long acknowledged = 0;
  long unanswered = 0;
  long unanswered_kept = 0;  // of those, the writes that took effect
  long lost = 0;
  long half_written = 0;
  long resurrected = 0;
  long integrity_failures = 0;
  long unsigned_records = 0;
};

// Each writer owns its records, so no two threads touch one.
struct Writer {
  int index = 0;
  std::map<std::string, Record> records;  // by id
  std::vector<Value> pending_creates;     // sent, unanswered
  // Carries on across restarts because the writer outlives each host, so a later cycle never
  // reuses a number.
  std::uint64_t seq = 0;
  long acknowledged = 0;
  // Filled on the writer's thread and read by the test after the join.
  std::string failure;

  // Sends random writes until the host stops answering, which is the normal end, or refuses one,
  // which is a failure. The return on a missing answer leaves the pending mark in place, and the
  // test settles it against the restarted host.
  void run(const HostProcess& host, std::uint32_t seed) {
    Client client(host.url(), host.token());
    std::mt19937 rng(seed);
    for (int i = 0; i < 100000; ++i) {
      std::vector<std::string> live;
      for (const auto& [id, r] : records) {
        if (!r.deleted) live.push_back(id);
      }
      // Rolls 0 to 3 create, 4 to 7 update and 8 or 9 delete. With fewer than three live records
      // it creates whatever the roll, so the pick from `live` below never meets an empty list.
      const unsigned roll = rng() % 10;
      // The writer's index sits above bit 40, keeping the writers' numbers apart. Writer 1's first
      // write gets 2^40 + 1, hence port 258. The increment must come before the name is built from
      // `seq`.
      const std::uint64_t s = (static_cast<std::uint64_t>(index) << 40) | ++seq;
      if (live.size() < 3 || roll < 4) {
        const Value v = value_for("w" + std::to_string(index) + "-" + std::to_string(seq), s);
        // Recorded before the call, since without an answer there is no id to file it under; the
        // acknowledgement takes it off again.
        pending_creates.push_back(v);
        const HostReply a = client.call("create_connection", {{"input", input_json(v)}});
        if (!a.reached) return;
        if (!a.ok) return fail("create_connection", a);
        pending_creates.pop_back();
        records[a.body.at("id").get<std::string>()] = Record{v};
      } else {
        const std::string& id = live[rng() % live.size()];
        Record& r = records[id];
        if (roll < 8) {
          r.pending = Record::Pending::Update;
          r.pending_value = value_for(r.value.name, s);
          const HostReply a = client.call("update_connection", {{"id", id}, {"input", input_json(r.pending_value)}});
          if (!a.reached) return;
          if (!a.ok) return fail("update_connection", a);
          r.value = r.pending_value;
        } else {
          r.pending = Record::Pending::Delete;
          const HostReply a = client.call("delete_connections", {{"ids", Json::array({id})}});
          if (!a.reached) return;
          if (!a.ok) return fail("delete_connections", a);
          r.deleted = true;
        }
        // Reached only after an acknowledgement, since each early return above skips it.
        r.pending = Record::Pending::None;
      }
      ++acknowledged;
    }
  }

  void fail(const char* command, const HostReply& a) { failure = std::string(command) + " refused: " + a.body.dump(); }
};

Value value_of(const Json& c) {
  return {c.at("name").get<std::string>(), c.at("host").get<std::string>(), c.at("port").get<std::int64_t>(),
          c.at("notes").get<std::string>()};
}

// For calls made while no kill is due: a missing answer is as much an error as a refusal, and both
// throw.
HostReply must(Client& client, const std::string& command, const Json& args) {
  HostReply a = client.call(command, args);
  if (!a.reached || !a.ok) throw std::runtime_error(command + " failed: " + (a.reached ? a.body.dump() : "no answer"));
  return a;
}

// The first start on the empty folder needs an identity; every later one must find it locked and
// open with the same password. It returns void because ASSERT_EQ leaves the function with a plain
// return.
void unlock(const HostProcess& host) {
  Client client(host.url(), host.token());
  const auto status = must(client, "key_status", Json::object()).body.at("state").get<std::string>();
  if (status == "needsSetup") {
    must(client, "setup_identity", {{"password", kPassword}});
  } else {
    ASSERT_EQ(status, "locked");
    must(client, "unlock", {{"password", kPassword}});
  }
}

class Database {
 public:
  explicit Database(const fs::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot open " + file.string());
    }
    // The host is running while the test reads, so a locked database is waited for, up to ten
    // seconds, instead of failing at once.
    sqlite3_busy_timeout(db_, 10000);
  }
  ~Database() { sqlite3_close(db_); }

  // Every row of `sql` as text columns.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("bad query: ") + sqlite3_errmsg(db_));
    }
    std::vector<std::vector<std::string>> out;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const auto* text = sqlite3_column_text(st, i);
        // A NULL column becomes an empty text, so callers cannot tell the two apart.
        row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
      }
      out.push_back(std::move(row));
    }
    // Finalized before the result code is checked, so the statement is released even when the loop
    // ended in an error and the next line throws.
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("query failed: ") + sqlite3_errmsg(db_));
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The record as its signed operations build it, in clock order.
struct Folded {
  std::optional<Value> value;
  bool deleted = false;
};

// Replays the log per record by laying each payload's keys over what came before. A payload with
// only a host would replace the host and leave name, port and notes. The op_id in the ordering
// settles equal clocks, so the result does not depend on row order.
std::map<std::string, Folded> fold_operations(Database& db) {
  std::map<std::string, Json> state;
  for (const auto& row : db.rows("SELECT record_id, payload_json FROM operations_log "
                                 "WHERE target_table = 'connections' ORDER BY hlc, op_id")) {
    Json& s = state[row[0]];
    if (s.is_null()) s = Json::object();
    const Json payload = parse_json(row[1]);
    for (const auto& [k, v] : payload.items()) s[k] = v;
  }
  std::map<std::string, Folded> out;
  for (const auto& [id, s] : state) {
    Folded f;
    // The value stays unset until all four fields have appeared, so a record with an incomplete
    // history cannot match a live one.
    if (s.contains("name") && s.contains("host") && s.contains("port") && s.contains("notes")) {
      f.value = value_of(s);
    }
    f.deleted = s.value("is_deleted", 0) == 1;
    out[id] = f;
  }
  return out;
}

int cycles_from_environment() {
  const char* v = std::getenv("SC_CRASH_CYCLES");
  // Unset, empty, non-numeric, zero and negative settings all give 10 cycles, since atoi turns
  // text without a leading number into 0.
  if (v == nullptr || *v == '\0') return 10;
  const int n = std::atoi(v);
  return n > 0 ? n : 10;
}

}  // namespace

TEST(Crash, KilledMidWriteLosesNothingAcknowledged) {
  const char* bin = std::getenv("SC_BINARY_DIR");
  ASSERT_NE(bin, nullptr) << "SC_BINARY_DIR is not set";
  const fs::path binary = fs::path(bin) / "testhost" / "testhost";
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char pattern[] = "/tmp/sc-crash-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path home = pattern;
  const fs::path db_file = home / "data" / "com.spindlecrest.app" / "spindlecrest.db";
  // Called before any thread starts, because global initialization of libcurl is not thread-safe
  // in every build.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const int cycles = cycles_from_environment();
  const std::uint32_t seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::printf("crash: %d cycles, seed %u, data in %s\n", cycles, seed, home.c_str());
  std::fflush(stdout);

  // Sized once and never grown: the threads hold references to the elements, which a reallocation
  // would leave dangling.
  std::vector<Writer> writers(kWriters);
  for (int w = 0; w < kWriters; ++w) writers[w].index = w;
  std::map<std::string, Value> markers;  // written after each restart, never touched again
  Figures fig;

  auto host = std::make_unique<HostProcess>(binary, home);
  unlock(*host);
  for (int cycle = 1; cycle <= cycles && !HasFatalFailure(); ++cycle) {
    // Write, and kill the host while the writers are busy.
    std::vector<std::thread> threads;
    // The seed is drawn in the capture, on this thread, so the generator is never shared. `host`
    // is captured by reference and must not be replaced before the joins below.
    for (auto& w : writers) threads.emplace_back([&w, &host, s = rng()] { w.run(*host, s); });
    // Waits 20 to 419 ms, so the kill falls at a different point of the writers' work each time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 400));
    host->kill_now();
    for (auto& t : threads) t.join();
    for (const auto& w : writers) ASSERT_EQ(w.failure, "") << "writer " << w.index;

    host = std::make_unique<HostProcess>(binary, home);
    unlock(*host);
    Client client(host->url(), host->token());
    // Starts as everything the host lists; each check below removes what it accounts for, and
    // whatever remains was never written by anyone.
    std::map<std::string, Value> listed;
    for (const auto& c : must(client, "list_connections", Json::object()).body) {
      listed[c.at("id").get<std::string>()] = value_of(c);
    }

    // Each record holds its acknowledged value, or the one whose answer never came; never a mix.
    for (auto& w : writers) {
      for (auto& [id, r] : w.records) {
        const auto it = listed.find(id);
        const bool present = it != listed.end();
        if (r.pending != Record::Pending::None) ++fig.unanswered;
        if (r.deleted) {
          if (present) ++fig.resurrected;
          EXPECT_FALSE(present) << "deleted connection " << id << " came back";
        } else if (!present) {
          // A missing record is fine if its delete was unanswered: the delete took effect. If the
          // record is still there with its old value, the delete did not, and the record simply
          // stays live.
          if (r.pending == Record::Pending::Delete) {
            r.deleted = true;
            ++fig.unanswered_kept;
          } else {
            ++fig.lost;
            ADD_FAILURE() << "acknowledged connection " << id << " (" << r.value.name << ") is missing";
          }
        } else if (it->second == r.value) {
        } else if (r.pending == Record::Pending::Update && it->second == r.pending_value) {
          // The unanswered update took effect, so its value is what later cycles must find.
          r.value = r.pending_value;
          ++fig.unanswered_kept;
        } else {
          ++fig.half_written;
          ADD_FAILURE() << "connection " << id << " holds " << it->second.host << "/" << it->second.notes
                        << ", expected " << r.value.host << "/" << r.value.notes;
        }
        r.pending = Record::Pending::None;
        // Also removed when the value was wrong, so one fault is not reported again as a record
        // never written.
        if (present) listed.erase(it);
      }
      // A create whose answer never came may have been kept: then whole.
      for (const auto& v : w.pending_creates) {
        ++fig.unanswered;
        for (auto it = listed.begin(); it != listed.end(); ++it) {
          // The id never arrived, so the record is found by its name, which holds the writer's
          // index and sequence number and is unique among creates.
          if (it->second.name != v.name) continue;
          EXPECT_EQ(it->second, v) << "unanswered create " << v.name << " kept half-written";
          // Adopted under its id before the erase makes the iterator invalid; from here it is
          // treated like an acknowledged record.
          w.records[it->first] = Record{it->second};
          listed.erase(it);
          ++fig.unanswered_kept;
          break;
        }
      }
      w.pending_creates.clear();
      fig.acknowledged += w.acknowledged;
      w.acknowledged = 0;
    }
    for (const auto& [id, v] : markers) {
      EXPECT_TRUE(listed.contains(id)) << "marker " << v.name << " is missing";
      listed.erase(id);
    }
    for (const auto& [id, v] : listed) ADD_FAILURE() << "connection " << id << " (" << v.name << ") was never written";

    // The next write signs whatever the kill left unsigned.
    const Value marker = value_for("marker-" + std::to_string(cycle), static_cast<std::uint64_t>(cycle));
    // Must come before the database is opened below, since the outbox check expects this write to
    // have cleared what was waiting.
    markers[must(client, "create_connection", {{"input", input_json(marker)}}).body.at("id").get<std::string>()] =
        marker;
    ++fig.acknowledged;

    Database db(db_file);
    const auto check = db.rows("PRAGMA integrity_check");
    // SQLite answers an intact database with the single row "ok"; otherwise its rows describe the
    // problems.
    if (check.size() != 1 || check[0][0] != "ok") {
      ++fig.integrity_failures;
      ADD_FAILURE() << "integrity_check: " << (check.empty() ? "" : check[0][0]);
    }
    EXPECT_EQ(db.rows("SELECT seq FROM oplog_outbox").size(), 0u) << "changes left unsigned";
    const auto ops = fold_operations(db);
    // No value means the record should be deleted, and then only the flag is compared. A live
    // record needs the flag clear and an equal folded value; one without operations fails either
    // way.
    auto signed_as = [&](const std::string& id, const std::optional<Value>& value) {
      const auto it = ops.find(id);
      const bool ok =
          it != ops.end() && it->second.deleted == !value.has_value() && (!value || it->second.value == value);
      if (!ok) ++fig.unsigned_records;
      return ok;
    };
    for (const auto& w : writers) {
      for (const auto& [id, r] : w.records) {
        EXPECT_TRUE(signed_as(id, r.deleted ? std::nullopt : std::optional<Value>(r.value)))
            << "connection " << id << " (" << r.value.name << ") and its signed operations differ";
      }
    }
    for (const auto& [id, v] : markers) EXPECT_TRUE(signed_as(id, v)) << "marker " << v.name << " is not signed";
    // Set at the end of the round, so a loop stopped early by a fatal failure shows in the final
    // comparison with `cycles`.
    fig.cycles = cycle;
  }
  // Gives up the host before the folder is removed, so nothing still uses the files.
  host.reset();

  long live = 0;
  for (const auto& w : writers) {
    for (const auto& [id, r] : w.records) live += r.deleted ? 0 : 1;
  }
  std::printf(
      "crash: %d cycles, %ld acknowledged writes, %ld unanswered at a kill (%ld of them kept), %ld live records; lost %ld, "
      "half-written %ld, deleted and back %ld, integrity failures %ld, records unlike their operations %ld\n",
      fig.cycles, fig.acknowledged, fig.unanswered, fig.unanswered_kept, live, fig.lost, fig.half_written,
      fig.resurrected, fig.integrity_failures, fig.unsigned_records);
  EXPECT_EQ(fig.cycles, cycles);
  // After any failure the folder stays, so the database can be examined.
  if (!HasFailure()) fs::remove_all(home);
  curl_global_cleanup();
}

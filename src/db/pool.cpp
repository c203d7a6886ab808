/*
 * Runs SQL on SQLite connections and shares those connections among coroutines. A connection
 * travels in a slot: Pool takes one from the idle list or makes a new one, Conn or Tx holds it
 * while callbacks run through run_blocking, and give_back passes it to the next waiter or back to
 * the idle list. Writing needs a separate turn, held by one task at a time, and where the pool
 * itself obtains both, the turn comes before the connection. The connections of a pool share one
 * health object, and once that marks the file as damaged, turns and writing statements are
 * refused.
 */
#include "db/pool.hpp"

#include <sqlite3.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cctype>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "core/locks.hpp"

namespace spindlecrest::db {

using Clock = std::chrono::steady_clock;

// ---- Row ----

const Value& Row::at(std::size_t i) const {
  if (i >= values_.size()) throw AppError::db(fmt::format("no column {} in a row of {}", i, values_.size()));
  return values_[i];
}

// When a result has two columns of the same name, as a join can produce, the first one is found.
std::size_t Row::index_of(std::string_view column) const {
  for (std::size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == column) return i;
  }
  throw AppError::db(fmt::format("no column named {}", column));
}

const Value& Row::at(std::string_view column) const { return values_[index_of(column)]; }

// Throws in every case. The index must already be in range for the values; only the name lookup
// falls back, to the column number.
void Row::mismatch(std::size_t i, std::string_view wanted) const {
  const Value& v = values_[i];
  std::string_view found = std::holds_alternative<std::nullptr_t>(v) ? "NULL"
                           : std::holds_alternative<std::int64_t>(v) ? "an integer"
                           : std::holds_alternative<double>(v)       ? "a real"
                           : std::holds_alternative<std::string>(v)  ? "text"
                                                                     : "a blob";
  std::string name = i < names_->size() ? (*names_)[i] : std::to_string(i);
  throw AppError::db(fmt::format("column {}: expected {}, found {}", name, wanted, found));
}

// ---- Connection ----

struct Connection::Cache {
  std::size_t capacity;
  std::list<std::pair<std::string, sqlite3_stmt*>> lru;  // most recently used first
  // The keys view the strings stored in the list nodes. List nodes do not move, so keys and
  // iterators survive splicing, but an index entry must go before its node does.
  std::unordered_map<std::string_view, decltype(lru)::iterator> index;

  explicit Cache(std::size_t cap) : capacity(cap) {}
  ~Cache() { clear(); }

  void clear() {
    for (auto& [sql, st] : lru) sqlite3_finalize(st);
    lru.clear();
    index.clear();
  }
  sqlite3_stmt* find(const std::string& sql) {
    auto it = index.find(sql);
    if (it == index.end()) return nullptr;
    lru.splice(lru.begin(), lru, it->second);
    return it->second->second;
  }
  void add(const std::string& sql, sqlite3_stmt* st) {
    if (capacity == 0) return;
    // Evicts from the back: with capacity 2 and B, A in the list, adding C finalizes A and leaves
    // C, B.
    while (lru.size() >= capacity) {
      index.erase(lru.back().first);
      sqlite3_finalize(lru.back().second);
      lru.pop_back();
    }
    lru.emplace_front(sql, st);
    // The key has to view the stored copy, since the caller's string may be gone by the next
    // lookup.
    index.emplace(lru.front().first, lru.begin());
  }
};

namespace {

std::string errmsg(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }

// Decides whether the text left after the first statement is harmless: "; " passes, while a second
// statement or a trailing comment does not.
bool only_space(const char* p) {
  for (; p != nullptr && *p != '\0'; ++p) {
    if (std::isspace(static_cast<unsigned char>(*p)) == 0 && *p != ';') return false;
  }
  return true;
}

}  // namespace

Connection::Connection(Settings settings) : settings_(std::move(settings)) { open(); }

Connection::~Connection() { close(); }

void Connection::open() {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the handle, so a connection must not be used by two
  // threads at once. Handing a slot to one holder at a time is what keeps that rule.
  int rc = sqlite3_open_v2(settings_.path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The message belongs to the handle, so it is copied before the close. SQLite usually hands
    // back a handle even when opening fails, and it must still be closed.
    std::string msg = errmsg(db);
    sqlite3_close_v2(db);
    throw AppError::db(fmt::format("could not open {}: {}", settings_.path.string(), msg));
  }
  db_ = db;
  cache_ = std::make_unique<Cache>(settings_.statement_cache);
  opened_at_ = Clock::now();
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, static_cast<int>(settings_.busy_timeout.count()));
  // While this is false, run skips its refusal of writing statements, so a file already marked as
  // damaged can still be opened.
  set_up_ = false;
  // No destructor runs when the constructor throws, so a failed setup has to release the handle
  // itself.
  try {
    // The order matters: the journal mode first, then foreign keys, then the sync mode.
    auto mode = query("PRAGMA journal_mode = WAL");
    if (mode.empty() || mode[0].get<std::string>(0) != "wal") {
      throw AppError::db("could not switch to write-ahead logging");
    }
    // Both settings belong to the connection and not to the file, so they are repeated at each
    // open.
    execute_script("PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL;");
    set_up_ = true;
  } catch (...) {
    // A file that is not a database, or whose header is damaged, fails here.
    close();
    throw;
  }
}

// May be called again on a closed connection. Statements are finalized first, because
// sqlite3_close_v2 keeps a handle alive while any of its statements remain.
void Connection::close() {
  if (cache_) cache_->clear();
  cache_.reset();
  // The last connection to close would fold the log into a damaged file.
  if (db_ != nullptr && settings_.health && settings_.health->damaged()) {
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// Asks SQLite instead of keeping a flag, so the answer stays right when SQLite has rolled back by
// itself after an error.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

// Replaces the handle if even a trivial query fails. If reopening throws as well, the connection
// stays closed and later queries report that.
void Connection::check() {
  try {
    query("SELECT 1");
  } catch (const AppError&) {
    close();
    open();
  }
}

// Takes several statements at once, without parameters, and drops any rows. It bypasses the
// statement cache and run's check for a damaged file. Outside a transaction, statements before the
// failing one keep their effect.
void Connection::execute_script(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a view does not promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err != nullptr ? err : errmsg(db_);
    sqlite3_free(err);
    throw failure(std::move(msg));
  }
}

AppError Connection::failure() { return failure(errmsg(db_)); }

// Must be called before another SQLite call on this handle replaces the error code. Corruption is
// reported to the shared health object and the caller gets its refusal instead of the raw message.
AppError Connection::failure(std::string msg) {
  if (db_ != nullptr && settings_.health && is_corruption(sqlite3_extended_errcode(db_))) {
    settings_.health->report(msg);
    return settings_.health->refusal();
  }
  return AppError::db(msg);
}

Rows Connection::query(const Statement& st) { return run(st, nullptr); }

ExecResult Connection::execute(const Statement& st) {
  ExecResult r;
  run(st, &r);
  return r;
}

// Serves both query and execute: finds or prepares the statement, binds the values, then steps to
// the end. The rows are all in memory on return, so no read stays open behind the caller's back.
Rows Connection::run(const Statement& st, ExecResult* result) {
  if (db_ == nullptr) throw AppError::db("the connection is closed");
  sqlite3_stmt* stmt = cache_->find(st.sql);
  bool cached = stmt != nullptr;
  if (!cached) {
    const char* tail = nullptr;
    // The length includes the terminator, which spares SQLite a copy of the text. The persistent
    // flag tells it that the statement will be kept for long.
    int rc = sqlite3_prepare_v3(db_, st.sql.c_str(), static_cast<int>(st.sql.size() + 1), SQLITE_PREPARE_PERSISTENT,
                                &stmt, &tail);
    if (rc != SQLITE_OK) throw failure();
    // A text of only spaces or comments prepares without an error but yields no statement.
    if (stmt == nullptr) throw AppError::db("empty statement");
    if (!only_space(tail)) {
      // Done does not exist yet at this point, so the statement is finalized by hand.
      sqlite3_finalize(stmt);
      throw AppError::db("a statement text may hold one statement only");
    }
  }
  // Returns the statement to the cache (or finalizes it) whatever happens below.
  struct Done {
    Connection* c;
    sqlite3_stmt* stmt;
    bool cached;
    const std::string& sql;
    ~Done() {
      // Resetting ends the statement's hold on its read snapshot or locks, also after an error
      // halfway. Clearing the bindings keeps large values from living on in the cache.
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      if (!cached) c->cache_->add(sql, stmt);
    }
  } done{this, stmt, cached, st.sql};

  // The one rule of a damaged file: nothing more is written into it.
  if (set_up_ && settings_.health && settings_.health->damaged() && sqlite3_stmt_readonly(stmt) == 0) {
    throw settings_.health->refusal();
  }

  // This is the highest parameter number, so a text that uses ?1 twice still takes one value.
  int expected = sqlite3_bind_parameter_count(stmt);
  if (expected != static_cast<int>(st.params.size())) {
    throw AppError::db(fmt::format("the statement takes {} parameters, {} given", expected, st.params.size()));
  }
  for (std::size_t i = 0; i < st.params.size(); ++i) {
    // SQLite counts parameters from 1, so params[0] is bound to number 1.
    int idx = static_cast<int>(i + 1);
    int rc = std::visit(
        [&](const auto& v) -> int {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
            return sqlite3_bind_null(stmt, idx);
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            return sqlite3_bind_int64(stmt, idx, v);
          } else if constexpr (std::is_same_v<V, double>) {
            return sqlite3_bind_double(stmt, idx, v);
          } else if constexpr (std::is_same_v<V, std::string>) {
            // SQLite copies the bytes, and the explicit length preserves text that contains a zero
            // byte.
            return sqlite3_bind_text64(stmt, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          } else if (v.empty()) {
            // An empty vector has no data pointer, which SQLite would bind as NULL.
            return sqlite3_bind_zeroblob(stmt, idx, 0);
          } else {
            return sqlite3_bind_blob64(stmt, idx, v.data(), v.size(), SQLITE_TRANSIENT);
          }
        },
        st.params[i]);
    if (rc != SQLITE_OK) throw failure();
  }

  Rows rows;
  int ncol = sqlite3_column_count(stmt);
  std::shared_ptr<std::vector<std::string>> names;
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw failure();
    // The names are built at the first row and shared by the rest; an empty result allocates none.
    if (!names) {
      names = std::make_shared<std::vector<std::string>>();
      for (int c = 0; c < ncol; ++c) names->emplace_back(sqlite3_column_name(stmt, c));
    }
    std::vector<Value> values;
    values.reserve(ncol);
    for (int c = 0; c < ncol; ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER: values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, c))); break;
        case SQLITE_FLOAT: values.emplace_back(sqlite3_column_double(stmt, c)); break;
        case SQLITE_TEXT: {
          // The text is fetched before its length, so that the byte count refers to the UTF-8
          // form.
          auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
          values.emplace_back(std::string(p, sqlite3_column_bytes(stmt, c)));
          break;
        }
        case SQLITE_BLOB: {
          // An empty blob comes back as a null pointer with length 0, which makes an empty Blob
          // and not a NULL value.
          auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, c));
          values.emplace_back(Blob(p, p + sqlite3_column_bytes(stmt, c)));
          break;
        }
        default: values.emplace_back(nullptr); break;
      }
    }
    rows.emplace_back(names, std::move(values));
  }
  if (result != nullptr) {
    // SQLite keeps both numbers per connection. A statement that is no INSERT, UPDATE or DELETE,
    // such as CREATE TABLE, leaves the count of an earlier one in place.
    result->changes = sqlite3_changes64(db_);
    result->last_insert_rowid = sqlite3_last_insert_rowid(db_);
  }
  return rows;
}

// ---- Handle ----

Task<Rows> Handle::run_query(Statement st) {
  Rows rows;
  // The callback writes into this coroutine's frame by reference, which holds because the frame
  // stays alive until the awaited call ends.
  co_await with_connection([&](Connection& c) { rows = c.query(st); });
  co_return rows;
}

Task<std::optional<Row>> Handle::run_query_opt(Statement st) {
  auto rows = co_await run_query(std::move(st));
  // Further rows are dropped without an error, though run has already read them all; a LIMIT
  // belongs in the SQL.
  if (rows.empty()) co_return std::nullopt;
  co_return std::move(rows.front());
}

Task<Row> Handle::run_query_one(Statement st) {
  auto row = co_await run_query_opt(std::move(st));
  if (!row) throw AppError::db("no rows returned by a query that expected to return at least one row");
  co_return std::move(*row);
}

Task<ExecResult> Handle::run_execute(Statement st) {
  ExecResult r;
  // Goes through with_writer, so a pool or a plain connection takes the write turn for this one
  // statement, while a transaction uses what it began with.
  co_await with_writer([&](Connection& c) { r = c.execute(st); });
  co_return r;
}

// ---- Pool ----

struct PoolSlot {
  std::unique_ptr<Connection> conn;  // null until opened
  Clock::time_point idle_since = Clock::now();
  // Set by take when a slot is reused and cleared by the slot's first successful use.
  bool needs_check = false;
  // The turn of a transaction left open on it, released once it is rolled back.
  WriteTurn turn;
};

// The mutex guards all of this. `open` must count each slot that is idle, handed out or promised,
// since the connection limit rests on it.
struct Pool::State {
  struct Waiter {
    // The giver sets one of these two under the mutex and then signals. The waiter trusts the
    // flags and not the wakeup, which may also be a timeout or the pool closing.
    std::unique_ptr<PoolSlot> given;
    bool may_open = false;
    AsyncSignal signal;
  };
  std::mutex mutex;
  std::deque<std::unique_ptr<PoolSlot>> idle;  // most recently returned first
  std::size_t open = 0;                        // idle, handed out and being opened
  std::deque<std::shared_ptr<Waiter>> waiters;
  bool closed = false;
  AsyncSignal all_closed;
  // The turn at writing: held by one task at a time, the others in line.
  struct Writer {
    bool given = false;
    AsyncSignal signal;
  };
  bool writing = false;
  std::deque<std::shared_ptr<Writer>> writers;
};

namespace {

// Closing a SQLite connection can involve file work, so the slots are destroyed on the blocking
// executor and not in the calling task.
void close_later(std::vector<std::unique_ptr<PoolSlot>> slots) {
  if (slots.empty()) return;
  asio::post(Runtime::get().blocking(), [slots = std::move(slots)]() mutable { slots.clear(); });
}

}  // namespace

Pool::Pool(PoolOptions options) : options_(std::move(options)), state_(std::make_unique<State>()) {}

Pool::~Pool() = default;

Task<std::shared_ptr<Pool>> Pool::open(PoolOptions options) {
  // The options carry the same health object to each connection, and Conn::with_connection uses it
  // without a null check, so it has to be set here.
  if (!options.connection.health) options.connection.health = std::make_shared<StoreHealth>(options.connection.path);
  std::shared_ptr<Pool> pool(new Pool(std::move(options)));
  { auto conn = co_await pool->acquire(); }
  co_return pool;
}

// Obtains a slot without touching the file: an idle one, a new unopened one while there is
// capacity, or one passed on by give_back. The connection is opened or checked at the first
// with_connection.
Task<Conn> Pool::take() {
  auto deadline = Clock::now() + options_.acquire_timeout;
  std::unique_ptr<PoolSlot> slot;
  std::shared_ptr<State::Waiter> waiter;
  std::vector<std::unique_ptr<PoolSlot>> expired;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) throw AppError::db("the pool is closed");
    auto now = Clock::now();
    // Idle slots expire only when someone calls take; no timer does it. They are moved out here
    // and closed after the lock is released.
    for (auto it = state_->idle.begin(); it != state_->idle.end();) {
      if (now - (*it)->idle_since >= options_.idle_timeout) {
        expired.push_back(std::move(*it));
        it = state_->idle.erase(it);
        --state_->open;
      } else {
        ++it;
      }
    }
    // A newcomer takes the direct way only if nobody is waiting, which keeps the line first come,
    // first served.
    if (state_->waiters.empty() && !state_->idle.empty()) {
      slot = std::move(state_->idle.front());
      state_->idle.pop_front();
      slot->needs_check = true;
    } else if (state_->waiters.empty() && state_->open < options_.max_connections) {
      // Counted before the file is opened, so that tasks arriving together cannot pass the limit:
      // with a limit of 4 and 3 open, the first makes it 4 and the next waits.
      ++state_->open;
      slot = std::make_unique<PoolSlot>();
    } else {
      waiter = std::make_shared<State::Waiter>();
      state_->waiters.push_back(waiter);
    }
  }
  close_later(std::move(expired));

  while (waiter) {
    // The deadline is fixed, so each pass waits only for what is left. The mutex is taken after
    // the wait, and the flags are read before the deadline, so a slot given at the last moment is
    // not lost.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() > 0) co_await waiter->signal.wait_for(left);
    std::lock_guard lock(state_->mutex);
    if (waiter->given) {
      slot = std::move(waiter->given);
      slot->needs_check = true;
      break;
    }
    if (waiter->may_open) {
      // give_back has already counted this slot in `open`.
      slot = std::make_unique<PoolSlot>();
      break;
    }
    if (state_->closed || Clock::now() >= deadline) {
      auto& w = state_->waiters;
      // Leaves the line under the same lock that give_back uses, so no slot can be handed to a
      // task that has gone.
      w.erase(std::remove(w.begin(), w.end(), waiter), w.end());
      if (state_->closed) throw AppError::db("the pool is closed");
      throw AppError::db("pool timed out while waiting for an open connection");
    }
  }

  co_return Conn(shared_from_this(), std::move(slot));
}

Task<Conn> Pool::acquire() {
  auto conn = co_await take();
  // Opens or checks the connection now, so that acquiring fails when the file cannot be used.
  co_await conn.with_connection([](Connection&) {});
  co_return conn;
}

// These open or check the connection in the same blocking call as their first statement.
Task<Tx> Pool::begin(TxMode mode) {
  // The turn first: a task waiting for it holds no connection.
  WriteTurn turn;
  // The other modes pass an empty turn. Turn and connection each have their own acquire_timeout,
  // so 5 seconds can become a wait of 10.
  if (mode == TxMode::Immediate) turn = co_await write_turn();
  auto conn = co_await take();
  co_return co_await Tx::begin(std::move(conn), mode, std::move(turn));
}

Task<void> Pool::with_connection(std::function<void(Connection&)> fn) {
  auto conn = co_await take();
  co_await conn.with_connection(std::move(fn));
}

Task<WriteTurn> Pool::write_turn() {
  if (health().damaged()) throw health().refusal();
  auto deadline = Clock::now() + options_.acquire_timeout;
  std::shared_ptr<State::Writer> writer;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->writing) {
      state_->writing = true;
      co_return WriteTurn(shared_from_this());
    }
    writer = std::make_shared<State::Writer>();
    state_->writers.push_back(writer);
  }
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() > 0) co_await writer->signal.wait_for(left);
    std::lock_guard lock(state_->mutex);
    // end_turn left `writing` set on behalf of this task, so there is nothing to mark here.
    if (writer->given) co_return WriteTurn(shared_from_this());
    if (Clock::now() >= deadline) {
      auto& w = state_->writers;
      // Without this, end_turn could give the turn to a task that has left, and nobody would ever
      // pass it on.
      w.erase(std::remove(w.begin(), w.end(), writer), w.end());
      throw AppError::db("timed out waiting for the turn to write");
    }
  }
}

// With writers in line, `writing` stays true during the handover, so a newcomer cannot slip in
// before the one chosen.
void Pool::end_turn() {
  std::shared_ptr<State::Writer> next;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->writers.empty()) {
      state_->writing = false;
      return;
    }
    next = state_->writers.front();
    state_->writers.pop_front();
    next->given = true;
  }
  next->signal.notify();
}

Task<void> Pool::with_writer(std::function<void(Connection&)> fn) {
  // Locals are destroyed in reverse order, so the connection goes back before the turn ends.
  auto turn = co_await write_turn();
  auto conn = co_await take();
  co_await conn.with_connection(std::move(fn));
}

// Called when a Conn lets go of its slot. A clean connection goes to the first waiter or the idle
// list; an open transaction makes a detour over the blocking executor, after which this method
// runs a second time.
void Pool::give_back(std::unique_ptr<PoolSlot> slot) {
  if (slot->conn && slot->conn->in_transaction()) {
    // A transaction left open: roll it back before anyone else gets the connection.
    auto self = shared_from_this();
    asio::post(Runtime::get().blocking(), [self, slot = std::move(slot)]() mutable {
      try {
        slot->conn->execute_script("ROLLBACK");
        // A read transaction switches query_only on for the connection, and the next user must be
        // able to write.
        slot->conn->execute_script("PRAGMA query_only = OFF");
      } catch (const AppError&) {
        // Dropping the connection also ends its transaction, and the second pass then sees an
        // empty slot and frees its capacity.
        slot->conn.reset();
      }
      if (slot->conn && slot->conn->in_transaction()) slot->conn.reset();
      self->give_back(std::move(slot));
    });
    return;
  }
  // Reached only when no transaction is open, so the next writer does not run into the lock of
  // this one. An empty turn makes this a no-op.
  slot->turn.release();
  std::vector<std::unique_ptr<PoolSlot>> to_close;
  std::shared_ptr<State::Waiter> wake;
  {
    std::lock_guard lock(state_->mutex);
    if (!slot->conn || state_->closed) {
      // A slot that never opened, or the pool is closing: the capacity is freed.
      to_close.push_back(std::move(slot));
      --state_->open;
      if (state_->closed) {
        if (state_->open == 0) state_->all_closed.notify();
      } else if (!state_->waiters.empty()) {
        wake = state_->waiters.front();
        state_->waiters.pop_front();
        // The freed place goes straight to the first waiter under the same lock: `open` goes from
        // 4 to 3 and back to 4, and no other task can take it in between.
        ++state_->open;
        wake->may_open = true;
      }
    } else if (!state_->waiters.empty()) {
      wake = state_->waiters.front();
      state_->waiters.pop_front();
      wake->given = std::move(slot);
    } else {
      slot->idle_since = Clock::now();
      // Putting it in front reuses the newest connections first and lets surplus ones age until
      // they expire.
      state_->idle.push_front(std::move(slot));
    }
  }
  if (wake) wake->signal.notify();
  close_later(std::move(to_close));
}

// Refuses new takers, closes the idle connections and waits at most `wait` for those handed out.
// Running out of time is not reported; the remaining ones are closed when they come back.
Task<void> Pool::close(std::chrono::milliseconds wait) {
  std::vector<std::unique_ptr<PoolSlot>> idle;
  std::deque<std::shared_ptr<State::Waiter>> waiters;
  bool done = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    for (auto& s : state_->idle) idle.push_back(std::move(s));
    state_->open -= idle.size();
    state_->idle.clear();
    waiters.swap(state_->waiters);
    // With nothing handed out, no later give_back would signal all_closed, so the wait must be
    // skipped.
    done = state_->open == 0;
  }
  for (auto& w : waiters) w->signal.notify();
  // Closed on the blocking pool, awaited so that the file is released when close returns.
  auto close_idle = [&idle] { idle.clear(); };
  co_await run_blocking(close_idle);
  if (!done) co_await state_->all_closed.wait_for(wait);
  // The last connections are closed by give_back on the blocking pool; let that finish.
  co_await run_blocking([] {});
}

Pool::Stats Pool::stats() {
  std::lock_guard lock(state_->mutex);
  return {state_->open, state_->idle.size(), state_->waiters.size(), state_->writers.size()};
}

// ---- Conn ----

Conn::Conn(std::shared_ptr<Pool> pool, std::unique_ptr<PoolSlot> slot)
    : pool_(std::move(pool)), slot_(std::move(slot)) {}

Conn::Conn() = default;

Conn::Conn(Conn&& other) noexcept = default;

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back to its pool before the new one moves in.
    release();
    pool_ = std::move(other.pool_);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

Conn::~Conn() { release(); }

// Keeps the turn with the slot, so that give_back ends it after the rollback and not before.
void Conn::hold_until_back(WriteTurn turn) {
  if (slot_) slot_->turn = std::move(turn);
}

Task<void> Conn::with_writer(std::function<void(Connection&)> fn) {
  if (!slot_) throw AppError::db("the connection was released");
  // The connection is already held while waiting here, and the turn covers this single call only.
  auto turn = co_await pool_->write_turn();
  co_await with_connection(std::move(fn));
}

void Conn::release() {
  if (slot_ && pool_) pool_->give_back(std::move(slot_));
  slot_.reset();
  pool_.reset();
}

// The place where a slot's connection is really opened, checked or replaced, in the same blocking
// call as the callback. The Conn must keep its slot until this ends, because the work uses a plain
// pointer to it.
Task<void> Conn::with_connection(std::function<void(Connection&)> fn) {
  if (!slot_) throw AppError::db("the connection was released");
  PoolSlot* slot = slot_.get();
  const PoolOptions* options = &pool_->options();
  co_await run_blocking([&] {
    if (!slot->conn) {
      slot->conn = std::make_unique<Connection>(options->connection);
    } else if (slot->needs_check) {
      // Age is judged only when a slot is reused, so a connection is not swapped under a holder in
      // the middle of its work.
      if (Clock::now() - slot->conn->opened_at() >= options->max_lifetime) {
        slot->conn.reset();
        slot->conn = std::make_unique<Connection>(options->connection);
      } else {
        slot->conn->check();
      }
    }
    // Not reached when opening or checking throws, so a failed check is tried again on the next
    // call.
    slot->needs_check = false;
    try {
      fn(*slot->conn);
    } catch (const AppError&) {
      // A reader on the raw connection meets damage too: its error code says so.
      sqlite3* raw = slot->conn->raw();
      if (raw == nullptr || !is_corruption(sqlite3_extended_errcode(raw))) throw;
      options->connection.health->report(sqlite3_errmsg(raw));
      throw options->connection.health->refusal();
    }
  });
}

// ---- WriteTurn ----

WriteTurn& WriteTurn::operator=(WriteTurn&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
  }
  return *this;
}

void WriteTurn::release() {
  // The pointer is moved out first, so releasing twice ends the turn once.
  if (auto pool = std::move(pool_)) pool->end_turn();
}

// ---- Tx ----

Task<Tx> Tx::begin(Conn conn, TxMode mode) {
  WriteTurn turn;
  // The caller's connection stays occupied during this wait; Pool::begin takes the turn first to
  // avoid that.
  if (mode == TxMode::Immediate) turn = co_await conn.pool()->write_turn();
  co_return co_await begin(std::move(conn), mode, std::move(turn));
}

Task<Tx> Tx::begin(Conn conn, TxMode mode, WriteTurn turn) {
  auto open = [mode](Connection& c) {
    // IMMEDIATE takes SQLite's write lock now, so a conflict shows up here and not at a later
    // write. DEFERRED fixes its snapshot at the first read.
    c.execute_script(mode == TxMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
    // A read snapshot refuses writes instead of taking SQLite's write lock outside a turn.
    if (mode == TxMode::Read) c.execute_script("PRAGMA query_only = ON");
  };
  // If this throws, no Tx exists yet; the connection goes back through give_back, which rolls back
  // whatever was begun.
  co_await conn.with_connection(open);
  Tx tx;
  tx.conn_ = std::move(conn);
  tx.turn_ = std::move(turn);
  tx.active_ = true;
  co_return tx;
}

// Runs in the destructor, which cannot await a rollback. If the transaction is still active, the
// turn moves into the slot first, so the release of turn_ below finds it empty.
void Tx::end() {
  // An open transaction on the connection is rolled back by the pool, in this turn.
  if (active_) conn_.hold_until_back(std::move(turn_));
  conn_.release();
  turn_.release();
  active_ = false;
}

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    end();
    conn_ = std::move(other.conn_);
    turn_ = std::move(other.turn_);
    // Moving a bool leaves it as it was, so the source is marked ended explicitly.
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

Tx::~Tx() { end(); }

Task<void> Tx::with_connection(std::function<void(Connection&)> fn) {
  if (!active_) throw AppError::db("the transaction has already ended");
  co_await conn_.with_connection(std::move(fn));
}

// Takes no turn: an immediate transaction already holds it, and asking again would wait for itself
// until the timeout.
Task<void> Tx::with_writer(std::function<void(Connection&)> fn) { co_await with_connection(std::move(fn)); }

Task<void> Tx::commit() {
  if (!active_) throw AppError::db("the transaction has already ended");
  // What a write transaction did before the file was found damaged is not committed into it.
  if (turn_ && conn_.pool()->health().damaged()) {
    // rollback releases conn_ and its pool pointer with it, so the pool is kept here for the
    // refusal.
    auto pool = conn_.pool();
    co_await rollback();
    throw pool->health().refusal();
  }
  // If COMMIT fails, active_ is still true, so the caller can roll back, or the destructor leaves
  // that to the pool.
  co_await conn_.with_connection([](Connection& c) {
    c.execute_script("COMMIT");
    c.execute_script("PRAGMA query_only = OFF");
  });
  active_ = false;
  conn_.release();
  turn_.release();
}

Task<void> Tx::rollback() {
  if (!active_) co_return;
  active_ = false;
  co_await conn_.with_connection([](Connection& c) {
    // After some errors, such as a full disk, SQLite may have rolled back already, and a second
    // ROLLBACK would fail.
    if (c.in_transaction()) c.execute_script("ROLLBACK");
    c.execute_script("PRAGMA query_only = OFF");
  });
  conn_.release();
  turn_.release();
}

}  // namespace spindlecrest::db

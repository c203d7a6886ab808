// The database pool: SQLite connections handed out to tasks, statements run on the blocking pool.
//
// Every query function takes a `db::Handle&`, so it runs the same on the pool, on a held
// connection or inside an open transaction:
//
//   Task<std::optional<std::string>> find_name(db::Handle& db, std::string id) {
//     auto row = co_await db.query_opt("SELECT name FROM connections WHERE id = ?", id);
//     if (!row) co_return std::nullopt;
//     co_return row->get<std::string>(0);
//   }
//
//   co_await find_name(*state.db, id);              // any free connection, one statement
//   auto tx = co_await state.db->begin();          // BEGIN IMMEDIATE on a connection of its own
//   co_await tx.execute("UPDATE connections SET name = ? WHERE id = ?", name, id);
//   co_await find_name(tx, id);                    // sees the transaction's own change
//   co_await tx.commit();                          // without it, the transaction rolls back
//
// Writes take turns: a write transaction, an `execute` outside one and a `write` call wait in
// line for the pool's one writer without holding a thread, and only then reach SQLite, whose write
// lock is then free (or held by another process, which the busy timeout waits out). A task never
// sits on a blocking thread in SQLite's busy wait while the holder of the lock needs a thread to
// finish. A write inside a transaction is in the transaction's turn already: never write through
// the pool (or another handle) while holding a transaction, it waits for a turn that never comes
// (and fails after the acquire timeout).
//
// Values are only ever bound as parameters (`?` or `?NNN`); never build SQL text from input.
// Bindable: integers, bool, double, text (std::string, string_view, const char*), Blob, nullptr,
// std::optional of any of these (nullopt binds NULL). Row::get<T> reads int64_t (and other
// integers), bool, double, std::string, Blob, and std::optional<T> for a column that may be NULL.
//
// g++ 12 destroys a lambda temporary with owning captures twice when it is an argument inside a
// co_await expression: name such a lambda first (`auto fn = [...]{...}; co_await db.with(fn);`).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/app_error.hpp"
#include "core/runtime.hpp"
#include "db/health.hpp"

struct sqlite3;

namespace spindlecrest::db {

using Blob = std::vector<std::uint8_t>;
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Turns one argument into a bound value.
template <class T>
Value to_value(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, std::nullptr_t> || std::is_same_v<D, std::nullopt_t>) {
    return nullptr;
  } else if constexpr (is_optional<D>::value) {
    if (!v) return nullptr;
    return to_value(*std::forward<T>(v));
  } else if constexpr (std::is_same_v<D, bool>) {
    return std::int64_t{v ? 1 : 0};
  } else if constexpr (std::is_integral_v<D>) {
    return static_cast<std::int64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_same_v<D, Blob>) {
    return Blob(std::forward<T>(v));
  } else if constexpr (std::is_same_v<D, std::span<const std::uint8_t>>) {
    return Blob(v.begin(), v.end());
  } else if constexpr (std::is_same_v<D, Value>) {
    return std::forward<T>(v);
  } else {
    static_assert(std::is_convertible_v<T, std::string_view>, "this type cannot be bound to a statement");
    return std::string(std::string_view(v));
  }
}

// One statement and its parameters, in order.
struct Statement {
  std::string sql;
  std::vector<Value> params;
};

template <class... A>
Statement statement(std::string_view sql, A&&... args) {
  Statement s{std::string(sql), {}};
  s.params.reserve(sizeof...(A));
  (s.params.push_back(to_value(std::forward<A>(args))), ...);
  return s;
}

class Row {
 public:
  Row() : names_(std::make_shared<const std::vector<std::string>>()) {}
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const Value& at(std::size_t i) const;
  const Value& at(std::string_view column) const;
  bool is_null(std::size_t i) const { return std::holds_alternative<std::nullptr_t>(at(i)); }
  const std::vector<std::string>& names() const { return *names_; }

  // A value of the wrong type, or NULL for a non-optional T, is a Db error naming the column.
  template <class T>
  T get(std::size_t i) const {
    return convert<T>(at(i), i);
  }
  template <class T>
  T get(std::string_view column) const {
    return convert<T>(at(column), index_of(column));
  }
  // The position of a named column in this row's statement; a Db error naming it when absent.
  std::size_t column(std::string_view name) const { return index_of(name); }

 private:
  std::size_t index_of(std::string_view column) const;
  [[noreturn]] void mismatch(std::size_t i, std::string_view wanted) const;

  template <class T>
  T convert(const Value& v, std::size_t i) const {
    if constexpr (is_optional<T>::value) {
      if (std::holds_alternative<std::nullptr_t>(v)) return std::nullopt;
      return convert<typename T::value_type>(v, i);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (auto p = std::get_if<std::int64_t>(&v)) return *p != 0;
      mismatch(i, "an integer");
    } else if constexpr (std::is_integral_v<T>) {
      if (auto p = std::get_if<std::int64_t>(&v)) return static_cast<T>(*p);
      mismatch(i, "an integer");
    } else if constexpr (std::is_floating_point_v<T>) {
      if (auto p = std::get_if<double>(&v)) return static_cast<T>(*p);
      if (auto p = std::get_if<std::int64_t>(&v)) return static_cast<T>(*p);
      mismatch(i, "a real");
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (auto p = std::get_if<std::string>(&v)) return *p;
      mismatch(i, "text");
    } else if constexpr (std::is_same_v<T, Blob>) {
      if (auto p = std::get_if<Blob>(&v)) return *p;
      mismatch(i, "a blob");
    } else {
      static_assert(sizeof(T) == 0, "this type cannot be read from a column");
    }
  }

  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

using Rows = std::vector<Row>;

// Rows read by a reader that finds its columns by name, so that a reordered SELECT cannot
// mis-read them: `Columns(row)` looks the positions up once for the statement, then
// `read(row, columns)` reads each row by position.
template <class Columns, class Read>
auto read_rows(const Rows& rows, Read read) {
  std::vector<std::invoke_result_t<Read&, const Row&, const Columns&>> out;
  if (rows.empty()) return out;
  const Columns columns(rows.front());
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(read(r, columns));
  return out;
}

struct ExecResult {
  std::int64_t changes = 0;
  std::int64_t last_insert_rowid = 0;
};

// One open SQLite connection. Used by one holder at a time, on the blocking pool.
class Connection {
 public:
  struct Settings {
    std::filesystem::path path;
    std::chrono::milliseconds busy_timeout{5000};
    std::size_t statement_cache = 100;
    // Shared by the pool's connections; none for a connection of its own. Once it says damaged,
    // a statement that would write is refused.
    std::shared_ptr<StoreHealth> health;
  };
  explicit Connection(Settings settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One statement with its parameters; all its rows.
  Rows query(const Statement& st);
  ExecResult execute(const Statement& st);
  template <class... A>
  Rows query(std::string_view sql, A&&... args) {
    return query(statement(sql, std::forward<A>(args)...));
  }
  template <class... A>
  ExecResult execute(std::string_view sql, A&&... args) {
    return execute(statement(sql, std::forward<A>(args)...));
  }
  // Runs a text of several statements without parameters (migrations).
  void execute_script(std::string_view sql);

  bool in_transaction() const;
  // Reopens the file when the connection no longer answers.
  void check();
  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }
  sqlite3* raw() { return db_; }

 private:
  struct Cache;
  void open();
  void close();
  Rows run(const Statement& st, ExecResult* result);
  // The error of the call that just failed; a damaged file is reported to the health first.
  AppError failure();
  AppError failure(std::string message);

  Settings settings_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<Cache> cache_;
  std::chrono::steady_clock::time_point opened_at_;
  // False while the connection sets itself up: its pragmas run on a damaged file too.
  bool set_up_ = false;
};

// What every query function runs on: the pool, a held connection or an open transaction.
class Handle {
 public:
  virtual ~Handle() = default;

  // Runs `fn` with a connection on the blocking pool. The connection is this handle's own (a
  // held connection or the transaction's) or, for the pool, one taken for the call.
  virtual Task<void> with_connection(std::function<void(Connection&)> fn) = 0;

  // Same, in the pool's turn at writing (a transaction's own turn for a transaction).
  virtual Task<void> with_writer(std::function<void(Connection&)> fn) = 0;

  // Same, with a result.
  template <class F>
  auto with(F fn) -> Task<std::invoke_result_t<F, Connection&>> {
    return run_fn(std::move(fn), false);
  }
  // `with` for a function that writes: it runs in the turn at writing.
  template <class F>
  auto write(F fn) -> Task<std::invoke_result_t<F, Connection&>> {
    return run_fn(std::move(fn), true);
  }

  template <class... A>
  Task<Rows> query(std::string_view sql, A&&... args) {
    return run_query(statement(sql, std::forward<A>(args)...));
  }
  // The first row, or none.
  template <class... A>
  Task<std::optional<Row>> query_opt(std::string_view sql, A&&... args) {
    return run_query_opt(statement(sql, std::forward<A>(args)...));
  }
  // The first row; no row is a Db error "no rows returned".
  template <class... A>
  Task<Row> query_one(std::string_view sql, A&&... args) {
    return run_query_one(statement(sql, std::forward<A>(args)...));
  }
  // The first column of the first row; none when there is no row or the value is NULL.
  template <class T, class... A>
  Task<std::optional<T>> scalar(std::string_view sql, A&&... args) {
    return run_scalar<T>(statement(sql, std::forward<A>(args)...));
  }
  template <class... A>
  Task<ExecResult> execute(std::string_view sql, A&&... args) {
    return run_execute(statement(sql, std::forward<A>(args)...));
  }

  Task<Rows> run_query(Statement st);
  Task<std::optional<Row>> run_query_opt(Statement st);
  Task<Row> run_query_one(Statement st);
  Task<ExecResult> run_execute(Statement st);

 private:
  template <class F>
  auto run_fn(F fn, bool writes) -> Task<std::invoke_result_t<F, Connection&>> {
    using R = std::invoke_result_t<F, Connection&>;
    if constexpr (std::is_void_v<R>) {
      return writes ? with_writer(std::move(fn)) : with_connection(std::move(fn));
    } else {
      return with_result<R>(std::function<R(Connection&)>(std::move(fn)), writes);
    }
  }
  template <class R>
  Task<R> with_result(std::function<R(Connection&)> fn, bool writes) {
    std::optional<R> out;
    auto run = [&](Connection& c) { out.emplace(fn(c)); };
    if (writes) {
      co_await with_writer(run);
    } else {
      co_await with_connection(run);
    }
    co_return std::move(*out);
  }
  template <class T>
  Task<std::optional<T>> run_scalar(Statement st) {
    auto row = co_await run_query_opt(std::move(st));
    if (!row || row->size() == 0) co_return std::nullopt;
    co_return row->template get<std::optional<T>>(0);
  }
};

class Pool;
struct PoolSlot;

// A turn at writing the pool's file; the next in line gets it once this one is released.
class WriteTurn {
 public:
  WriteTurn() = default;
  explicit WriteTurn(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  WriteTurn(WriteTurn&& other) noexcept = default;
  WriteTurn& operator=(WriteTurn&& other) noexcept;
  ~WriteTurn() { release(); }
  void release();
  explicit operator bool() const { return pool_ != nullptr; }

 private:
  std::shared_ptr<Pool> pool_;
};

// A connection taken from the pool; goes back when released or destroyed. A transaction left
// open on it is rolled back before the connection is handed out again.
class Conn : public Handle {
 public:
  Conn();
  Conn(std::shared_ptr<Pool> pool, std::unique_ptr<PoolSlot> slot);
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn() override;

  Task<void> with_connection(std::function<void(Connection&)> fn) override;
  Task<void> with_writer(std::function<void(Connection&)> fn) override;
  void release();
  explicit operator bool() const { return slot_ != nullptr; }
  const std::shared_ptr<Pool>& pool() const { return pool_; }
  // Keeps the turn until the connection is back in the pool (after the rollback of a
  // transaction left open on it).
  void hold_until_back(WriteTurn turn);

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<PoolSlot> slot_;
};

// Immediate: a transaction that may write, in a turn at writing from its BEGIN to its end.
// Read: a snapshot for reading only (BEGIN DEFERRED, no turn); a write in it fails.
enum class TxMode { Immediate, Read };

// A transaction on a connection of its own. Rolls back unless committed.
class Tx : public Handle {
 public:
  // Begins on a held connection (waiting for a turn at writing first, unless Read); the
  // transaction owns it from here on.
  static Task<Tx> begin(Conn conn, TxMode mode = TxMode::Immediate);
  static Task<Tx> begin(Conn conn, TxMode mode, WriteTurn turn);

  Tx() = default;
  Tx(Tx&& other) noexcept
      : conn_(std::move(other.conn_)), turn_(std::move(other.turn_)), active_(std::exchange(other.active_, false)) {}
  Tx& operator=(Tx&& other) noexcept;
  ~Tx() override;

  Task<void> with_connection(std::function<void(Connection&)> fn) override;
  Task<void> with_writer(std::function<void(Connection&)> fn) override;
  Task<void> commit();
  Task<void> rollback();
  bool active() const { return active_; }

 private:
  void end();
  Conn conn_;
  WriteTurn turn_;
  bool active_ = false;
};

struct PoolOptions {
  std::size_t max_connections = 8;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  Connection::Settings connection;
};

class Pool : public Handle, public std::enable_shared_from_this<Pool> {
 public:
  // Opens one connection at once (so a path that cannot be opened fails here) and keeps it idle.
  // Gives the connections a health of their own unless the options bring one.
  static Task<std::shared_ptr<Pool>> open(PoolOptions options);
  ~Pool() override;

  // Waiters are served in arrival order; waiting longer than the acquire timeout is a Db error.
  Task<Conn> acquire();
  // Takes a connection and begins a transaction on it (a write transaction in its turn, which
  // it waits for before taking the connection).
  Task<Tx> begin(TxMode mode = TxMode::Immediate);
  Task<void> with_connection(std::function<void(Connection&)> fn) override;
  Task<void> with_writer(std::function<void(Connection&)> fn) override;
  // Waits in line for the turn at writing; longer than the acquire timeout is a Db error, and so is
  // a damaged file (the damage text).
  Task<WriteTurn> write_turn();

  // Hands out nothing more; returns when every connection is back and closed, or after `wait`.
  Task<void> close(std::chrono::milliseconds wait = std::chrono::hours(24));

  struct Stats {
    std::size_t open = 0;
    std::size_t idle = 0;
    std::size_t waiting = 0;
    // Tasks waiting for a turn at writing.
    std::size_t waiting_writers = 0;
  };
  Stats stats();
  const PoolOptions& options() const { return options_; }
  StoreHealth& health() const { return *options_.connection.health; }

  struct State;

 private:
  friend class Conn;
  friend class WriteTurn;
  explicit Pool(PoolOptions options);
  void end_turn();
  // A slot from the pool, not yet opened or checked.
  Task<Conn> take();
  void give_back(std::unique_ptr<PoolSlot> slot);

  PoolOptions options_;
  std::unique_ptr<State> state_;
};

}  // namespace spindlecrest::db

// Whether the store's file may still be written. The first statement that finds the file damaged
// marks it so: a copy of the file as found is kept beside it, the damage is logged once, and from
// then on the pool refuses every write with the damage text. Nothing is repaired.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.hpp"

namespace spindlecrest::db {

// SQLITE_CORRUPT or SQLITE_NOTADB, with or without an extended code.
bool is_corruption(int sqlite_code);

class StoreHealth {
 public:
  explicit StoreHealth(std::filesystem::path file) : file_(std::move(file)) {}

  bool damaged() const { return damaged_.load(std::memory_order_acquire); }
  // Marks the store damaged. The first report copies the file (and its write-ahead log) as found,
  // logs `cause` and tells the listener; later reports change nothing.
  void report(std::string_view cause);
  // The Db error every write gets once the store is damaged.
  AppError refusal() const;
  // Where the copy was kept; none before a report or when it could not be made.
  std::optional<std::filesystem::path> copy() const;
  const std::filesystem::path& file() const { return file_; }
  // Called once, on the reporting thread, with the damage text.
  void on_damage(std::function<void(const std::string&)> listener);

 private:
  std::filesystem::path file_;
  std::atomic<bool> damaged_{false};
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> copy_;
  std::string copy_error_;
  std::function<void(const std::string&)> listener_;
};

// The words for a damaged library file: what is wrong, where the copy is, what to do.
std::string damage_text(const std::filesystem::path& file, const std::optional<std::filesystem::path>& copy);

// Why an open refused the file; the error's text says it in words.
enum class Refusal { Damaged, NewerBuild };

class OpenRefused : public AppError {
 public:
  OpenRefused(Refusal refusal, ErrorKind kind, std::string text, std::filesystem::path file)
      : AppError(kind, std::move(text)), refusal_(refusal), file_(std::move(file)) {}
  Refusal refusal() const { return refusal_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  Refusal refusal_;
  std::filesystem::path file_;
};

}  // namespace spindlecrest::db

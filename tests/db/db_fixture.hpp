// Shared helpers of the record store suites: a scratch folder, a log capture, a migrated file.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "db/database.hpp"

namespace sc_test {

namespace fs = std::filesystem;

inline fs::path scratch_dir(const std::string& name) {
  static int counter = 0;
  auto dir = fs::temp_directory_path() /
             ("sc-db-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

struct Line {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Line> lines_;
};

// Routes every logger to a capture for the life of the object.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<CaptureSink>()) {
    spindlecrest::log::Config config;
    config.sinks.push_back(sink_);
    spindlecrest::log::configure(config);
  }
  ~LogCapture() { spindlecrest::log::configure({}); }
  std::vector<Line> lines() { return sink_->lines(); }
  // The texts logged under `target`.
  std::vector<std::string> texts(std::string_view target) {
    std::vector<std::string> out;
    for (auto& l : sink_->lines()) {
      if (l.target == target) out.push_back(l.text);
    }
    return out;
  }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

// A migrated, seeded file in a scratch folder, opened as a pool.
struct MigratedDb {
  fs::path dir;
  fs::path file;
  std::shared_ptr<spindlecrest::db::Pool> pool;

  explicit MigratedDb(const std::string& name) : dir(scratch_dir(name)), file(dir / "spindlecrest.db") {
    pool = spindlecrest::block_on(spindlecrest::db::open_database(file));
  }
  ~MigratedDb() {
    if (pool) spindlecrest::block_on(pool->close());
    fs::remove_all(dir);
  }
  spindlecrest::db::Pool& db() { return *pool; }
};

}  // namespace sc_test

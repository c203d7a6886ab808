// The record store suites' log capture, beside the kit's folder and migrated file they use with it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "db/database.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

namespace sc_test {

namespace fs = std::filesystem;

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

}  // namespace sc_test

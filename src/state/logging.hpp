// The log configuration: the file spindlecrest.log in the log folder and standard output, Info by
// default, Warn for the libraries' targets, 5 MiB files rotated keeping five.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

namespace spindlecrest {

inline constexpr std::size_t kLogMaxSize = 5 * 1024 * 1024;
inline constexpr std::size_t kLogKeep = 5;

// Appends to `dir`/`stem`.log. Before a write that would take a non-empty file past `max_size`,
// deletes the oldest rotated files (`stem`_<date-time>.log, oldest first by name) until
// `keep` - 1 remain, renames the current file to a new rotated name and starts a new one. When the
// new one cannot be made (the folder gone, no file descriptors left), lines are dropped here (the
// other outputs still take them) until the next rotation point, which tries again. A file removed
// while the program runs (with its folder or alone) is made again, folder and all, at the next line.
class KeepSomeFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  KeepSomeFileSink(std::filesystem::path dir, std::string stem, std::size_t max_size, std::size_t keep);
  ~KeepSomeFileSink() override;

  std::filesystem::path current_path() const { return dir_ / (stem_ + ".log"); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void open();
  void rotate();
  bool file_removed() const;
  void reopen();
  std::filesystem::path dir_;
  std::string stem_;
  std::size_t max_size_;
  std::size_t keep_;
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;
  std::string last_stamp_;
  unsigned last_counter_ = 0;
};

// Configures every logger: the two outputs, the default level and the per-target limits.
// `to_stdout` false leaves standard output out (tests).
void setup_logging(const std::filesystem::path& log_folder, bool to_stdout = true);

}  // namespace spindlecrest

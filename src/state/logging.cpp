#include "state/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/log.hpp"

namespace spindlecrest {

namespace fs = std::filesystem;

namespace {

// Creates the missing folders of `dir` readable by the owner only; the last one is made so even
// when it existed.
void create_private_dirs(const fs::path& dir) {
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
      throw spdlog::spdlog_ex("cannot create log folder " + at.string(), errno);
    }
  }
  ::chmod(dir.c_str(), 0700);
}

}  // namespace

KeepSomeFileSink::KeepSomeFileSink(fs::path dir, std::string stem, std::size_t max_size, std::size_t keep)
    : dir_(std::move(dir)), stem_(std::move(stem)), max_size_(max_size), keep_(keep) {
  create_private_dirs(dir_);
  open();
}

KeepSomeFileSink::~KeepSomeFileSink() {
  if (file_ != nullptr) std::fclose(file_);
}

void KeepSomeFileSink::open() {
  int fd = ::open(current_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw spdlog::spdlog_ex("cannot open log file " + current_path().string(), errno);
  // A file left by an older version may have a wider mode.
  ::fchmod(fd, 0600);
  file_ = ::fdopen(fd, "ab");
  if (file_ == nullptr) {
    int err = errno;
    ::close(fd);
    throw spdlog::spdlog_ex("cannot open log file " + current_path().string(), err);
  }
  std::error_code ec;
  auto size = fs::file_size(current_path(), ec);
  size_ = ec ? 0 : static_cast<std::size_t>(size);
}

void KeepSomeFileSink::rotate() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  size_ = 0;
  std::vector<fs::path> rotated;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    auto name = entry.path().filename().string();
    if (name.size() > stem_.size() + 5 && name.rfind(stem_ + "_", 0) == 0 && name.ends_with(".log")) {
      rotated.push_back(entry.path());
    }
  }
  std::sort(rotated.begin(), rotated.end());
  std::size_t remove = rotated.size() + 1 > keep_ ? rotated.size() + 1 - keep_ : 0;
  for (std::size_t i = 0; i < remove; ++i) fs::remove(rotated[i], ec);

  auto now = std::chrono::system_clock::now();
  auto t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
  // Names sort in the order they were made: a counter separates rotations in one millisecond.
  std::string name_stamp = fmt::format("{}-{:03}", stamp, ms);
  last_counter_ = name_stamp == last_stamp_ ? last_counter_ + 1 : 0;
  last_stamp_ = name_stamp;
  fs::path target = dir_ / fmt::format("{}_{}-{:03}.log", stem_, name_stamp, last_counter_);
  while (fs::exists(target, ec)) target = dir_ / fmt::format("{}_{}-{:03}.log", stem_, name_stamp, ++last_counter_);
  fs::rename(current_path(), target, ec);
  // A folder removed while the program runs is made again; when the file still cannot be opened,
  // lines go on to the other outputs only, and the next rotation point tries again.
  try {
    create_private_dirs(dir_);
    open();
  } catch (const spdlog::spdlog_ex& e) {
    std::fprintf(stderr, "%s; log lines go to standard output only for now\n", e.what());
  }
}

bool KeepSomeFileSink::file_removed() const {
  struct stat st {};
  return file_ != nullptr && ::fstat(::fileno(file_), &st) == 0 && st.st_nlink == 0;
}

void KeepSomeFileSink::reopen() {
  std::fclose(file_);
  file_ = nullptr;
  size_ = 0;
  try {
    create_private_dirs(dir_);
    open();
  } catch (const spdlog::spdlog_ex& e) {
    std::fprintf(stderr, "%s; log lines go to standard output only for now\n", e.what());
  }
}

void KeepSomeFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  // The file (or its folder) removed while the program runs: lines would go to a file nobody can reach.
  if (file_removed()) reopen();
  if (size_ > 0 && size_ + line.size() > max_size_) rotate();
  if (file_ != nullptr) std::fwrite(line.data(), 1, line.size(), file_);
  // Counted without a file too: that is where the next attempt comes.
  size_ += line.size();
}

void KeepSomeFileSink::flush_() {
  if (file_ != nullptr) std::fflush(file_);
}

void setup_logging(const fs::path& log_folder, bool to_stdout) {
  log::Config config;
  auto file = std::make_shared<KeepSomeFileSink>(log_folder, "spindlecrest", kLogMaxSize, kLogKeep);
  config.sinks.push_back(file);
  if (to_stdout) config.sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  for (auto& sink : config.sinks) {
    // Local time stamp, level, target, message.
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%d %H:%M:%S.%e %l %n] %v",
                                                                    spdlog::pattern_time_type::local));
  }
  config.default_level = spdlog::level::info;
  for (auto t : {log::kLibSsh, log::kLibSqlite, log::kLibQuic, log::kLibTls, log::kLibP2p, log::kLibDns,
                 log::kLibDiscovery, log::kLibGtk, log::kLibWebkit}) {
    config.limits.push_back({std::string(t), spdlog::level::warn});
  }
  log::configure(std::move(config));
}

}  // namespace spindlecrest

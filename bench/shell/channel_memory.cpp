// 1 GiB of output through a channel into the real window's page, which takes it more slowly than
// the producer makes it. The producer pauses while the channel holds more than 8 MiB the page has
// not taken and resumes below 2 MiB, as a terminal session does. The resident and proportional set
// sizes of the whole process tree (program, web process, network process) are sampled every
// 250 ms: before, at their peak, over each half of the flow, and after. Starts its
// own Xvfb when there is no display.
#include <dirent.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../db/bench_util.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"
#include "support/window_driver.hpp"
#include "window_app.hpp"

using namespace spindlecrest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long kTotal = 1024L * 1024 * 1024;
constexpr long kPauseAbove = 8L * 1024 * 1024;
constexpr long kResumeBelow = 2L * 1024 * 1024;
// The page's pace: it works through this many decoded bytes per 10 ms turn (about 100 MB/s at most).
constexpr long kPageBytesPerTurn = 1024L * 1024;

// The page holds each delivery of the channel and says it is done with it only once it has
// decoded and checked its bytes, a slice per turn, as the terminal does once xterm.js has parsed
// its output.
const char* kSlowPage = R"(
  const bridge = window.__scBridge;
  // The page's client takes the bridge over once it has loaded; a deliver set before that is replaced.
  for (let i = 0; bridge.pending !== undefined; i++) {
    if (i === 1000) throw new Error("the page's client never took the bridge over");
    await new Promise((r) => setTimeout(r, 10));
  }
  const previous = bridge.deliver;
  const waiting = [];
  let received = 0, wrong = 0, finished, answer;
  const done = new Promise((r) => (finished = r));
  bridge.deliver = (items, id) => {
    const ours = items.filter((item) => item.channel === "flow");
    if (ours.length === 0) return previous(items, id);
    waiting.push({ items: ours, id });
    return false;
  };
  const turn = async () => {
    let budget = %PER_TURN%;
    while (waiting.length > 0 && budget > 0) {
      const { items, id } = waiting.shift();
      for (const item of items) {
        if (item.kind !== "bytes") {
          if (item.data === "done") finished();
          continue;
        }
        const bytes = item.data;
        // The producer's pattern: byte n of the stream is n % 251.
        for (let i = 0; i < bytes.length; i += 4093) if (bytes[i] !== (received + i) % 251) wrong++;
        received += bytes.length;
        budget -= bytes.length;
      }
      await bridge.call("bridge:taken", { id });
    }
    setTimeout(turn, 10);
  };
  turn();
  const started = performance.now();
  const reply = JSON.parse(await bridge.call("test_stream", {
    count: 0, bytes: %TOTAL%, chunk: 65536, pauseAbove: %PAUSE%, resumeBelow: %RESUME%, channel: { __channel: "flow" } }));
  await done;
  const ms = performance.now() - started;
  bridge.deliver = previous;
  return { reply, received, wrong, ms };
)";

struct Sample {
  double seconds;
  double rss_mb;
  double pss_mb;
  std::map<std::string, double> pss_by_process;  // MB by process name
};

// This process and every descendant, from each process's parent in /proc.
std::vector<int> process_tree(int root) {
  std::multimap<int, int> children;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* e = readdir(dir)) {
      int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      int ppid = 0;
      rest >> state >> ppid;
      children.emplace(ppid, pid);
    }
    closedir(dir);
  }
  std::vector<int> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto [from, to] = children.equal_range(out[i]);
    for (auto it = from; it != to; ++it) out.push_back(it->second);
  }
  return out;
}

// Rss and Pss of the tree in MB, from each process's smaps_rollup.
Sample tree_memory(int root) {
  Sample out{0, 0, 0, {}};
  for (int pid : process_tree(root)) {
    std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream comm(dir + "/comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream in(dir + "/smaps_rollup");
    std::string key;
    long kb = 0;
    while (in >> key) {
      if (key == "Rss:" && in >> kb) out.rss_mb += static_cast<double>(kb) / 1024;
      if (key == "Pss:" && in >> kb) {
        out.pss_mb += static_cast<double>(kb) / 1024;
        out.pss_by_process[name] += static_cast<double>(kb) / 1024;
      }
    }
  }
  return out;
}

// Samples the tree every 250 ms on a thread of its own until stopped.
class Sampler {
 public:
  Sampler() : started_(Clock::now()), thread_([this] { run(); }) {}
  ~Sampler() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Sample> between(double from, double to) {
    std::lock_guard lock(mutex_);
    std::vector<Sample> out;
    for (const auto& s : samples_) {
      if (s.seconds >= from && s.seconds <= to) out.push_back(s);
    }
    return out;
  }
  double now() const { return bench::seconds_since(started_); }

 private:
  void run() {
    while (!stop_) {
      Sample sample = tree_memory(getpid());
      sample.seconds = now();
      {
        std::lock_guard lock(mutex_);
        samples_.push_back(std::move(sample));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  Clock::time_point started_;
  std::mutex mutex_;
  std::vector<Sample> samples_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Figures {
  double rss, pss;
};

Figures peak(const std::vector<Sample>& s) {
  Figures f{0, 0};
  for (const auto& x : s) {
    f.rss = std::max(f.rss, x.rss_mb);
    f.pss = std::max(f.pss, x.pss_mb);
  }
  return f;
}

Figures median(const std::vector<Sample>& s) {
  std::vector<double> rss, pss;
  for (const auto& x : s) {
    rss.push_back(x.rss_mb);
    pss.push_back(x.pss_mb);
  }
  return {bench::median(rss), bench::median(pss)};
}

// "name MB, ..." of the sample with the most PSS.
std::string largest_by_process(const std::vector<Sample>& s) {
  const Sample* top = nullptr;
  for (const auto& x : s) {
    if (top == nullptr || x.pss_mb > top->pss_mb) top = &x;
  }
  std::string out;
  if (top == nullptr) return out;
  for (const auto& [name, mb] : top->pss_by_process) {
    if (!out.empty()) out += ", ";
    out += name + " " + std::to_string(static_cast<long>(mb));
  }
  return out;
}

void settle(Sampler& sampler, double seconds) {
  double until = sampler.now() + seconds;
  sc_test::pump_until([&] { return sampler.now() >= until; }, std::chrono::seconds(static_cast<int>(seconds) + 5));
}

}  // namespace

namespace {

// The whole run, in a folder of its own for the desktop's data and state.
int run() {
  sc_test::TempDir root("sc-bench-channel");
  if (!bench::start_desktop(root, "bench_channel_memory")) return 1;
  int rc = 0;
  {
    bench::WindowApp app(root);
    auto& shell = app.shell;

    Sampler sampler;
    settle(sampler, 5);
    const double flow_start = sampler.now();
    std::string script = kSlowPage;
    auto put = [&](std::string_view name, long value) {
      script.replace(script.find(name), name.size(), std::to_string(value));
    };
    put("%PER_TURN%", kPageBytesPerTurn);
    put("%TOTAL%", kTotal);
    put("%PAUSE%", kPauseAbove);
    put("%RESUME%", kResumeBelow);
    Json r = sc_test::page_json(shell.view(), script, std::chrono::seconds(600));
    const double flow_end = sampler.now();
    settle(sampler, 5);
    sampler.stop();

    if (r.contains("error") || r["received"] != kTotal || r["wrong"] != 0 || r["reply"]["ok"] != true) {
      std::fprintf(stderr, "bench_channel_memory failed: %s\n", r.dump().c_str());
      rc = 1;
    } else {
      auto before = median(sampler.between(0, flow_start));
      auto during = sampler.between(flow_start, flow_end);
      auto top = peak(during);
      auto first_half = median(sampler.between(flow_start, (flow_start + flow_end) / 2));
      auto steady = median(sampler.between((flow_start + flow_end) / 2, flow_end));
      auto after = median(sampler.between(flow_end, flow_end + 10));
      double seconds = r["ms"].get<double>() / 1000;
      std::printf(
          "1 GiB through a channel into a page taking at most %.0f MB/s (pause above 8 MiB, resume below "
          "2 MiB): %.1f s, %.0f MB/s, at most %s bytes waiting for the page\n",
          kPageBytesPerTurn * 100 / 1e6, seconds, kTotal / 1e6 / seconds, r["reply"]["result"].dump().c_str());
      std::printf("  whole process tree, MB   RSS     PSS\n");
      std::printf("  before                %6.0f  %6.0f\n", before.rss, before.pss);
      std::printf("  peak during the flow  %6.0f  %6.0f\n", top.rss, top.pss);
      std::printf("  first half (median)   %6.0f  %6.0f\n", first_half.rss, first_half.pss);
      std::printf("  second half (median)  %6.0f  %6.0f\n", steady.rss, steady.pss);
      std::printf("  after                 %6.0f  %6.0f\n", after.rss, after.pss);
      std::printf("  PSS by process at the peak: %s\n", largest_by_process(during).c_str());
      std::printf("  PSS by process after: %s\n", largest_by_process(sampler.between(flow_end, flow_end + 10)).c_str());
      std::printf("  (%zu samples during the flow; %s)\n", during.size(), bench::load_average().c_str());
    }
  }
  return rc;
}

}  // namespace

int main(int, char** argv) { return bench::window_bench_main(argv, run); }

// The bridge in the real window: raw-byte throughput from a back-end channel into the page (MB/s)
// with the CPU it costs each side per MB, and the round trip of a trivial main-thread command
// (median and 99th percentile of 1000 calls).
// Starts its own Xvfb when there is no display.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "support/page_call.hpp"
#include "support/temp_dir.hpp"
#include "support/window_driver.hpp"
#include "window_app.hpp"

using namespace spindlecrest;
namespace fs = std::filesystem;

namespace {

// Blocks in the main loop as the program's own loop does; a ticking source bounds each wait.
template <class F>
bool pump_until(F done, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  guint tick = g_timeout_add(
      50, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

Json page(WebKitWebView* view, const std::string& body) {
  auto out = sc_test::start_page_call(view, body);
  if (!pump_until([&] { return out->done; }, std::chrono::seconds(300))) return Json{{"error", "timeout"}};
  if (!out->error.empty()) return Json{{"error", out->error}};
  return parse_json(out->text);
}

// The page's side of a channel's output: each piece as the bytes a channel handler is given,
// checked in order against the stream's pattern at its first byte, its last and every 4096th, so
// the figure counts bytes that really arrived where they belong. The page's client takes the bridge
// over once it has loaded; a deliver set before that is replaced.
const char* kThroughput = R"(
  const total = %TOTAL%;
  const bridge = window.__scBridge;
  for (let i = 0; bridge.pending !== undefined; i++) {
    if (i === 1000) throw new Error("the page's client never took the bridge over");
    await new Promise((r) => setTimeout(r, 10));
  }
  let received = 0, wrong = -1, finished;
  const done = new Promise((r) => (finished = r));
  bridge.deliver = (items) => {
    for (const item of items) {
      if (item.channel !== "bench") continue;
      if (item.kind === "bytes") {
        const bytes = item.data;
        const last = bytes.length - 1;
        for (let i = 0; i <= last && wrong < 0; i = i === last ? last + 1 : Math.min(i + 4096, last)) {
          if (bytes[i] !== (received + i) % 251) wrong = received + i;
        }
        received += bytes.length;
      } else if (item.data === "done") finished();
    }
  };
  const start = performance.now();
  await bridge.call("test_stream", { count: 0, bytes: total, chunk: 65536, channel: { __channel: "bench" } });
  await done;
  const ms = performance.now() - start;
  return { received, wrong, ms };
)";

// CPU time in seconds of this process's main thread and of the web processes it started (their
// main threads, where the page runs, and all their threads).
struct Cpu {
  double ui = 0, page = 0, web = 0;
};

double stat_seconds(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return 0;
  char buf[1024];
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');  // after the command's name
  if (p == nullptr) return 0;
  unsigned long long ticks[2] = {0, 0};
  // Fields 14 and 15 (utime, stime); p points at the end of field 2.
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ticks[0], &ticks[1]) != 2) return 0;
  return static_cast<double>(ticks[0] + ticks[1]) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Cpu cpu_now() {
  Cpu cpu;
  const std::string self = std::to_string(getpid());
  cpu.ui = stat_seconds("/proc/" + self + "/task/" + self + "/stat");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::FILE* f = std::fopen(("/proc/" + pid + "/stat").c_str(), "r");
    if (f == nullptr) continue;
    char comm[64] = {0};
    int ppid = 0;
    bool ours = std::fscanf(f, "%*d (%63[^)]) %*c %d", comm, &ppid) == 2 && ppid == getpid() &&
                std::string_view(comm).starts_with("WebKitWebProces");
    std::fclose(f);
    if (!ours) continue;
    cpu.page += stat_seconds("/proc/" + pid + "/task/" + pid + "/stat");
    cpu.web += stat_seconds("/proc/" + pid + "/stat");
  }
  return cpu;
}

// Sequential calls: the time between two arrivals is one whole round trip (the reply reaching the
// page, the page parsing it, the next call reaching the back end). The page's clock is too coarse.
const char* kRoundTrip = R"(
  for (let i = 0; i < 1101; i++) {
    const reply = JSON.parse(await window.__scBridge.call("bench_ping", {}));
    if (!reply.ok) throw new Error(reply.error);
  }
  return null;
)";

std::vector<std::chrono::steady_clock::time_point> g_arrivals;

// The whole run, in a folder of its own for the desktop's data and state.
int run() {
  sc_test::TempDir root("sc-bench-bridge");
  if (!bench::start_desktop(root, "bench_window_bridge")) return 1;
  int rc = 0;
  {
    bench::WindowApp app(root, [](Dispatcher& d) {
      d.add_main("bench_ping", [](CommandContext&) -> Json {
        g_arrivals.push_back(std::chrono::steady_clock::now());
        return nullptr;
      });
    });
    auto& shell = app.shell;

    const long total = 128L * 1024 * 1024;
    std::string script = kThroughput;
    script.replace(script.find("%TOTAL%"), 7, std::to_string(total));
    page(shell.view(), script);  // warm-up run of the same size
    Cpu before = cpu_now();
    Json t = page(shell.view(), script);
    Cpu after = cpu_now();
    Json r = page(shell.view(), kRoundTrip);
    std::vector<double> ms;
    for (std::size_t i = 101; i < g_arrivals.size(); ++i) {
      ms.push_back(std::chrono::duration<double, std::milli>(g_arrivals[i] - g_arrivals[i - 1]).count());
    }
    std::sort(ms.begin(), ms.end());
    if (t.contains("error") || (r.is_object() && r.contains("error")) || t["received"] != total || t["wrong"] != -1 ||
        ms.size() != 1000) {
      std::fprintf(stderr, "bench_window_bridge failed: %s %s\n", t.dump().c_str(), r.dump().c_str());
      rc = 1;
    } else {
      double seconds = t["ms"].get<double>() / 1000.0;
      std::printf("channel bytes into the page: %.1f MB/s (%ld bytes in %.2f s)\n", total / 1e6 / seconds, total,
                  seconds);
      const double mb = total / 1e6;
      std::printf("CPU per MB: the page's thread %.2f ms, the web process %.2f ms, the window's main thread %.2f ms\n",
                  (after.page - before.page) * 1e3 / mb, (after.web - before.web) * 1e3 / mb,
                  (after.ui - before.ui) * 1e3 / mb);
      std::printf("main-thread command round trip over %zu calls: median %.3f ms, p99 %.3f ms\n", ms.size(),
                  ms[ms.size() / 2], ms[ms.size() * 99 / 100]);
    }
  }
  return rc;
}

}  // namespace

int main(int, char** argv) { return bench::window_bench_main(argv, run); }

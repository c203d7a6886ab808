// The bridge in the real window: raw-byte throughput from a back-end channel into the page (MB/s),
// and the round trip of a trivial main-thread command (median and 99th percentile of 1000 calls).
// Starts its own Xvfb when there is no display.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// Output reaches the page's deliver as the bytes themselves (a view of the body the page read).
const char* kThroughput = R"(
  const total = %TOTAL%;
  const bridge = window.__scBridge;
  // The page's client takes the bridge over once it has loaded; a deliver set before that is replaced.
  for (let i = 0; bridge.pending !== undefined; i++) {
    if (i === 1000) throw new Error("the page's client never took the bridge over");
    await new Promise((r) => setTimeout(r, 10));
  }
  let received = 0, finished;
  const done = new Promise((r) => (finished = r));
  bridge.deliver = (items) => {
    for (const item of items) {
      if (item.channel !== "bench") continue;
      if (item.kind === "bytes") received += item.data.length;
      else if (item.data === "done") finished();
    }
  };
  const start = performance.now();
  await window.__scBridge.call("test_stream", { count: 0, bytes: total, chunk: 65536, channel: { __channel: "bench" } });
  await done;
  const ms = performance.now() - start;
  return { received, ms };
)";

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
    Json t = page(shell.view(), script);
    Json r = page(shell.view(), kRoundTrip);
    std::vector<double> ms;
    for (std::size_t i = 101; i < g_arrivals.size(); ++i) {
      ms.push_back(std::chrono::duration<double, std::milli>(g_arrivals[i] - g_arrivals[i - 1]).count());
    }
    std::sort(ms.begin(), ms.end());
    if (t.contains("error") || (r.is_object() && r.contains("error")) || t["received"] != total || ms.size() != 1000) {
      std::fprintf(stderr, "bench_window_bridge failed: %s %s\n", t.dump().c_str(), r.dump().c_str());
      rc = 1;
    } else {
      double seconds = t["ms"].get<double>() / 1000.0;
      std::printf("channel bytes into the page: %.1f MB/s (%ld bytes in %.2f s)\n", total / 1e6 / seconds, total,
                  seconds);
      std::printf("main-thread command round trip over %zu calls: median %.3f ms, p99 %.3f ms\n", ms.size(),
                  ms[ms.size() / 2], ms[ms.size() * 99 / 100]);
    }
  }
  return rc;
}

}  // namespace

int main(int, char** argv) { return bench::window_bench_main(argv, run); }

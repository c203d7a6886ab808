// The bridge in the real window: raw-byte throughput from a back-end channel into the page (MB/s),
// and the round trip of a trivial main-thread command (median and 99th percentile of 1000 calls).
// Starts its own Xvfb when there is no display.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/app_state.hpp"
#include "app/setup.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/json.hpp"
#include "shell/desktop_shell.hpp"
#include "test_commands.hpp"

using namespace spindlecrest;
namespace fs = std::filesystem;

namespace {

template <class F>
bool pump_until(F done, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

Json page(WebKitWebView* view, const std::string& body) {
  struct Out {
    bool done = false;
    std::string text = "null";
  } out;
  std::string fn = "return JSON.stringify(await (async () => {" + body + "})());";
  webkit_web_view_call_async_javascript_function(
      view, fn.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (v && jsc_value_is_string(v)) {
          gchar* s = jsc_value_to_string(v);
          o->text = s;
          g_free(s);
        } else if (err) {
          o->text = Json{{"error", err->message}}.dump();
        }
        g_clear_error(&err);
        if (v) g_object_unref(v);
        o->done = true;
      },
      &out);
  if (!pump_until([&] { return out.done; }, std::chrono::seconds(300))) return Json{{"error", "timeout"}};
  return parse_json(out.text);
}

// Decodes like the front-end's client: atob, then the bytes into a Uint8Array.
const char* kThroughput = R"(
  const total = %TOTAL%;
  const bridge = window.__scBridge;
  let received = 0, finished;
  const done = new Promise((r) => (finished = r));
  bridge.deliver = (items) => {
    for (const item of items) {
      if (item.channel !== "bench") continue;
      if (item.kind === "bytes") {
        const bin = atob(item.data);
        const out = new Uint8Array(bin.length);
        for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
        received += out.length;
      } else if (item.data === "done") finished();
    }
  };
  const start = performance.now();
  await window.webkit.messageHandlers.ipc.postMessage(JSON.stringify(
    { cmd: "test_stream", args: { count: 0, bytes: total, chunk: 65536, channel: { __channel: "bench" } } }));
  await done;
  const ms = performance.now() - start;
  return { received, ms };
)";

const char* kRoundTrip = R"(
  const times = [];
  const text = JSON.stringify({ cmd: "test_echo", args: { value: 1 } });
  for (let i = 0; i < 1100; i++) {
    const t = performance.now();
    const reply = JSON.parse(await window.webkit.messageHandlers.ipc.postMessage(text));
    if (!reply.ok) throw new Error(reply.error);
    if (i >= 100) times.push(performance.now() - t);
  }
  times.sort((a, b) => a - b);
  return { n: times.length, median: times[times.length / 2], p99: times[Math.floor(times.length * 0.99)] };
)";

}  // namespace

int main(int argc, char** argv) {
  if (getenv("DISPLAY") == nullptr && getenv("SC_BENCH_XVFB") == nullptr) {
    setenv("SC_BENCH_XVFB", "1", 1);
    execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1600x1000x24 -nolisten tcp", argv[0], nullptr);
    std::perror("xvfb-run");
    return 1;
  }
  (void)argc;
  char tmpl[] = "/tmp/sc-bench-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "bench_window_bridge: no display\n");
    return 1;
  }
  int rc = 0;
  {
    DesktopShell shell({root / "web", root / "cache"});
    auto state = setup(shell);
    Dispatcher dispatcher(*state, shell);
    register_commands(dispatcher);
    register_test_commands(dispatcher);
    shell.attach(dispatcher);
    shell.show();
    pump_until([&] { return !webkit_web_view_is_loading(shell.view()); }, std::chrono::seconds(30));

    const long total = 128L * 1024 * 1024;
    std::string script = kThroughput;
    script.replace(script.find("%TOTAL%"), 7, std::to_string(total));
    page(shell.view(), script);  // warm-up run of the same size
    Json t = page(shell.view(), script);
    Json r = page(shell.view(), kRoundTrip);
    if (t.contains("error") || r.contains("error") || t["received"] != total) {
      std::fprintf(stderr, "bench_window_bridge failed: %s %s\n", t.dump().c_str(), r.dump().c_str());
      rc = 1;
    } else {
      double seconds = t["ms"].get<double>() / 1000.0;
      std::printf("channel bytes into the page: %.1f MB/s (%ld bytes in %.2f s)\n", total / 1e6 / seconds, total,
                  seconds);
      std::printf("main-thread command round trip over %d calls: median %.3f ms, p99 %.3f ms\n", r["n"].get<int>(),
                  r["median"].get<double>(), r["p99"].get<double>());
    }
    on_exit(*state);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  std::fflush(stdout);
  _exit(rc);
}

// What the window benchmarks share: an Xvfb of their own when there is no display, the main loop
// run until a condition holds, and a script run in the page.
#pragma once

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/json.hpp"
#include "support/page_call.hpp"

namespace bench {

// Without a display, runs this program again under xvfb-run (and returns only if that failed).
inline void ensure_display(char** argv) {
  if (getenv("DISPLAY") != nullptr || getenv("SC_BENCH_XVFB") != nullptr) return;
  setenv("SC_BENCH_XVFB", "1", 1);
  execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1600x1000x24 -nolisten tcp", argv[0], nullptr);
  std::perror("xvfb-run");
  std::exit(1);
}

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

// Runs `body` as an async function in the page: its JSON result, or {"error": ...}.
inline spindlecrest::Json page(WebKitWebView* view, const std::string& body, std::chrono::seconds timeout) {
  sc_test::PageAnswer out;
  sc_test::start_page_call(view, body, out);
  if (!pump_until([&] { return out.done; }, timeout)) return spindlecrest::Json{{"error", "timeout"}};
  if (!out.error.empty()) return spindlecrest::Json{{"error", out.error}};
  return spindlecrest::parse_json(out.text);
}

}  // namespace bench

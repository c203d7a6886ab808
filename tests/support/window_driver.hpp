// Driving the real window from its own process, for the window tests and benchmarks: the main
// loop pumped until a condition holds, an async function body run in the page, and key presses
// through GTK's event path as the window gets them from the display.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "support/page_call.hpp"

namespace sc_test {

// Iterates the main loop without blocking until `done` or `timeout`; sleeps `idle` whenever
// nothing was pending.
template <class F>
bool pump_until(F done, std::chrono::milliseconds timeout = std::chrono::seconds(15),
                std::chrono::microseconds idle = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(idle);
  }
  return true;
}

// Runs `body` as an async function in the page and pumps until it returns: its JSON-serialisable
// result, or {"error": the engine's message or "timeout"} (the body may still be running then).
inline spindlecrest::Json page_json(WebKitWebView* view, const std::string& body, std::chrono::milliseconds timeout,
                                    std::chrono::microseconds idle = std::chrono::milliseconds(2)) {
  auto out = start_page_call(view, body);
  if (!pump_until([&] { return out->done; }, timeout, idle)) return spindlecrest::Json{{"error", "timeout"}};
  if (!out->error.empty()) return spindlecrest::Json{{"error", out->error}};
  return spindlecrest::parse_json(out->text);
}

// One key press and release sent to `window`.
inline void send_key(GtkWidget* window, guint keyval, guint mods) {
  GdkDisplay* display = gdk_display_get_default();
  GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
  ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  ev->key.send_event = TRUE;
  ev->key.time = GDK_CURRENT_TIME;
  ev->key.state = mods;
  ev->key.keyval = keyval;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n) && n > 0) {
    ev->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    ev->key.group = static_cast<guint8>(keys[0].group);
  }
  g_free(keys);
  gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  gtk_main_do_event(ev);
  ev->type = GDK_KEY_RELEASE;
  gtk_main_do_event(ev);
  gdk_event_free(ev);
}

// A benchmark's start: without a display, this program runs again under xvfb-run (so this returns
// only when that could not start: false).
inline bool ensure_display(char** argv) {
  if (std::getenv("DISPLAY") != nullptr || std::getenv("SC_BENCH_XVFB") != nullptr) return true;
  setenv("SC_BENCH_XVFB", "1", 1);
  execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1600x1000x24 -nolisten tcp", argv[0], nullptr);
  std::perror("xvfb-run");
  return false;
}

// The keyval of one typed character ('\n' is Return).
inline guint keyval_of(unsigned char ch) { return ch == '\n' ? GDK_KEY_Return : gdk_unicode_to_keyval(ch); }

}  // namespace sc_test

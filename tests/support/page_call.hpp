// Runs an async function body in a web view's page and collects its JSON text, for the window
// tests and benchmarks; the caller pumps the main loop until `done`.
#pragma once

#include <string>

#include <webkit2/webkit2.h>

namespace sc_test {

struct PageAnswer {
  bool done = false;
  std::string text = "null";  // JSON text of the body's result
  std::string error;          // the engine's message when the call failed
};

// Starts `body` as `return JSON.stringify(await (async () => { body })())`; `out` must outlive the call.
inline void start_page_call(WebKitWebView* view, const std::string& body, PageAnswer& out) {
  std::string fn = "return JSON.stringify(await (async () => {" + body + "})());";
  webkit_web_view_call_async_javascript_function(
      view, fn.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<PageAnswer*>(data);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (v == nullptr) {
          o->error = err ? err->message : "failed";
        } else {
          if (jsc_value_is_string(v)) {
            gchar* s = jsc_value_to_string(v);
            o->text = s;
            g_free(s);
          }
          g_object_unref(v);
        }
        g_clear_error(&err);
        o->done = true;
      },
      &out);
}

}  // namespace sc_test

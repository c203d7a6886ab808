// Runs an async function body in a web view's page and collects its JSON text, for the window
// tests and benchmarks; the caller pumps the main loop until `done`.
#pragma once

#include <memory>
#include <string>

#include <webkit2/webkit2.h>

namespace sc_test {

struct PageAnswer {
  bool done = false;
  std::string text = "null";  // JSON text of the body's result
  std::string error;          // the engine's message when the call failed
};

// Starts `body` as `return JSON.stringify(await (async () => { body })())`. The answer is shared
// with the call: a caller that stops waiting may drop it, and the call's late end writes into its
// own answer only.
inline std::shared_ptr<PageAnswer> start_page_call(WebKitWebView* view, const std::string& body) {
  auto out = std::make_shared<PageAnswer>();
  std::string fn = "return JSON.stringify(await (async () => {" + body + "})());";
  webkit_web_view_call_async_javascript_function(
      view, fn.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<PageAnswer>> held(static_cast<std::shared_ptr<PageAnswer>*>(data));
        PageAnswer& o = **held;
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (v == nullptr) {
          o.error = err ? err->message : "failed";
        } else {
          if (jsc_value_is_string(v)) {
            gchar* s = jsc_value_to_string(v);
            o.text = s;
            g_free(s);
          }
          g_object_unref(v);
        }
        g_clear_error(&err);
        o.done = true;
      },
      new std::shared_ptr<PageAnswer>(out));
  return out;
}

}  // namespace sc_test

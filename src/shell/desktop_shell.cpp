#include "shell/desktop_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sodium.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <map>

#include "commands/dispatcher.hpp"
#include "core/app_error.hpp"
#include "core/contained.hpp"
#include "core/hex.hpp"
#include "core/log.hpp"
#include "core/secret.hpp"
#include "core/wipe.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/gpu.hpp"
#include "shell/gtk_facilities.hpp"
#include "shell/view_input.hpp"
#include "state/stopping.hpp"

namespace spindlecrest {

namespace {

// One delivery call carries at most about this much; while calls are on their way the queue gathers
// what comes next, so a fast channel goes in few large items. With three on their way the next
// batch is taken here while the engine carries one over and the page runs another.
constexpr std::size_t kBatchBytes = 8 * 1024 * 1024;
constexpr int kDeliveriesInFlight = 3;
constexpr std::string_view kOrigin = "app://localhost/";

// `text` as a string value that owns it: a batch's megabytes are not copied again.
GVariant* string_variant(std::string text) {
  auto* held = new std::string(std::move(text));
  return g_variant_new_from_data(
      G_VARIANT_TYPE_STRING, held->c_str(), held->size() + 1, FALSE,
      +[](gpointer p) { delete static_cast<std::string*>(p); }, held);
}

// A text of our own making in the base64 alphabet as a string value that owns its buffer.
GVariant* base64_variant(OwnedText text) {
  if (text.empty()) return g_variant_new_string("");
  char* held = text.data.release();
  return g_variant_new_from_data(
      G_VARIANT_TYPE_STRING, held, text.size + 1, TRUE, +[](gpointer p) { delete[] static_cast<char*>(p); }, held);
}

// Above this many megabytes a web-view process starts dropping its caches.
constexpr guint kWebMemoryLimitMb = 120;
// The page script's call once the page's bridge object exists.
constexpr std::string_view kReadyCall = "bridge:ready";
// The page's word that a delivery's channel handlers have finished with it (for a terminal, that
// xterm.js has parsed the output), when its deliver call said one would follow.
constexpr std::string_view kTakenCall = "bridge:taken";

gboolean run_boxed(gpointer data) {
  log::contained("a main-loop callback", *static_cast<std::function<void()>*>(data));
  return G_SOURCE_REMOVE;
}

void delete_boxed(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void idle(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_boxed, new std::function<void()>(std::move(fn)), delete_boxed);
}

std::string take_string(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// A text from the page that may hold a secret: the copy handed back, the original overwritten.
std::string take_wiped(gchar* s) {
  std::string out = s ? s : "";
  if (s != nullptr) wipe(s, std::strlen(s));
  g_free(s);
  return out;
}

// Answers one script message with a JSON string, on the main thread, exactly once.
// `open` counts the replies not yet returned to the page.
class ReplyResponder : public Responder {
 public:
  ReplyResponder(WebKitScriptMessageReply* reply, JSCContext* context, std::shared_ptr<std::atomic<std::size_t>> open)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))), open_(open) {
    ++*open_;
  }
  ~ReplyResponder() override {
    if (!done_.exchange(true)) answer_on_main(reply_error("the call was dropped"));
  }
  void resolve(std::string json_text) override {
    if (!done_.exchange(true)) answer_on_main(reply_ok(json_text));
    wipe_text(json_text);
  }
  void reject(std::string text) override {
    if (!done_.exchange(true)) answer_on_main(reply_error(text));
  }

 private:
  void answer_on_main(std::string text) {
    run_on_main([reply = reply_, context = context_, open = open_, text = std::move(text)]() mutable {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      wipe_text(text);
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
      --*open;
    });
  }
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::shared_ptr<std::atomic<std::size_t>> open_;
  std::atomic<bool> done_{false};
};

}  // namespace

void run_on_main(std::function<void()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  idle(std::move(fn));
}

// Delivery calls on their way to the page, and the counts of those the page still works on. Held by
// the calls' callbacks too, so it outlives a shell destroyed with calls pending.
struct Deliveries {
  std::function<void()> flush;  // empty once the shell is gone
  int in_flight = 0;
  std::uint64_t last_id = 0;
  std::map<std::uint64_t, std::unique_ptr<DeliveryQueue::Receipt>> unparsed;
};

struct DesktopShell::Impl {
  DesktopShell* self = nullptr;
  Dispatcher* dispatcher = nullptr;
  GtkApplication* application = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::unique_ptr<GtkFacilities> facilities;
  std::shared_ptr<DeliveryQueue> queue;
  std::shared_ptr<Deliveries> deliveries = std::make_shared<Deliveries>();
  // Given to the page script of the top frame only; calls without it come from another frame.
  std::string key;
  GMainLoop* loop = nullptr;
  bool window_open = false;
  bool shown = false;
  bool exit_ran = false;
  guint signal_sources[2] = {0, 0};
  std::atomic<bool> closing{false};
  // Asked to stop: calls are refused, and the window closes once the open replies are returned.
  bool stopping = false;
  std::chrono::steady_clock::time_point give_up;
  std::shared_ptr<std::atomic<std::size_t>> open_replies = std::make_shared<std::atomic<std::size_t>>(0);
  guint answer_wait = 0;

  void flush();
  void taken(const Json& args);
  void on_call(JSCValue* value, WebKitScriptMessageReply* reply);
  void serve(WebKitURISchemeRequest* request);
};

namespace {

// What a delivery call's callback needs: the state and the call's id.
struct Call {
  std::shared_ptr<Deliveries> state;
  std::uint64_t id;
};

}  // namespace

void DesktopShell::Impl::flush() {
  while (deliveries->in_flight < kDeliveriesInFlight) {
    auto batch = queue->take(kBatchBytes, true);
    if (batch.items.empty()) return;
    if (view == nullptr || closing) continue;  // dropped with the window
    const std::uint64_t id = ++deliveries->last_id;
    ++deliveries->in_flight;
    deliveries->unparsed.emplace(id, std::move(batch.receipt));
    // The batch travels as arguments: the items as a JSON text the page parses (cheaper than a
    // script holding them), and the output's bytes as one text beside it, which the engine decodes
    // natively in one go: the page's JSON parse never sees the bulk. (An address the page fetches
    // costs the web process a message per 8 KiB read and runs at a third of this.)
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "items", string_variant(std::move(batch.items)));
    g_variant_builder_add(&args, "{sv}", "id", g_variant_new_double(static_cast<double>(id)));
    g_variant_builder_add(&args, "{sv}", "body", base64_variant(std::move(batch.body)));
    // The view does not take the arguments' floating reference: held here, freed after the call.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    webkit_web_view_call_async_javascript_function(
        view, "return window.__scBridge.receive(JSON.parse(items), id, body) !== false", -1, arguments, nullptr,
        nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Call> call(static_cast<Call*>(data));
          auto& [state, call_id] = *call;
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          // The channels' counts drop when the page has run the delivery, or later on its word.
          bool taken =
              error != nullptr || (value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value));
          if (value != nullptr) g_object_unref(value);
          if (error != nullptr) g_error_free(error);
          if (taken) state->unparsed.erase(call_id);
          --state->in_flight;
          if (state->flush) log::contained("a delivery", state->flush);
        },
        new Call{deliveries, id});
    g_variant_unref(arguments);
  }
}

void DesktopShell::Impl::taken(const Json& args) {
  auto id = args.find("id");
  if (id == args.end() || !id->is_number_unsigned()) return;
  deliveries->unparsed.erase(id->get<std::uint64_t>());
}

void DesktopShell::Impl::on_call(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto responder = std::make_shared<ReplyResponder>(reply, jsc_value_get_context(value), open_replies);
  if (stopping) {
    responder->reject(std::string(kStoppingText));
    return;
  }
  // Only the embedded pages may call: navigation never leaves app://localhost/, and this holds it.
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr || !std::string_view(uri).starts_with(kOrigin)) {
    responder->reject("calls are accepted from the embedded pages only");
    return;
  }
  if (!jsc_value_is_string(value)) {
    responder->reject("malformed call: not a text");
    return;
  }
  PageCall call;
  std::string text = take_wiped(jsc_value_to_string(value));
  try {
    call = parse_page_call(text);
  } catch (const AppError& e) {
    wipe_text(text);
    responder->reject(e.display());
    return;
  }
  wipe_text(text);
  // Only the top frame's page script holds the key.
  if (call.key.size() != key.size() || sodium_memcmp(call.key.data(), key.data(), key.size()) != 0) {
    responder->reject("calls are accepted from the main frame only");
    return;
  }
  if (call.cmd == kReadyCall) {
    queue->page_ready();
    responder->resolve("null");
    return;
  }
  if (call.cmd == kTakenCall) {
    taken(call.args);
    responder->resolve("null");
    return;
  }
  if (is_plugin_call(call.cmd)) {
    route_plugin(*facilities, call.cmd, call.args, responder);
    return;
  }
  if (dispatcher == nullptr) {
    responder->reject("the back end is not ready");
    return;
  }
  dispatcher->dispatch(Invocation{std::move(call.cmd), std::move(call.args), responder});
}

namespace {

// `bytes` as the answer to `request`, with the page's policy and `mime`.
void respond(WebKitURISchemeRequest* request, std::string bytes, std::string_view mime_type) {
  auto size = static_cast<gint64>(bytes.size());
  auto* held = new std::string(std::move(bytes));
  GBytes* data = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  std::string mime(mime_type);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void not_found(WebKitURISchemeRequest* request, const char* uri) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

void DesktopShell::Impl::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !std::string_view(uri).starts_with(kOrigin)) {
    not_found(request, uri);
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string_view path = raw_path != nullptr ? raw_path : "";
  const EmbeddedAsset* asset = find_asset(path);
  if (asset == nullptr) {
    not_found(request, uri);
    return;
  }
  std::string body;
  try {
    body = decompress(*asset);
  } catch (const AppError& e) {
    log::error(log::kLib, "{}", e.display());
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%s", e.display().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  respond(request, std::move(body), asset->mime);
}

DesktopShell::DesktopShell(ShellOptions options) : impl_(std::make_unique<Impl>()) {
  Impl* d = impl_.get();
  d->self = this;
  d->deliveries->flush = [d] { d->flush(); };
  // Deliveries wait until a page says it is ready for them.
  d->queue = std::make_shared<DeliveryQueue>([d] { idle([d] { d->flush(); }); }, false);
  std::uint8_t key_bytes[32];
  randombytes_buf(key_bytes, sizeof key_bytes);
  d->key = to_hex(key_bytes);

  std::filesystem::create_directories(options.web_data_dir);
  std::filesystem::create_directories(options.web_cache_dir);
  // One local document: the web and network processes give memory back early instead of caching.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMb);
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", options.web_data_dir.c_str(), "base-cache-directory",
                                      options.web_cache_dir.c_str(), nullptr);
  d->context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                               "memory-pressure-settings", pressure, nullptr));
  g_object_unref(data);
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(d->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_spell_checking_enabled(d->context, FALSE);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(d->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  webkit_web_context_register_uri_scheme(
      d->context, "app",
      +[](WebKitURISchemeRequest* request, gpointer data) {
        log::contained("serving a page file", [&] { static_cast<Impl*>(data)->serve(request); });
      },
      d, nullptr);

  d->content = webkit_user_content_manager_new();
  g_signal_connect(d->content, "script-message-with-reply-received::ipc",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     log::contained("a page call", [&] { static_cast<Impl*>(data)->on_call(value, reply); });
                     return TRUE;
                   }),
                   d);
  webkit_user_content_manager_register_script_message_handler_with_reply(d->content, "ipc", nullptr);

  d->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", d->context, "user-content-manager", d->content, nullptr));
  g_object_ref_sink(d->view);
  WebKitSettings* settings = webkit_web_view_get_settings(d->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Composited layers cost the web process more memory than the screens gain from them.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, g_getenv("SPINDLECREST_DEVTOOLS") != nullptr);

  // Navigation stays inside the embedded pages; new windows are never opened.
  g_signal_connect(d->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                     auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                     WebKitURIRequest* req = webkit_navigation_action_get_request(
                         webkit_navigation_policy_decision_get_navigation_action(nav));
                     std::string_view uri = webkit_uri_request_get_uri(req);
                     if (uri.starts_with(kOrigin) || uri == "about:blank") {
                       webkit_policy_decision_use(decision);
                     } else {
                       log::warn(log::kLib, "blocked a navigation away from the embedded pages");
                       webkit_policy_decision_ignore(decision);
                     }
                     return TRUE;
                   }),
                   nullptr);
  // A new document replaces the page: the old page's channels end with it, and deliveries wait
  // for the new page's bridge.
  g_signal_connect(d->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event != WEBKIT_LOAD_STARTED) return;
                     auto* impl = static_cast<Impl*>(data);
                     log::contained("a page load", [&] {
                       impl->queue->page_gone();
                       // The old page's handlers will never say they are done.
                       impl->deliveries->unparsed.clear();
                     });
                   }),
                   d);
  attach_view_input(d->view, [this](std::string_view event, const Json& payload) {
    log::contained("a drag event", [&] { emit(event, payload); });
  });
  g_signal_connect(d->view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);

  d->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(d->window);
  std::string label(kWindowLabel), title(kWindowTitle);
  gtk_widget_set_name(d->window, label.c_str());
  gtk_window_set_role(GTK_WINDOW(d->window), label.c_str());
  gtk_window_set_title(GTK_WINDOW(d->window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(d->window), kWindowWidth, kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = kWindowMinWidth;
  hints.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(d->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_widget_set_size_request(GTK_WIDGET(d->view), kWindowMinWidth, kWindowMinHeight);
  gtk_container_add(GTK_CONTAINER(d->window), GTK_WIDGET(d->view));
  g_signal_connect(d->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     impl->window_open = false;
                     impl->closing = true;
                     if (impl->loop) g_main_loop_quit(impl->loop);
                   }),
                   d);
  d->facilities = std::make_unique<GtkFacilities>(GTK_WINDOW(d->window));
  if (options.application != nullptr) {
    d->application = GTK_APPLICATION(g_object_ref(options.application));
    gtk_window_set_application(GTK_WINDOW(d->window), d->application);
    g_signal_connect(d->application, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                       auto* impl = static_cast<Impl*>(data);
                       log::info(log::kLib, "another start of the program: bringing the window forward");
                       if (impl->window_open) gtk_window_present(GTK_WINDOW(impl->window));
                     }),
                     d);
  }

  // The page script gets the key, and whether the window's GL is drawn by a graphics processor.
  std::string script =
      "(" + std::string(kPageScript) + ")(\"" + d->key + "\", " + (has_render_node() ? "true" : "false") + ");";
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(d->content, user_script);
  webkit_user_script_unref(user_script);

  // From here on SIGINT and SIGTERM close the window once the loop runs, as the user would, after
  // the calls still running have answered (for kAnswerGrace at most).
  auto on_signal = +[](gpointer data) -> gboolean {
    auto* shell = static_cast<DesktopShell*>(data);
    Impl* d = shell->impl_.get();
    if (d->stopping) return G_SOURCE_CONTINUE;
    d->stopping = true;
    d->give_up = std::chrono::steady_clock::now() + kAnswerGrace;
    auto close_when_answered = +[](gpointer data) -> gboolean {
      auto* shell = static_cast<DesktopShell*>(data);
      Impl* d = shell->impl_.get();
      if (*d->open_replies != 0 && std::chrono::steady_clock::now() < d->give_up) return G_SOURCE_CONTINUE;
      d->answer_wait = 0;
      log::contained("a stop signal", [&] { shell->request_exit(); });
      return G_SOURCE_REMOVE;
    };
    d->answer_wait = g_timeout_add(20, close_when_answered, shell);
    return G_SOURCE_CONTINUE;
  };
  d->signal_sources[0] = g_unix_signal_add(SIGINT, on_signal, this);
  d->signal_sources[1] = g_unix_signal_add(SIGTERM, on_signal, this);
}

DesktopShell::~DesktopShell() {
  Impl* d = impl_.get();
  d->closing = true;
  d->deliveries->flush = nullptr;
  d->deliveries->unparsed.clear();
  for (guint id : d->signal_sources) g_source_remove(id);
  if (d->answer_wait != 0) g_source_remove(d->answer_wait);
  if (d->application) {
    g_signal_handlers_disconnect_matched(d->application, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, d);
    g_object_unref(d->application);
  }
  if (d->window) {
    g_signal_handlers_disconnect_matched(d->window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, d);
    if (d->window_open) gtk_widget_destroy(d->window);
    g_object_unref(d->window);
  }
  if (d->view) g_object_unref(d->view);
  if (d->content) g_object_unref(d->content);
  if (d->context) g_object_unref(d->context);
}

void DesktopShell::attach(Dispatcher& dispatcher) { impl_->dispatcher = &dispatcher; }

GtkWidget* DesktopShell::window() const { return impl_->window; }
WebKitWebView* DesktopShell::view() const { return impl_->view; }

void DesktopShell::run(const std::function<void()>& on_exit) {
  Impl* d = impl_.get();
  show();
  d->loop = g_main_loop_new(nullptr, FALSE);
  if (!d->closing) g_main_loop_run(d->loop);
  g_main_loop_unref(d->loop);
  d->loop = nullptr;
  // The exit event: the loop has ended.
  if (!d->exit_ran) {
    d->exit_ran = true;
    on_exit();
  }
}

void DesktopShell::show() {
  Impl* d = impl_.get();
  if (d->shown) return;
  d->shown = true;
  std::string start(kStartUrl);
  webkit_web_view_load_uri(d->view, start.c_str());
  d->window_open = true;
  gtk_widget_show_all(d->window);
}

void DesktopShell::request_exit() {
  Impl* d = impl_.get();
  if (d->window_open) {
    gtk_window_close(GTK_WINDOW(d->window));
  } else if (d->loop) {
    g_main_loop_quit(d->loop);
  }
}

void DesktopShell::emit(std::string_view event, const Json& payload) { impl_->queue->push(event_item(event, payload)); }

std::shared_ptr<Channel> DesktopShell::channel(const Json& arg) {
  return std::make_shared<DeliveryChannel>(channel_id(arg), impl_->queue);
}

void DesktopShell::open_path(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  std::string uri = take_string(g_file_get_uri(file));
  g_object_unref(file);
  launch_default_for_uri(uri);
}

void DesktopShell::open_url(std::string_view url) {
  if (!opener_allows(url)) throw AppError::validation("the opener may not open " + std::string(url));
  launch_default_for_uri(std::string(url));
}

void DesktopShell::post_main(std::function<void()> fn) { idle(std::move(fn)); }

}  // namespace spindlecrest

/*
 * Shows GTK message dialogs and native file choosers without blocking the loop, and hands URIs and
 * files to the desktop. Each dialog method builds its widget, puts the caller's callback in a heap
 * object and returns; the "response" handler later frees that object and passes the answer on.
 * Opening a URI reports failure to the caller by throwing. Revealing an item does so only until
 * its D-Bus call is sent, after which failures are logged.
 */
#include "shell/gtk_facilities.hpp"

#include <gtk/gtk.h>

#include <memory>

#include "core/app_error.hpp"
#include "core/contained.hpp"
#include "core/log.hpp"

namespace spindlecrest {

namespace {

// Carries a callable through a signal's untyped data pointer.
template <class F>
struct Boxed {
  F fn;
};

GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

// Shows a message dialog without blocking the loop; `done` gets the response.
void show_message(GtkWindow* parent, const MessageRequest& r, GtkButtonsType buttons, GtkMessageType type,
                  std::function<void(int)> done) {
  // With a title, the title is the headline and the message the smaller text below; without one,
  // the message itself is the headline. The "%s" formats keep percent signs in either text from
  // being read as conversions.
  const std::string& primary = r.title ? *r.title : r.message;
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             type, buttons, "%s", primary.c_str());
  if (r.title) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", r.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), r.title ? r.title->c_str() : "Spindlecrest");
  // Owned by the response handler below, which deletes it.
  auto* box = new Boxed<std::function<void(int)>>{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                     auto* b = static_cast<Boxed<std::function<void(int)>>*>(data);
                     // Moved out first, because the box that holds the callback is freed before
                     // the callback runs.
                     auto fn = std::move(b->fn);
                     // Disconnected before the delete, so a further response cannot reach the
                     // freed box. The answer is given last, when the dialog is already gone.
                     g_signal_handlers_disconnect_matched(d, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
                     delete b;
                     gtk_widget_destroy(GTK_WIDGET(d));
                     log::contained("message dialog answer", [&] { fn(response); });
                   }),
                   box);
  gtk_widget_show(dialog);
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      // "mp3" becomes "*.mp3", while "*" stays as it is: "*.*" would hide names without a dot.
      std::string pattern = ext == "*" ? "*" : "*." + ext;
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    // The chooser takes over the new filter's floating reference, so there is nothing to release
    // here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Copies a string that GLib allocated and frees the original; null gives an empty string.
std::string take_string(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// Takes over the caller's reference to the chooser and holds it until the response. `done` gets
// null unless the user accepted.
void run_chooser(GtkFileChooserNative* native, std::function<void(Json)> done, bool multiple) {
  struct Ctx {
    std::function<void(Json)> done;
    bool multiple;
  };
  auto* ctx = new Ctx{std::move(done), multiple};
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                     std::unique_ptr<Ctx> c(static_cast<Ctx*>(data));
                     log::contained("file dialog answer", [&] {
                       Json result = nullptr;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
                         // The answer's shape follows the request, not the selection: one file
                         // picked in a multiple dialog is still a list of one.
                         if (c->multiple) {
                           result = Json::array();
                           GSList* files = gtk_file_chooser_get_filenames(chooser);
                           for (GSList* it = files; it; it = it->next)
                             result.push_back(take_string(static_cast<gchar*>(it->data)));
                           // Frees the list nodes only; take_string has already freed each name.
                           g_slist_free(files);
                         } else {
                           result = take_string(gtk_file_chooser_get_filename(chooser));
                         }
                       }
                       auto fn = std::move(c->done);
                       fn(std::move(result));
                     });
                     // Drops the reference from the chooser's creation, after the file names have
                     // been read from it.
                     g_object_unref(d);
                   }),
                   ctx);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

void launch_default_for_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    // The error text is copied before g_clear_error frees it.
    std::string text = error ? error->message : "no handler";
    g_clear_error(&error);
    throw AppError::validation(text);
  }
}

void GtkFacilities::message(const MessageRequest& r, std::function<void()> done) {
  show_message(parent_, r, GTK_BUTTONS_OK, message_type(r.kind), [done = std::move(done)](int) { done(); });
}

void GtkFacilities::ask(const MessageRequest& r, std::function<void(bool)> done) {
  // Any response other than OK, such as closing the dialog, counts as a no.
  show_message(parent_, r, GTK_BUTTONS_OK_CANCEL, GTK_MESSAGE_QUESTION,
               [done = std::move(done)](int response) { done(response == GTK_RESPONSE_OK); });
}

void GtkFacilities::open_dialog(const OpenRequest& r, std::function<void(Json)> done) {
  auto action = r.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = r.title ? r.title->c_str() : (r.directory ? "Choose a folder" : "Open");
  GtkFileChooserNative* native = gtk_file_chooser_native_new(title, parent_, action, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), r.multiple);
  add_filters(GTK_FILE_CHOOSER(native), r.filters);
  run_chooser(native, std::move(done), r.multiple);
}

void GtkFacilities::save_dialog(const SaveRequest& r, std::function<void(Json)> done) {
  const char* title = r.title ? r.title->c_str() : "Save";
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title, parent_, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // "/music/a.txt" opens in /music, if that folder exists, with "a.txt" filled in; a bare "a.txt"
  // sets just the name, and "/music/" just the folder.
  if (r.default_path && !r.default_path->empty()) {
    std::filesystem::path p = *r.default_path;
    if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path())) {
      gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
    }
    if (p.has_filename()) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
  }
  add_filters(chooser, r.filters);
  run_chooser(native, std::move(done), false);
}

void GtkFacilities::open_url(std::string_view url) { launch_default_for_uri(std::string(url)); }

// A missing item or a failed launch without a session bus throws to the caller. With a bus, the
// method returns before the file manager has replied, so the caller's success means only that the
// request was sent.
void GtkFacilities::reveal_item_in_dir(const std::filesystem::path& path) {
  std::error_code ec;
  // With the error code overload, a path that cannot be examined also counts as missing instead of
  // raising a filesystem error.
  if (!std::filesystem::exists(path, ec)) throw AppError::validation("no such file or folder: " + path.string());
  GFile* file = g_file_new_for_path(path.c_str());
  std::string uri = take_string(g_file_get_uri(file));
  g_object_unref(file);
  GFile* parent_file = g_file_new_for_path(path.parent_path().c_str());
  std::string parent_uri = take_string(g_file_get_uri(parent_file));
  g_object_unref(parent_file);

  // The file manager's ShowItems selects the item; without one, the folder is opened.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    launch_default_for_uri(parent_uri);
    return;
  }
  const char* uris[] = {uri.c_str(), nullptr};
  // On the heap because the reply callback runs after this method has returned; the callback's
  // unique_ptr frees it on both outcomes.
  auto* fallback = new std::string(parent_uri);
  // The timeout is 3000 ms. Running into it fails the call like a missing file manager does, and
  // the callback then opens the folder.
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::string> parent(static_cast<std::string*>(data));
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
        if (reply) {
          g_variant_unref(reply);
          return;
        }
        g_clear_error(&err);
        // No caller is left to catch an error at this point, so a failed launch ends as a log
        // line.
        log::contained("revealing an item", [&] {
          try {
            launch_default_for_uri(*parent);
          } catch (const AppError& e) {
            log::warn(log::kLib, "could not reveal the item: {}", log::safe(e.display()));
          }
        });
      },
      fallback);
  // The pending call holds its own reference to the connection, so this one can go now.
  g_object_unref(bus);
}

}  // namespace spindlecrest

/*
 * Reports file drags over the web view to the page as events and adds a paste shortcut.
 * attach_view_input ties one DragState to the view, and the drag handlers share it. Motion and
 * leave track whether the pointer is inside, received data stores the file paths, and the drop
 * sends them. The drag handlers that return a value return FALSE, so the view's own drag handling
 * still runs.
 */
#include "shell/view_input.hpp"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "core/file_name.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace spindlecrest {

namespace {

struct DragState {
  EmitFn emit;
  bool inside = false;
  // The files of one drag, kept with the drag they came with (held, so its address is not reused):
  // a later drag's drop never carries them.
  std::vector<std::string> paths;
  GdkDragContext* paths_drag = nullptr;

  // Replaces whatever an earlier drag left behind; the reference taken here is released by forget.
  void keep(GdkDragContext* drag, std::vector<std::string> list) {
    forget();
    paths_drag = GDK_DRAG_CONTEXT(g_object_ref(drag));
    paths = std::move(list);
  }
  // Gives the paths only to the drag that brought them, and an empty list to any other. The state
  // is cleared either way, so a second take returns nothing.
  std::vector<std::string> take(GdkDragContext* drag) {
    std::vector<std::string> out = drag == paths_drag ? std::move(paths) : std::vector<std::string>{};
    forget();
    return out;
  }
  void forget() {
    if (paths_drag != nullptr) g_object_unref(paths_drag);
    paths_drag = nullptr;
    paths.clear();
  }
  ~DragState() { forget(); }
};

// GTK gives logical coordinates, which are multiplied by the widget's scale: at scale 2, the point
// (100, 50) is sent as (200, 100).
Json drag_event(GtkWidget* widget, std::string_view kind, int x, int y, const std::vector<std::string>& paths) {
  int scale = gtk_widget_get_scale_factor(widget);
  Json list = Json::array();
  for (const auto& p : paths) list.push_back(p);
  return Json{{"kind", kind}, {"x", x * scale}, {"y", y * scale}, {"paths", std::move(list)}};
}

// Only local files: file:// URIs turned into paths; anything else is left out.
std::vector<std::string> local_paths(GtkSelectionData* data) {
  std::vector<std::string> out;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris == nullptr) return out;
  // Entries left out do not count towards the limit, since it is compared with the paths kept so
  // far.
  for (gchar** u = uris; *u != nullptr && out.size() < kMaxDroppedPaths; ++u) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path == nullptr) continue;
    if (is_valid_utf8(path)) {
      out.emplace_back(path);
    } else {
      log::warn(log::kLib, "left out a dropped file: {}: {}", log::safe(path), kNotUtf8FileName);
    }
    g_free(path);
  }
  g_strfreev(uris);
  return out;
}

// The first motion sends "enter" and then "over"; later ones send "over" alone until a leave or a
// drop resets the flag.
gboolean on_motion(GtkWidget* widget, GdkDragContext*, gint x, gint y, guint, gpointer data) {
  auto* s = static_cast<DragState*>(data);
  if (!s->inside) {
    s->inside = true;
    s->emit(kDragDropEvent, drag_event(widget, "enter", x, y, {}));
  }
  s->emit(kDragDropEvent, drag_event(widget, "over", x, y, {}));
  return FALSE;  // the view handles the drag as well
}

void on_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* s = static_cast<DragState*>(data);
  s->inside = false;
  s->emit(kDragDropEvent, drag_event(widget, "leave", 0, 0, {}));
}

// Data in another format leaves the stored paths untouched. This has to run before on_drop for the
// same drag, or the drop event goes out with an empty list.
void on_data(GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* selection, guint, guint, gpointer data) {
  auto* s = static_cast<DragState*>(data);
  gchar* target = gdk_atom_name(gtk_selection_data_get_target(selection));
  bool uri_list = target != nullptr && std::string_view(target) == "text/uri-list";
  g_free(target);
  if (uri_list) s->keep(drag, local_paths(selection));
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* drag, gint x, gint y, guint, gpointer data) {
  auto* s = static_cast<DragState*>(data);
  s->inside = false;
  s->emit(kDragDropEvent, drag_event(widget, "drop", x, y, s->take(drag)));
  return FALSE;
}

// Pastes on Ctrl+Shift+V. The mask drops modifiers such as Caps Lock, and both key values are
// accepted because Shift and Caps Lock change the letter's case. Returning TRUE ends the handling
// of the key there.
gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer) {
  auto mods = event->state & gtk_accelerator_get_default_mod_mask();
  bool v = event->keyval == GDK_KEY_V || event->keyval == GDK_KEY_v;
  if (!v || mods != (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) return FALSE;
  webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(widget), WEBKIT_EDITING_COMMAND_PASTE);
  return TRUE;
}

}  // namespace

void attach_view_input(WebKitWebView* view, EmitFn emit) {
  auto* state = new DragState{std::move(emit)};
  GtkWidget* w = GTK_WIDGET(view);
  // The view owns the state and deletes it when its own data is cleared; the handlers below only
  // borrow the pointer.
  g_object_set_data_full(
      G_OBJECT(view), "sc-drag-state", state, +[](gpointer p) { delete static_cast<DragState*>(p); });
  g_signal_connect(w, "drag-motion", G_CALLBACK(on_motion), state);
  g_signal_connect(w, "drag-leave", G_CALLBACK(on_leave), state);
  g_signal_connect(w, "drag-data-received", G_CALLBACK(on_data), state);
  g_signal_connect(w, "drag-drop", G_CALLBACK(on_drop), state);
  g_signal_connect(w, "key-press-event", G_CALLBACK(on_key), nullptr);
}

}  // namespace spindlecrest

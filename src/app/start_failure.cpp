/*
 * Turns the exception that stopped a start into a reason, a path and advice, and shows them in a
 * modal GTK dialog. The description step makes no GTK calls; the display step builds the dialog,
 * runs a nested main loop until it gets a response, then destroys it.
 */
#include "app/start_failure.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <fmt/format.h>

#include "core/app_error.hpp"
#include "db/database.hpp"
#include "db/health.hpp"
#include "state/paths.hpp"

namespace spindlecrest {

StartFailure describe_start_failure(const std::exception_ptr& error, StartStep step,
                                    const std::filesystem::path& data_folder) {
  const std::string library = (data_folder / db::kDatabaseFile).string();
  std::string detail = "an unknown error";
  try {
    // `error` must not be null, since rethrowing a null pointer is undefined. An OpenRefused
    // returns from its handler whatever `step` says; the other handlers only fill `detail`.
    std::rethrow_exception(error);
  } catch (const db::OpenRefused& e) {
    if (e.refusal() == db::Refusal::NewerBuild) {
      return {fmt::format("This library was last opened by a newer version of {}", kProductName), e.file().string(),
              fmt::format("This version has changed nothing in it. Install the newer version of {} again to go on "
                          "using this library.",
                          kProductName)};
    }
    return {"The library file is damaged", e.file().string(), e.text()};
  } catch (const AppError& e) {
    detail = e.display();
  } catch (const std::exception& e) {
    detail = e.what();
  } catch (...) {
  }
  // With an empty `data_folder` the path shown is empty here, and just the database file name in
  // the Library case below.
  if (step == StartStep::DataFolder) {
    return {fmt::format("{} cannot use its data folder", kProductName), data_folder.string(),
            fmt::format("Make sure the folder and the disk it is on can be written, and that no other {} uses it; "
                        "then start {} again. ({})",
                        kProductName, kProductName, detail)};
  }
  return {"The library file could not be opened", library,
          fmt::format("Make sure the file and its folder can be read and written and that the disk has space; then "
                      "start {} again. ({})",
                      kProductName, detail)};
}

GtkWidget* start_failure_dialog(const StartFailure& failure) {
  // The texts go through "%s", so a percent sign in a path or error is not read as a format
  // directive.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             failure.reason.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s\n\n%s", failure.file.c_str(),
                                           failure.advice.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), fmt::format("{} could not start", kProductName).c_str());
  return dialog;
}

namespace {

// GLib calls this from the main loop, not inside the signal handler, so GTK calls are allowed.
// Continuing keeps the source alive for g_source_remove in show_start_failure.
gboolean close_on_signal(gpointer dialog) {
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void show_start_failure(const StartFailure& failure) {
  GtkWidget* dialog = start_failure_dialog(failure);
  const guint sources[] = {g_unix_signal_add(SIGINT, close_on_signal, dialog),
                           g_unix_signal_add(SIGTERM, close_on_signal, dialog)};
  gtk_dialog_run(GTK_DIALOG(dialog));
  // Both sources hold the dialog pointer, so they go before the dialog is destroyed.
  for (guint s : sources) g_source_remove(s);
  gtk_widget_destroy(dialog);
}

}  // namespace spindlecrest

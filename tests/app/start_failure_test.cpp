// The dialog of a start that failed, under a display of its own: it names what failed, which file
// and what to do, for the refusals of the real open and of the data folder, and closes with its
// button.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/setup.hpp"
#include "app/start_failure.hpp"
#include "db/database.hpp"
#include "support/temp_dir.hpp"

using namespace spindlecrest;
namespace fs = std::filesystem;

namespace {

// Gives back the real exception for describe_start_failure to examine, or null when `fn`
// completes, which the caller must treat as a failed test.
std::exception_ptr thrown(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Everything the dialog's labels say, one after the other.
std::string dialog_text(GtkWidget* dialog) {
  std::string out = gtk_window_get_title(GTK_WINDOW(dialog));
  GList* labels =
      gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))));
  for (GList* l = labels; l != nullptr; l = l->next) {
    // The line break keeps the texts apart, so a search cannot match across two labels.
    if (GTK_IS_LABEL(l->data)) out += std::string("\n") + gtk_label_get_text(GTK_LABEL(l->data));
  }
  // Only the list belongs to the caller; the labels stay with the dialog.
  g_list_free(labels);
  return out;
}

// Goes through SQLite directly, to give a file contents that the program's own open is expected to
// refuse. A failed ASSERT leaves only this helper, not the test that called it.
void write_raw(const fs::path& file, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

}  // namespace

TEST(StartFailure, TheDialogSaysWhatFailedWhereAndWhatToDo) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  sc_test::TempDir root("sc-start-failure");
  const fs::path folder = root / "com.spindlecrest.app";
  // SQLite creates a missing file but not a missing folder.
  fs::create_directories(folder);
  const fs::path library = folder / db::kDatabaseFile;

  // The cases run in this order and share `library`, so each `fail` has to set up the file it
  // needs.
  struct Case {
    const char* name;
    std::function<std::exception_ptr()> fail;
    StartStep step;
    std::vector<std::string> says;
  } cases[] = {
      {"newer build",
       [&] {
         // A schema version of 99 makes the file look like the work of a later build.
         write_raw(library, "PRAGMA journal_mode = WAL; PRAGMA user_version = 99; CREATE TABLE kept (x);");
         return thrown([&] { block_on(db::open_database(library)); });
       },
       StartStep::Library,
       {"This library was last opened by a newer version of Spindlecrest", library.string(),
        "Install the newer version"}},
      {"damaged",
       [&] {
         // Clears away the database of the case before, so that this one starts from a new file.
         fs::remove(library);
         // These bytes lack the header of an SQLite file. The stream is a temporary, so it is
         // flushed and closed before the open below.
         std::ofstream(library, std::ios::binary) << std::string(8192, '\xa5');
         return thrown([&] { block_on(db::open_database(library)); });
       },
       StartStep::Library,
       {"The library file is damaged", library.string(), "spindlecrest-damaged-", "from a backup"}},
      {"data folder",
       [&] {
         std::ofstream(root / "file") << "not a folder";
         ::setenv("XDG_DATA_HOME", (root / "file").c_str(), 1);
         return thrown([] { prepare_data_folder(); });
       },
       StartStep::DataFolder,
       {"Spindlecrest cannot use its data folder", (root / "file").string(), "can be written"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = c.fail();
    // Catches a case that unexpectedly succeeded, before its missing error is described.
    ASSERT_TRUE(error);
    const auto failure =
        describe_start_failure(error, c.step, c.step == StartStep::DataFolder ? root / "file" : folder);
    GtkWidget* dialog = start_failure_dialog(failure);
    const std::string text = dialog_text(dialog);
    EXPECT_NE(text.find("Spindlecrest could not start"), std::string::npos) << text;
    for (const auto& s : c.says) EXPECT_NE(text.find(s), std::string::npos) << s << " not in:\n" << text;
    // GTK holds on to a toplevel window until it is destroyed, and the next test walks through all
    // toplevels.
    gtk_widget_destroy(dialog);
  }
}

// The real dialog comes up and returns once its Close button is pressed.
TEST(StartFailure, ShownUntilClosed) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  struct Seen {
    bool mapped = false;
    int polls = 0;
  } seen;
  // Set up before the dialog, because show_start_failure returns only after the close; the timer
  // fires from the main loop that runs meanwhile.
  g_timeout_add(
      20,
      +[](gpointer p) -> gboolean {
        auto* s = static_cast<Seen*>(p);
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w != nullptr; w = w->next) {
          if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_mapped(GTK_WIDGET(w->data))) continue;
          s->mapped = true;
          // Presses the button itself instead of sending the response, so the button's own
          // connection to the dialog is tested too.
          gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(w->data), GTK_RESPONSE_CLOSE)));
        }
        g_list_free(windows);
        // Gives up after 30 s; the test then fails on `mapped`.
        if (!s->mapped && ++s->polls < 1500) return G_SOURCE_CONTINUE;
        // Answers whatever dialog is open, mapped or not, so the blocked call can return and the
        // test fails instead of hanging.
        if (!s->mapped) {
          GList* left = gtk_window_list_toplevels();
          for (GList* w = left; w != nullptr; w = w->next) {
            if (GTK_IS_DIALOG(w->data)) gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CLOSE);
          }
          g_list_free(left);
        }
        // `seen` lives on the test's stack, so the timer must not outlast the dialog.
        return G_SOURCE_REMOVE;
      },
      &seen);
  show_start_failure({"The library file is damaged", "/somewhere/spindlecrest.db", "Put back a backup."});
  EXPECT_TRUE(seen.mapped);
}

// The libraries' own lines reach the log file under their targets, warnings and above only:
// SQLite's error log and GLib's (GTK's and WebKit's domains).
#include <glib.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "core/log.hpp"
#include "db/sqlite_log.hpp"
#include "shell/library_log.hpp"
#include "state/logging.hpp"
#include "support/temp_dir.hpp"

using namespace spindlecrest;

TEST(LibraryLog, WarningsOfSqliteGtkAndWebkitReachTheLogFile) {
  // Before SQLite's first use in this process, as at the program's start.
  ASSERT_TRUE(db::route_sqlite_log());
  route_glib_log();
  sc_test::TempDir dir("sc-library-log");
  setup_logging(dir.path, false);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  EXPECT_NE(sqlite3_exec(db, "SELEC 1", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  g_log("Gtk", G_LOG_LEVEL_WARNING, "gtk-warning-line");
  g_log("Gtk", G_LOG_LEVEL_MESSAGE, "gtk-message-line");
  g_log("WebKit", G_LOG_LEVEL_CRITICAL, "webkit-critical-line\nforged");
  g_log("WebKit", G_LOG_LEVEL_DEBUG, "webkit-debug-line");
  log::flush();
  const std::string text = dir.read("spindlecrest.log");
  log::configure({});

  EXPECT_NE(text.find("warning sqlite] (1) near \"SELEC\": syntax error"), std::string::npos) << text;
  EXPECT_NE(text.find("warning gtk] Gtk: gtk-warning-line"), std::string::npos) << text;
  EXPECT_EQ(text.find("gtk-message-line"), std::string::npos) << text;
  EXPECT_NE(text.find("error webkit] WebKit: webkit-critical-line\\nforged"), std::string::npos) << text;
  EXPECT_EQ(text.find("webkit-debug-line"), std::string::npos) << text;
}

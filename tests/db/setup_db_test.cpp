/*
 * Runs the application's setup against a temporary data folder and checks what it leaves on disk.
 * One test follows a start, a write and a clean exit; the other starts on a database file full of
 * garbage. Both set XDG_DATA_HOME before calling setup, since the data folder is expected beneath
 * that root.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "app/setup.hpp"
#include "db_fixture.hpp"
#include "state/app_state.hpp"
#include "support/null_shell.hpp"

using namespace spindlecrest;
namespace fs = std::filesystem;

namespace {

mode_t mode_of(const fs::path& p) {
  // The empty braces zero the struct, so a failed stat yields mode 0 besides the failed
  // expectation.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

}  // namespace

TEST(DatabaseAtStart, OpensInTheDataFolderAndLeavesNoLogAfterExit) {
  sc_test::TempDir root("sc-db-start");
  ::setenv("XDG_DATA_HOME", root.path.c_str(), 1);
  sc_test::NullShell shell;
  auto state = setup(shell);
  auto file = state->data_dir / "spindlecrest.db";
  ASSERT_TRUE(state->db);
  EXPECT_EQ(mode_of(state->data_dir), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  block_on(state->db->execute("INSERT INTO app_settings (key, value) VALUES ('k', 'v')"));
  // The write has to reach the log first, otherwise an empty log after on_exit would prove
  // nothing.
  EXPECT_GT(fs::file_size(fs::path(file.string() + "-wal")), 0u);
  on_exit(*state);
  auto wal = fs::path(file.string() + "-wal");
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
  EXPECT_THROW(block_on(state->db->acquire()), AppError);
}

TEST(DatabaseAtStart, AFileThatIsNotADatabaseEndsSetupWithTheLine) {
  sc_test::TempDir root("sc-db-garbage");
  ::setenv("XDG_DATA_HOME", root.path.c_str(), 1);
  auto dir = root / "com.spindlecrest.app";
  fs::create_directories(dir);
  std::ofstream(dir / "spindlecrest.db") << std::string(4096, 'x');
  sc_test::LogCapture logs;
  sc_test::NullShell shell;
  try {
    setup(shell);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Db);
    EXPECT_EQ(logs.texts(log::kLib).back(), "could not open the database in " + dir.string() + ": " + e.display());
  }
}

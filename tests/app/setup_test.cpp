/*
 * Runs the real setup with XDG_DATA_HOME pointed into a temporary folder, and checks the folder it
 * makes, the events that reach the shell and the error when no folder can be made.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/setup.hpp"
#include "core/app_error.hpp"
#include "state/app_state.hpp"
#include "support/null_shell.hpp"
#include "support/temp_dir.hpp"

using namespace spindlecrest;
namespace fs = std::filesystem;

namespace {

// Keeps emitted events in order, so a test can check both their number and their sequence.
class RecordingShell : public sc_test::NullShell {
 public:
  void emit(std::string_view event, const Json& payload) override { events.emplace_back(event, payload); }
  std::vector<std::pair<std::string, Json>> events;
};

}  // namespace

TEST(Setup, FirstRunCreatesTheDataFolderWithParents) {
  sc_test::TempDir root("sc-setup-fresh");
  ::setenv("XDG_DATA_HOME", (root / "a" / "b").c_str(), 1);
  RecordingShell shell;
  auto state = setup(shell);
  EXPECT_EQ(state->data_dir, root / "a" / "b" / "com.spindlecrest.app");
  struct stat st {};
  ASSERT_EQ(::stat(state->data_dir.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must grant access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  state->net.notify_change(true);
  state->net.notify_change(false);
  ASSERT_EQ(shell.events.size(), 2u);
  EXPECT_EQ(shell.events[0].first, "data-changed");
  EXPECT_EQ(shell.events[1].first, "network-changed");
  EXPECT_TRUE(shell.events[0].second.is_null());
  on_exit(*state);
}

TEST(Setup, AFolderThatCannotBeCreatedEndsSetup) {
  sc_test::TempDir root("sc-setup-blocked");
  // A plain file as the parent blocks creation even for root, whom permission bits would not stop.
  std::ofstream(root / "file") << "not a folder";
  ::setenv("XDG_DATA_HOME", (root / "file").c_str(), 1);
  RecordingShell shell;
  try {
    setup(shell);
    FAIL() << "setup succeeded";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Io);
  }
}

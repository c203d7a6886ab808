// Every suite's main: the tests, then an end that skips static destructors and library
// finalizers. The runtime's threads outlive the tests (detached tasks, connection timers) and
// must not race them; the program itself ends the same way. A suite run by hand finds its fixtures
// as CTest's run does: the source and build folders default to the ones it was built from.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  setenv("SC_SOURCE_DIR", SC_SOURCE_ROOT, 0);
  setenv("SC_BINARY_DIR", SC_BINARY_ROOT, 0);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  _exit(result);
}

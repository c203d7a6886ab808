// Every suite's main: the tests, then an end that skips static destructors and library
// finalizers. The runtime's threads outlive the tests (detached tasks, connection timers) and
// must not race them; the program itself ends the same way.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  _exit(result);
}

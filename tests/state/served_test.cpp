// The registry of served connections: every registered judge runs, a dropped one never does, and
// one that fails stops none of the others.
#include <gtest/gtest.h>

#include <stdexcept>

#include "state/served.hpp"

using namespace spindlecrest;

TEST(ServedConnections, JudgesEveryLiveRegistrationDespiteAFailingOne) {
  ServedConnections served;
  std::vector<int> ran;
  auto judge = [&ran](int id) -> ServedConnections::Judge {
    return [&ran, id]() -> Task<void> {
      ran.push_back(id);
      if (id == 2) throw std::runtime_error("poisoned");
      co_return;
    };
  };
  auto one = served.add(judge(1));
  auto two = served.add(judge(2));
  auto three = served.add(judge(3));
  auto dropped = served.add(judge(4));
  dropped.reset();
  block_on(served.judge_all());
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  three.reset();
  ran.clear();
  block_on(served.judge_all());
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

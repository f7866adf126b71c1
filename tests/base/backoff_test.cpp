#include "base/backoff.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tessarune::backoff {
namespace {

using std::chrono::milliseconds;

// Accept's pause under a resource shortage: 5 ms doubling to a second, and from 5 ms again once
// an accept succeeds.
TEST(Backoff, DoublesUpToItsLastAndStartsAgainAfterAReset) {
  Backoff waits(milliseconds(5), milliseconds(1000));
  std::vector<milliseconds::rep> taken;
  for (int i = 0; i < 10; ++i) taken.push_back(waits.failed().count());
  EXPECT_EQ(taken, (std::vector<milliseconds::rep>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  EXPECT_TRUE(waits.due());
  waits.reset();
  EXPECT_FALSE(waits.due());
  EXPECT_EQ(waits.next(), milliseconds(5));
}

TEST(Backoff, IsDueOnlyOnceItsWaitIsOver) {
  Backoff waits(milliseconds(30'000), milliseconds(600'000));
  EXPECT_FALSE(waits.due_by(Backoff::Clock::now()));
  const auto before = Backoff::Clock::now();
  waits.failed();
  EXPECT_FALSE(waits.due_by(before));
  EXPECT_TRUE(waits.due_by(before + milliseconds(30'000) + milliseconds(1000)));
  EXPECT_EQ(waits.next(), milliseconds(60'000));
}

}  // namespace
}  // namespace tessarune::backoff

#include "desktop/locks.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <vector>

namespace velmo {
namespace {

using desktop::locks::OrderedMutex;
using desktop::locks::Ownership;
using desktop::locks::Rank;

TEST(LocksTest, WaitersWithoutAThreadGetTheLockInTheOrderTheyCame) {
  OrderedMutex mutex{Rank::Operation};
  Ownership first = mutex.try_own();
  ASSERT_TRUE(first);
  EXPECT_FALSE(mutex.try_own());
  EXPECT_FALSE(mutex.try_lock());

  std::vector<int> granted;
  // A deque: a waiter joins it while an earlier one is being let go.
  std::deque<Ownership> kept;
  for (int i = 0; i < 3; ++i) {
    mutex.own_async([&granted, &kept, i](Ownership owned) {
      granted.push_back(i);
      kept.push_back(std::move(owned));
    });
  }
  EXPECT_TRUE(granted.empty());
  // Each waiter has the lock until it lets it go; only then is the next one's turn.
  first.reset();
  EXPECT_EQ(granted, (std::vector<int>{0}));
  kept[0].reset();
  EXPECT_EQ(granted, (std::vector<int>{0, 1}));
  kept[1].reset();
  kept[2].reset();
  EXPECT_EQ(granted, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(mutex.try_own());
}

TEST(LocksTest, ALongQueueWhoseWaitersLetGoAtOnceIsServedWithoutNesting) {
  // What a pool that is shutting down does: it drops each task a waiter starts, and the lock
  // with it, on the thread that handed the lock over. Nested, this many would exhaust the stack.
  constexpr std::size_t kWaiters = 200'000;
  OrderedMutex mutex{Rank::Operation};
  Ownership first = mutex.try_own();
  std::size_t granted = 0;
  bool in_order = true;
  for (std::size_t i = 0; i < kWaiters; ++i) {
    mutex.own_async([&granted, &in_order, i](Ownership) {
      if (granted != i) in_order = false;
      ++granted;
    });
  }
  first.reset();
  EXPECT_EQ(granted, kWaiters);
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(mutex.try_own());
}

}  // namespace
}  // namespace velmo

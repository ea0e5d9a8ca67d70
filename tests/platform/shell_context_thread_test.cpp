/*
 * Checks that run_on_context_thread runs the callable on a thread other than the caller's, with a
 * stack of at least 8 MiB, and returns only after it has finished. It also checks that an
 * exception thrown inside ends the whole process with status 101 and a panic message.
 */
#include "platform/shell_context_thread.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace velmo::platform {
namespace {

TEST(ContextThreadTest, RunsOnAThreadOfItsOwnWithTheLargeStackAndWaitsForIt) {
  std::thread::id ran_on;
  std::size_t stack = 0;
  bool finished = false;
  run_on_context_thread([&] {
    ran_on = std::this_thread::get_id();
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    finished = true;
  });
  EXPECT_TRUE(finished);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_GE(stack, std::size_t{8} * 1024 * 1024);
}

TEST(ContextThreadDeathTest, AnExceptionEndsTheProcessWithStatus101) {
  // The threadsafe style re-runs the test binary for the death test rather than forking a process
  // that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_on_context_thread([] { throw std::runtime_error("broken value"); }),
              ::testing::ExitedWithCode(101),
              "creating the generated application context panicked");
}

}  // namespace
}  // namespace velmo::platform

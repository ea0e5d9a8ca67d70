/*
 * Exercises the clocks, the one-shot channel and the two pools of velmo::tasks, together with the
 * debug-only guard on waiting for pool work. ManualClock tests move time by hand and call
 * wait_for_waiters first, so a sleeping thread is known to be registered before time moves. The
 * oneshot tests cover each way a receiver's wait can end. The pool tests check growth up to a cap,
 * queueing at the cap and what shutdown does to running and queued tasks.
 */
#include "core/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace velmo::tasks {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// ManualClock and sleeping

TEST(ManualClockTest, AdvanceWakesASleepAtItsDeadline) {
  ManualClock clock;
  const auto start = clock.now();
  auto sleeper = std::async(std::launch::async, [&] { return sleep_for(clock, 45s); });
  // If the sleep began only after an advance, its 45 s would count from the later time, so the
  // test first waits until the clock reports one waiter.
  ASSERT_TRUE(clock.wait_for_waiters(1));

  // At 44 s the sleeper is 1 s short of its deadline and must still count as waiting.
  clock.advance(44s);
  EXPECT_EQ(clock.waiting(), 1u) << "woke before its deadline";
  clock.advance(1s);
  EXPECT_EQ(sleeper.get(), WaitResult::Elapsed);
  // Time moved by exactly the amounts given, 44 s plus 1 s.
  EXPECT_EQ(clock.now() - start, 45s);
}

TEST(ManualClockTest, StopEndsASleepEarly) {
  ManualClock clock;
  std::stop_source stop;
  auto sleeper =
      std::async(std::launch::async, [&] { return sleep_for(clock, 600s, stop.get_token()); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  stop.request_stop();
  EXPECT_EQ(sleeper.get(), WaitResult::Stopped);
  // A sleep ended by a stop no longer counts as a waiter.
  EXPECT_EQ(clock.waiting(), 0u);
}

TEST(ManualClockTest, ReturnsAtOnceForAPassedDeadlineOrATriggeredStop) {
  ManualClock clock;
  std::stop_source stopped;
  stopped.request_stop();
  // Both sleep_until and wait_until are checked, and a deadline equal to now counts as passed.
  EXPECT_EQ(clock.sleep_until(clock.now() - 1s, {}), WaitResult::Elapsed);
  EXPECT_EQ(clock.wait_until(clock.now(), {}), WaitResult::Elapsed);
  EXPECT_EQ(clock.sleep_until(clock.now() + 1s, stopped.get_token()), WaitResult::Stopped);
  // A stop already triggered wins over a deadline that has passed.
  EXPECT_EQ(clock.wait_until(clock.now() - 1s, stopped.get_token()), WaitResult::Stopped);
}

// A poll loop shaped like the service waits: look, give up at the deadline, else sleep 1 s.
int polls_until_deadline(Clock& clock, Clock::Duration limit) {
  // The deadline is fixed before the first poll, so a 180 s limit with 1 s sleeps polls at 0, 1,
  // …, 180 s, which is 181 polls.
  const auto deadline = clock.now() + limit;
  int polls = 0;
  for (;;) {
    ++polls;
    if (clock.now() >= deadline) return polls;
    sleep_for(clock, 1s);
  }
}

TEST(ManualClockTest, AutoAdvanceRunsAPollLoopThroughAtOnce) {
  ManualClock clock;
  clock.set_auto_advance(AutoAdvance::On);
  const auto start = clock.now();
  // With auto advance each sleep moves time forward by its own length at once, so the loop
  // finishes on this thread alone.
  EXPECT_EQ(polls_until_deadline(clock, 180s), 181);
  EXPECT_EQ(clock.now() - start, 180s);
}

TEST(ManualClockTest, AutoAdvanceLeavesTimeLimitsToOthers) {
  ManualClock clock;
  clock.set_auto_advance(AutoAdvance::On);
  const auto start = clock.now();
  // Unlike sleep_until, wait_until is a time limit: under auto advance it never moves the clock
  // and ends only when other sleeps move time past it.
  auto limited = std::async(std::launch::async, [&] { return clock.wait_until(start + 20s, {}); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(clock.now(), start) << "a time limit moved the clock by itself";

  // Another thread's sleep moves time, and the limit it passes ends.
  EXPECT_EQ(sleep_for(clock, 30s), WaitResult::Elapsed);
  // The 30 s sleep passes the 20 s limit, so the limit ends as Elapsed while the clock stands at
  // 30 s and not at 20 s.
  EXPECT_EQ(limited.get(), WaitResult::Elapsed);
  EXPECT_EQ(clock.now(), start + 30s);
}

TEST(ManualClockTest, AutoAdvanceNeverJumpsToTheEndOfTime) {
  ManualClock clock;
  clock.set_auto_advance(AutoAdvance::On);
  const auto start = clock.now();
  std::stop_source stop;
  auto forever = std::async(std::launch::async, [&] {
    // An endless sleep under auto advance leaves the clock where it was, so only the stop can end
    // it.
    return clock.sleep_until(Clock::TimePoint::max(), stop.get_token());
  });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(clock.now(), start);
  stop.request_stop();
  EXPECT_EQ(forever.get(), WaitResult::Stopped);
}

TEST(ManualClockTest, WallTimeMovesWithSteadyTime) {
  const auto utc_start = std::chrono::sys_days(std::chrono::year(2025) / 3 / 4) + 5h;
  // The first argument sets steady time and the second sets wall time; from then on, advance moves
  // both together.
  ManualClock clock(Clock::TimePoint(100h), utc_start);
  EXPECT_EQ(clock.utc_now(), utc_start);
  clock.advance(90s);
  EXPECT_EQ(clock.utc_now(), utc_start + 90s);

  const auto moved = std::chrono::sys_days(std::chrono::year(2030) / 1 / 1);
  // set_utc_now moves wall time alone, changing the offset between the two clocks; later advances
  // move both from the new point.
  clock.set_utc_now(moved);
  EXPECT_EQ(clock.utc_now(), moved);
  EXPECT_EQ(clock.now(), Clock::TimePoint(100h) + 90s) << "setting wall time moved steady time";
  clock.advance(1s);
  EXPECT_EQ(clock.utc_now(), moved + 1s);
}

TEST(RealClockTest, StopEndsAnEndlessSleep) {
  std::stop_source stop;
  auto sleeper = std::async(std::launch::async, [&] {
    // There is no wait for the sleeper here: whether the stop comes before the sleep or during it,
    // the result must be Stopped.
    return real_clock().sleep_until(Clock::TimePoint::max(), stop.get_token());
  });
  stop.request_stop();
  EXPECT_EQ(sleeper.get(), WaitResult::Stopped);
}

TEST(RealClockTest, PassedDeadlineReturnsElapsed) {
  Clock& clock = real_clock();
  EXPECT_EQ(clock.sleep_until(clock.now() - 1s, {}), WaitResult::Elapsed);
  // A zero-length sleep returns Elapsed at once.
  EXPECT_EQ(sleep_for(clock, 0s), WaitResult::Elapsed);
}

// ---------------------------------------------------------------------------------------------
// One-shot channel

TEST(OneshotTest, DeliversTheValue) {
  // unique_ptr shows that the channel moves a value that cannot be copied.
  auto [sender, receiver] = oneshot<std::unique_ptr<std::string>>();
  EXPECT_FALSE(receiver.ready());
  EXPECT_TRUE(sender.send(std::make_unique<std::string>("code")));
  EXPECT_TRUE(receiver.ready());
  auto got = receiver.recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, "code");
  // The value is taken once; a second send has nowhere to go.
  EXPECT_EQ(receiver.recv().error(), RecvError::Closed);
  EXPECT_FALSE(sender.send(std::make_unique<std::string>("again")));
}

TEST(OneshotTest, DroppedOrReplacedSenderReadsAsClosed) {
  {
    auto [sender, receiver] = oneshot<int>();
    { auto gone = std::move(sender); }
    EXPECT_EQ(receiver.recv().error(), RecvError::Closed);
  }
  {
    // A newer attempt replacing the stored sender ends the older attempt's wait.
    auto [older, older_receiver] = oneshot<int>();
    auto [newer, newer_receiver] = oneshot<int>();
    Sender<int> pending = std::move(older);
    // Move assignment drops the channel that pending held, which closes the older receiver.
    pending = std::move(newer);
    EXPECT_EQ(older_receiver.recv().error(), RecvError::Closed);
    EXPECT_TRUE(pending.send(7));
    EXPECT_EQ(newer_receiver.recv().value(), 7);
  }
  {
    // A default-constructed Receiver has no channel and reads as closed at once.
    Receiver<int> unconnected;
    EXPECT_EQ(unconnected.recv().error(), RecvError::Closed);
  }
}

TEST(OneshotTest, SendReportsAReceiverThatHasGone) {
  auto [sender, receiver] = oneshot<int>();
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(1));
  // A default-constructed Sender has no channel, so send fails.
  EXPECT_FALSE(Sender<int>().send(1));
}

TEST(OneshotTest, WaitingReceiverWakesOnEachEvent) {
  enum class Event { Send, DropSender, Stop, Deadline };
  struct Case {
    std::string_view name;
    Event event;
    std::expected<int, RecvError> expected;
  };
  const Case cases[] = {
      {"value sent", Event::Send, 42},
      {"sender dropped", Event::DropSender, std::unexpected(RecvError::Closed)},
      {"stopped", Event::Stop, std::unexpected(RecvError::Stopped)},
      {"deadline passed", Event::Deadline, std::unexpected(RecvError::TimedOut)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    auto [sender, receiver] = oneshot<int>();
    std::stop_source stop;
    // The wait runs on its own thread, so the test thread can cause each event once
    // wait_for_waiters shows the receiver is blocked on the manual clock.
    auto waiting = std::async(std::launch::async, [&, &rx = receiver] {
      return rx.recv_for(clock, 600s, stop.get_token());
    });
    ASSERT_TRUE(clock.wait_for_waiters(1));
    switch (c.event) {
      case Event::Send:
        EXPECT_TRUE(sender.send(42));
        break;
      case Event::DropSender: {
        auto gone = std::move(sender);
        break;
      }
      case Event::Stop:
        stop.request_stop();
        break;
      case Event::Deadline:
        // 599 s leaves the 600 s limit unreached, which the remaining waiter shows; the last
        // second ends the wait as TimedOut.
        clock.advance(599s);
        EXPECT_EQ(clock.waiting(), 1u);
        clock.advance(1s);
        break;
    }
    EXPECT_EQ(waiting.get(), c.expected);
  }
}

TEST(OneshotTest, ValueAlreadyThereWinsOverAnExpiredDeadlineOrStop) {
  ManualClock clock;
  auto [sender, receiver] = oneshot<int>();
  EXPECT_TRUE(sender.send(5));
  std::stop_source stop;
  stop.request_stop();
  // The deadline has passed and the stop is already triggered, yet the value comes back, so a
  // ready value is checked before either of them.
  EXPECT_EQ(receiver.recv_until(clock, clock.now() - 1s, stop.get_token()).value(), 5);
}

TEST(OneshotTest, CarriesABareSignal) {
  // A void channel carries no payload: send takes no argument, and a successful recv holds nothing
  // beyond success.
  auto [sender, receiver] = oneshot<void>();
  EXPECT_TRUE(sender.send());
  EXPECT_TRUE(receiver.recv().has_value());
}

// ---------------------------------------------------------------------------------------------
// Pools

TEST(TaskPoolTest, RunsClosuresAndReturnsTheirResults) {
  auto pool = VELMO_MUST(TaskPool::create(2));
  auto sum = pool->submit([] { return 2 + 3; });
  auto text = pool->submit([owned = std::make_unique<std::string>("moved")] { return *owned; });
  std::atomic<bool> ran{false};
  auto done = pool->submit([&] { ran = true; });
  // The task's own Result arrives inside the received value, so recv succeeds and the error can be
  // read from what it holds, apart from any channel error.
  auto failing = pool->submit([]() -> Result<int> { return AppError::io("broken"); });

  EXPECT_EQ(sum.recv().value(), 5);
  EXPECT_EQ(text.recv().value(), "moved");
  EXPECT_TRUE(done.recv().has_value());
  EXPECT_TRUE(ran);
  auto result = failing.recv();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->error(), AppError::io("broken"));
}

TEST(TaskPoolTest, ShutdownStopsRunningTasksAndClosesQueuedOnes) {
  auto pool = VELMO_MUST(TaskPool::create(1));
  // The latch makes sure endless is running before queued is submitted, so with one worker the
  // queued task can only be waiting in the queue.
  std::latch started(1);
  // A task for the life of the pool: it sleeps until its stop token is triggered.
  auto endless = pool->submit([&](std::stop_token stop) {
    started.count_down();
    return real_clock().sleep_until(Clock::TimePoint::max(), std::move(stop));
  });
  started.wait();
  std::atomic<bool> queued_ran{false};
  auto queued = pool->submit([&] { queued_ran = true; });

  // Destroying the pool triggers the stop token of the running task and drops queued tasks without
  // running them, which closes their handles.
  pool.reset();
  EXPECT_EQ(endless.recv().value(), WaitResult::Stopped);
  EXPECT_EQ(queued.recv().error(), RecvError::Closed);
  EXPECT_FALSE(queued_ran);
}

TEST(TaskPoolTest, WaitForATaskEndsAtTheDeadline) {
  // Before the pool: its tasks may still reach these until the pool has joined its threads.
  std::stop_source release;
  auto pool = VELMO_MUST(TaskPool::create(1));
  ManualClock clock;
  auto slow = pool->submit(
      [&] { return real_clock().sleep_until(Clock::TimePoint::max(), release.get_token()); });
  auto waited = std::async(std::launch::async,
                           [&, &handle = slow] { return handle.recv_for(clock, 5s).error(); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(5s);
  EXPECT_EQ(waited.get(), RecvError::TimedOut);
  // The slow task sleeps on release and not on a pool stop token, so it must be released before
  // the pool is destroyed and joins its thread.
  release.request_stop();
}

TEST(TaskPoolTest, GrowsWhileEveryWorkerWaitsUpToItsCap) {
  // Before the pool: its tasks may still reach these until the pool has joined its threads.
  std::stop_source release;
  std::latch all_started(3);
  // Starts with one thread and may grow to three.
  auto pool = VELMO_MUST(TaskPool::create(1, 3));
  EXPECT_EQ(pool->thread_count(), 1u);
  // Each task waits for one it submits itself: with a worker of its own for each, all three end.
  std::function<int(int)> nest = [&](int depth) -> int {
    if (depth == 0) return 0;
    auto inner = pool->submit([&, depth] { return nest(depth - 1); });
    return inner.recv().value() + 1;
  };
  auto outer = pool->submit([&] { return nest(2); });
  EXPECT_EQ(outer.recv().value(), 2);
  EXPECT_EQ(pool->thread_count(), 3u);

  // At the cap, a task queues behind the busy workers.
  std::vector<TaskHandle<WaitResult>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(pool->submit([&] {
      all_started.count_down();
      return real_clock().sleep_until(Clock::TimePoint::max(), release.get_token());
    }));
  }
  // With all three workers asleep the pool is at its cap, so the next task must stay in the queue.
  all_started.wait();
  auto queued = pool->submit([] { return 4; });
  EXPECT_EQ(pool->thread_count(), 3u);
  EXPECT_EQ(pool->queued(), 1u);
  release.request_stop();
  EXPECT_EQ(queued.recv().value(), 4);
}

TEST(BlockingPoolTest, GrowsForBlockingWorkUpToItsCap) {
  // Before the pool: its tasks may still reach these until the pool has joined its threads.
  std::latch all_started(3);
  std::stop_source release;
  // A BlockingPool starts with no threads and adds one for each job up to its cap of 3.
  auto pool = VELMO_MUST(BlockingPool::create(3));
  EXPECT_EQ(pool->thread_count(), 0u);
  auto block = [&] {
    all_started.count_down();
    return real_clock().sleep_until(Clock::TimePoint::max(), release.get_token());
  };
  auto first = pool->submit(block);
  auto second = pool->submit(block);
  auto third = pool->submit(block);
  // Each blocked job got a thread of its own; none waits behind another.
  all_started.wait();
  EXPECT_EQ(pool->thread_count(), 3u);

  // At the cap, more work queues until a thread is free.
  auto fourth = pool->submit([] { return 4; });
  EXPECT_EQ(pool->thread_count(), 3u);
  EXPECT_FALSE(fourth.ready());
  // Releasing frees the three threads, and the fourth job then runs on one of them.
  release.request_stop();
  EXPECT_EQ(fourth.recv().value(), 4);
  EXPECT_EQ(first.recv().value(), WaitResult::Stopped);
  EXPECT_EQ(second.recv().value(), WaitResult::Stopped);
  EXPECT_EQ(third.recv().value(), WaitResult::Stopped);
}

// ---------------------------------------------------------------------------------------------
// The pool rule

TEST(PoolRuleTest, ADebugBuildEndsAHolderThatWaitsForATaskPoolTask) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is built into debug builds only";
#else
  // The flag is thread_local, so the predicate reads only the calling thread's state, and pool
  // workers see their own false value.
  static thread_local bool t_holding = false;
  const auto holding = [] { return t_holding; };
  // The threadsafe style re-runs the test binary for each death test, which gtest advises when
  // other threads exist, as these pools' threads do.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The unary plus turns the captureless lambda into a plain function pointer; while it returns
  // true on a thread, that thread's waits for TaskPool tasks end the process in debug builds.
  forbid_task_waits_while(+holding);
  auto tasks = VELMO_MUST(TaskPool::create(1));
  auto blocking = VELMO_MUST(BlockingPool::create(1));
  // Whoever holds nothing may wait for a task; a holder may wait for the blocking pool.
  EXPECT_EQ(tasks->submit([] { return 1; }).recv().value(), 1);
  t_holding = true;
  // Waiting for the blocking pool stays allowed while holding.
  EXPECT_EQ(blocking->submit([] { return 2; }).recv().value(), 2);
  ManualClock clock;
  // The message names the file and line of the wait, and the check covers recv_for as well as
  // recv.
  EXPECT_DEATH(static_cast<void>(tasks->submit([] { return 3; }).recv()),
               "tasks_test.cpp:[0-9]+: waits for a task-pool task while holding");
  EXPECT_DEATH(static_cast<void>(tasks->submit([] { return 4; }).recv_for(clock, 1s)),
               "waits for a task-pool task while holding");
  t_holding = false;
  // Clearing both the flag and the predicate keeps later tests in this process from tripping the
  // check.
  forbid_task_waits_while(nullptr);
#endif
}

}  // namespace
}  // namespace velmo::tasks

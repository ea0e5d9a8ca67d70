#pragma once

// Threads, waits and time for the whole application.
//
// Every wait, poll and time limit goes through a `Clock` passed in by the caller, so that tests
// can replace time: with a `ManualClock`, a 600 s time limit ends when the test advances the
// clock by 600 s, and a loop that sleeps 1 s between polls for up to 180 s runs through in an
// instant when the clock advances by itself on every sleep.
//
// The clock distinguishes two kinds of wait:
// - a sleep (`sleep_until`): the caller has nothing to do until the deadline; a manual clock in
//   auto-advance mode jumps to the deadline at once;
// - a time limit on something that happens elsewhere (`wait_until`, with the stop token as the
//   "it happened" signal): time never jumps for it, since the other side may still answer; only
//   `ManualClock::advance` or another thread's sleep moves the clock past its deadline.
//
// Work runs on two pools: a `TaskPool` for tasks, and a `BlockingPool` that grows up to a cap for
// work that blocks its thread, so that blocking work never takes a task's worker. The
// application's task pool grows with demand too: some of its tasks wait for a lock with their
// thread (a task queued behind N such waiters would otherwise never run). A task hands its result
// back through a one-shot channel; a dropped sender (a task that never ran) reads as closed.
//
// The pool rule: a thread that holds something the task pool's workers may be waiting for (the
// application's locks) never waits for a task of the task pool, since once every worker waits,
// that task never runs. Debug builds check it (`forbid_task_waits_while`).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"

namespace velmo::tasks {

// How a wait ended.
enum class WaitResult {
  Elapsed,  // the deadline was reached
  Stopped,  // the stop token was triggered first (also when it was triggered before the call)
};

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  using UtcTimePoint = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time: deadlines and intervals.
  virtual TimePoint now() const = 0;
  // Wall time: file stamps, backup names, RFC 3339 texts. Never used for deadlines.
  virtual UtcTimePoint utc_now() const = 0;

  // Sleeps until `deadline`, returning early when `stop` is triggered. A deadline that has
  // passed returns Elapsed at once unless `stop` was already triggered.
  virtual WaitResult sleep_until(TimePoint deadline, std::stop_token stop) = 0;

  // Waits as a time limit on something that signals through `stop`. Ends like `sleep_until`,
  // but a manual clock never jumps forward for it. `TimePoint::max()` waits for `stop` alone.
  virtual WaitResult wait_until(TimePoint deadline, std::stop_token stop) = 0;
};

// The system's clocks; safe to use from any thread.
Clock& real_clock();

// `clock.sleep_until(clock.now() + duration, stop)`.
WaitResult sleep_for(Clock& clock, Clock::Duration duration, std::stop_token stop = {});

// Whether a `ManualClock`'s sleeps move time forward by themselves.
enum class AutoAdvance { Off, On };

// A clock that moves only when told: `advance` wakes every wait whose deadline it passes. In
// auto-advance mode every sleep also moves the clock to its own deadline and returns at once,
// waking the waits it passes; time limits (`wait_until`) still wait for someone to move time.
// UTC time moves together with steady time. Thread-safe.
class ManualClock final : public Clock {
 public:
  // Starts at a fixed steady time (not the epoch, so that "now minus an interval" stays
  // meaningful) and at 2025-01-01T00:00:00Z.
  ManualClock();
  ManualClock(TimePoint start, UtcTimePoint utc_start);

  TimePoint now() const override;
  UtcTimePoint utc_now() const override;
  WaitResult sleep_until(TimePoint deadline, std::stop_token stop) override;
  WaitResult wait_until(TimePoint deadline, std::stop_token stop) override;

  // Moves time forward (a negative amount does nothing) and wakes the waits it passes.
  void advance(Duration amount);
  void set_auto_advance(AutoAdvance mode);
  // Moves wall time to `utc` without moving steady time.
  void set_utc_now(UtcTimePoint utc);

  // How many threads are blocked in a sleep or wait on this clock right now.
  std::size_t waiting() const;
  // Blocks the calling thread until at least `count` threads wait on this clock, so a test can
  // advance time after the code under test has taken its deadline. `real_limit` only guards
  // against a hung test: false when it passes first.
  bool wait_for_waiters(std::size_t count,
                        std::chrono::milliseconds real_limit = std::chrono::seconds(30));

 private:
  WaitResult block_until(std::unique_lock<std::mutex>& lock, TimePoint deadline,
                         const std::stop_token& stop);

  mutable std::mutex m_mutex;
  std::condition_variable_any m_changed;
  TimePoint m_now;
  UtcTimePoint m_utc_at_start;
  TimePoint m_start;
  std::size_t m_waiting = 0;
  AutoAdvance m_auto = AutoAdvance::Off;
};

// ---------------------------------------------------------------------------------------------
// One-shot channel

// Why a receive gave no value.
enum class RecvError {
  Closed,    // the sender was dropped without sending (or the value was already taken)
  TimedOut,  // the deadline passed first
  Stopped,   // the stop token was triggered first
};

namespace detail {

// The part of a channel's shared state that does not depend on the value type.
class OneshotCore {
 public:
  // Returns once a value was sent, the sender was dropped, `stop` was triggered or `deadline`
  // passed on `clock`. The caller then inspects the state under `m_mutex`.
  void wait(Clock& clock, Clock::TimePoint deadline, const std::stop_token& stop);
  // Wakes a receiver blocked in `wait`; called with `m_mutex` held.
  void wake_locked();

  std::mutex m_mutex;
  bool m_sent = false;
  bool m_taken = false;
  bool m_sender_alive = true;
  bool m_receiver_alive = true;
  bool m_from_task_pool = false;

 private:
  std::stop_source* m_wake = nullptr;  // the blocked receiver's, while it waits
};

template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
class OneshotState : public OneshotCore {
 public:
  std::optional<Stored<T>> m_value;
};

}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace detail {
// A connected pair; `from_task_pool` marks the receiver as a task-pool task's handle.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_oneshot(bool from_task_pool);
// Ends the process when the calling thread may not wait for a task of the task pool.
void check_task_wait(const std::source_location& where);
}  // namespace detail

// The sending end. Dropping it unsent closes the channel. Move-only.
template <typename T>
class Sender {
 public:
  Sender() = default;  // not connected: sends fail
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      m_state = std::move(other.m_state);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { release(); }

  // Delivers the value. True when the receiver still existed to take it; false when it had
  // gone, when this sender already sent, or when it is not connected (the value is dropped).
  template <typename... Args>
  [[nodiscard]] bool send(Args&&... args) {
    if (!m_state) return false;
    std::lock_guard lock(m_state->m_mutex);
    if (!m_state->m_receiver_alive || m_state->m_sent) return false;
    m_state->m_value.emplace(std::forward<Args>(args)...);
    m_state->m_sent = true;
    m_state->wake_locked();
    return true;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> detail::make_oneshot(bool from_task_pool);

  explicit Sender(std::shared_ptr<detail::OneshotState<T>> state) : m_state(std::move(state)) {}

  void release() {
    if (!m_state) return;
    {
      std::lock_guard lock(m_state->m_mutex);
      m_state->m_sender_alive = false;
      m_state->wake_locked();
    }
    m_state.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> m_state;
};

// The receiving end. One thread receives at a time; a value can be taken once. Move-only.
template <typename T>
class Receiver {
 public:
  using Received = std::expected<T, RecvError>;

  Receiver() = default;  // not connected: reads as closed
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      m_state = std::move(other.m_state);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Waits until the value comes, the channel closes or `stop` is triggered. `where` names the
  // waiting code when a debug build finds it breaking the pool rule.
  [[nodiscard]] Received recv(std::stop_token stop = {},
                              std::source_location where = std::source_location::current()) {
    return recv_until(real_clock(), Clock::TimePoint::max(), std::move(stop), where);
  }

  // As `recv`, but gives TimedOut once `deadline` passes on `clock`. A value or a closed
  // channel already there wins over an expired deadline or a triggered stop.
  [[nodiscard]] Received recv_until(
      Clock& clock, Clock::TimePoint deadline, std::stop_token stop = {},
      [[maybe_unused]] std::source_location where = std::source_location::current()) {
    if (!m_state) return std::unexpected(RecvError::Closed);
#ifndef NDEBUG
    // Checked before the wait, so a handle that happens to be ready still counts.
    if (m_state->m_from_task_pool) detail::check_task_wait(where);
#endif
    m_state->wait(clock, deadline, stop);
    std::lock_guard lock(m_state->m_mutex);
    if (m_state->m_value) return take_locked();
    if (!m_state->m_sender_alive || m_state->m_taken) return std::unexpected(RecvError::Closed);
    if (stop.stop_requested()) return std::unexpected(RecvError::Stopped);
    return std::unexpected(RecvError::TimedOut);
  }

  [[nodiscard]] Received recv_for(Clock& clock, Clock::Duration timeout, std::stop_token stop = {},
                                  std::source_location where = std::source_location::current()) {
    return recv_until(clock, clock.now() + timeout, std::move(stop), where);
  }

  // Whether a receive would return at once with a value or Closed.
  bool ready() const {
    if (!m_state) return true;
    std::lock_guard lock(m_state->m_mutex);
    return m_state->m_value.has_value() || !m_state->m_sender_alive || m_state->m_taken;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> detail::make_oneshot(bool from_task_pool);

  explicit Receiver(std::shared_ptr<detail::OneshotState<T>> state) : m_state(std::move(state)) {}

  Received take_locked() {
    m_state->m_taken = true;
    auto value = std::move(m_state->m_value);
    m_state->m_value.reset();
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return Received(std::in_place, std::move(*value));
    }
  }

  void release() {
    if (!m_state) return;
    {
      std::lock_guard lock(m_state->m_mutex);
      m_state->m_receiver_alive = false;
    }
    m_state.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> m_state;
};

namespace detail {

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_oneshot(bool from_task_pool) {
  auto state = std::make_shared<OneshotState<T>>();
  state->m_from_task_pool = from_task_pool;
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace detail

// A connected sender/receiver pair for one value of type T (`void` for a bare signal).
template <typename T>
std::pair<Sender<T>, Receiver<T>> oneshot() {
  return detail::make_oneshot<T>(false);
}

// Names the test of the pool rule: `holds` answers whether the calling thread holds something
// the task pool's workers may be waiting for. From then on a debug build ends the process,
// naming the place, when such a thread waits on a task-pool task's handle (whether or not the
// task has ended). Handles of the blocking pool may always be waited on: that is how such a
// thread gets help. Set once by the layer that owns the locks.
using HoldsLocks = bool (*)();
void forbid_task_waits_while(HoldsLocks holds);

// ---------------------------------------------------------------------------------------------
// Pools

// The result of a submitted closure; Closed when the closure never ran (the pool was shutting
// down or could not start a thread for it).
template <typename T>
using TaskHandle = Receiver<T>;

namespace detail {

using Job = std::move_only_function<void(std::stop_token)>;

// Threads taking jobs from one queue: `initial` start at once, more are added while jobs wait
// and no thread is idle, up to `max`. Shutting down (destruction does it too) triggers the
// pool's stop token, drops the jobs not yet started and joins every thread; it must not run on
// one of the pool's threads. Jobs posted from then on are dropped at once.
class WorkerPool {
 public:
  static Result<std::unique_ptr<WorkerPool>> create(std::size_t initial, std::size_t max);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // False when the job was dropped without running.
  bool post(Job job);
  void request_stop() { m_stop.request_stop(); }
  void shutdown();
  std::size_t thread_count() const;
  // Jobs posted and not yet taken by a thread.
  std::size_t queued() const;

 private:
  explicit WorkerPool(std::size_t max) : m_max(max) {}
  void work();

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Job> m_queue;
  std::vector<std::thread> m_threads;
  std::size_t m_idle = 0;
  std::size_t m_max;
  bool m_closing = false;
  std::stop_source m_stop;
};

template <typename F>
using TaskResult =
    std::remove_cvref_t<typename std::conditional_t<std::is_invocable_v<F&, std::stop_token>,
                                                    std::invoke_result<F&, std::stop_token>,
                                                    std::invoke_result<F&>>::type>;

template <typename F>
TaskHandle<TaskResult<std::decay_t<F>>> submit_to(WorkerPool& pool, bool task_pool, F&& fn) {
  using Fn = std::decay_t<F>;
  using R = TaskResult<Fn>;
  auto channel = make_oneshot<R>(task_pool);
  pool.post([sender = std::move(channel.first),
             task = Fn(std::forward<F>(fn))](std::stop_token stop) mutable {
    // A receiver that went away no longer wants the result, so a failed send is fine.
    if constexpr (std::is_invocable_v<Fn&, std::stop_token>) {
      if constexpr (std::is_void_v<R>) {
        task(std::move(stop));
        static_cast<void>(sender.send());
      } else {
        static_cast<void>(sender.send(task(std::move(stop))));
      }
    } else {
      if constexpr (std::is_void_v<R>) {
        task();
        static_cast<void>(sender.send());
      } else {
        static_cast<void>(sender.send(task()));
      }
    }
  });
  return std::move(channel.second);
}

}  // namespace detail

// Workers for tasks. A closure takes no argument or a `std::stop_token`, which is triggered
// when the pool stops; closures that run for long must watch it. Closures must not throw.
class TaskPool {
 public:
  // A fixed number of workers: size it so that long-running tasks never occupy every worker.
  static Result<std::unique_ptr<TaskPool>> create(std::size_t workers);
  // `initial` workers at once, and one more whenever a task waits and no worker is idle, up to
  // `max`: for tasks that may block their thread while they wait for each other.
  static Result<std::unique_ptr<TaskPool>> create(std::size_t initial, std::size_t max);

  // Its handle falls under the pool rule.
  template <typename F>
  TaskHandle<detail::TaskResult<std::decay_t<F>>> submit(F&& fn) {
    return detail::submit_to(*m_pool, /*task_pool=*/true, std::forward<F>(fn));
  }
  // Triggers the stop token of every task; the destructor does this too, then joins.
  void request_stop() { m_pool->request_stop(); }
  // What the destructor does, with the pool still in place: tasks that end meanwhile may
  // submit more, which are dropped (their handles read as closed).
  void shutdown() { m_pool->shutdown(); }
  std::size_t thread_count() const { return m_pool->thread_count(); }
  std::size_t queued() const { return m_pool->queued(); }

 private:
  explicit TaskPool(std::unique_ptr<detail::WorkerPool> pool) : m_pool(std::move(pool)) {}
  std::unique_ptr<detail::WorkerPool> m_pool;
};

// Threads for work that blocks (child processes, file work, lookups): a thread is added
// whenever work waits and no thread is idle, up to `max_threads`; beyond that, work queues.
// Threads stay for the life of the pool. Same closure rules as `TaskPool`.
class BlockingPool {
 public:
  static Result<std::unique_ptr<BlockingPool>> create(std::size_t max_threads);

  template <typename F>
  TaskHandle<detail::TaskResult<std::decay_t<F>>> submit(F&& fn) {
    return detail::submit_to(*m_pool, /*task_pool=*/false, std::forward<F>(fn));
  }
  void request_stop() { m_pool->request_stop(); }
  void shutdown() { m_pool->shutdown(); }
  std::size_t thread_count() const { return m_pool->thread_count(); }

 private:
  explicit BlockingPool(std::unique_ptr<detail::WorkerPool> pool) : m_pool(std::move(pool)) {}
  std::unique_ptr<detail::WorkerPool> m_pool;
};

}  // namespace velmo::tasks

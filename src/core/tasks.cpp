#include "core/tasks.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace velmo::tasks {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  UtcTimePoint utc_now() const override { return std::chrono::system_clock::now(); }

  WaitResult sleep_until(TimePoint deadline, std::stop_token stop) override {
    return wait_until(deadline, std::move(stop));
  }

  WaitResult wait_until(TimePoint deadline, std::stop_token stop) override {
    // Each wait has its own condition variable: only the stop token ever notifies it.
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    auto never = [] { return false; };
    if (deadline == TimePoint::max()) {
      // Converting the largest time point for the system call could overflow.
      woken.wait(lock, stop, never);
      return WaitResult::Stopped;
    }
    for (;;) {
      if (stop.stop_requested()) return WaitResult::Stopped;
      if (now() >= deadline) return WaitResult::Elapsed;
      woken.wait_until(lock, stop, deadline, never);
    }
  }
};

}  // namespace

Clock& real_clock() {
  // Never destroyed: threads may still wait on it while static objects are torn down.
  static RealClock* const clock = new RealClock();
  return *clock;
}

namespace {
std::atomic<HoldsLocks> g_holds_locks{nullptr};
}  // namespace

void forbid_task_waits_while(HoldsLocks holds) {
  g_holds_locks.store(holds, std::memory_order_release);
}

void detail::check_task_wait(const std::source_location& where) {
  const HoldsLocks holds = g_holds_locks.load(std::memory_order_acquire);
  if (holds == nullptr || !holds()) return;
  std::fprintf(stderr,
               "%s:%u: waits for a task-pool task while holding a lock the task pool's workers "
               "may be waiting for\n",
               where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
}

WaitResult sleep_for(Clock& clock, Clock::Duration duration, std::stop_token stop) {
  return clock.sleep_until(clock.now() + duration, std::move(stop));
}

// ---------------------------------------------------------------------------------------------
// ManualClock

ManualClock::ManualClock()
    : ManualClock(TimePoint(std::chrono::hours(24 * 365)),
                  std::chrono::sys_days(std::chrono::year(2025) / 1 / 1)) {}

ManualClock::ManualClock(TimePoint start, UtcTimePoint utc_start)
    : m_now(start), m_utc_at_start(utc_start), m_start(start) {}

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lock(m_mutex);
  return m_now;
}

Clock::UtcTimePoint ManualClock::utc_now() const {
  std::lock_guard lock(m_mutex);
  return m_utc_at_start + std::chrono::duration_cast<UtcTimePoint::duration>(m_now - m_start);
}

WaitResult ManualClock::sleep_until(TimePoint deadline, std::stop_token stop) {
  std::unique_lock lock(m_mutex);
  if (stop.stop_requested()) return WaitResult::Stopped;
  // A sleep "until forever" only ends by its stop token, even in auto-advance mode.
  if (m_auto == AutoAdvance::On && deadline != TimePoint::max()) {
    if (deadline > m_now) {
      m_now = deadline;
      m_changed.notify_all();
    }
    return WaitResult::Elapsed;
  }
  return block_until(lock, deadline, stop);
}

WaitResult ManualClock::wait_until(TimePoint deadline, std::stop_token stop) {
  std::unique_lock lock(m_mutex);
  return block_until(lock, deadline, stop);
}

WaitResult ManualClock::block_until(std::unique_lock<std::mutex>& lock, TimePoint deadline,
                                    const std::stop_token& stop) {
  if (stop.stop_requested()) return WaitResult::Stopped;
  if (m_now >= deadline) return WaitResult::Elapsed;
  ++m_waiting;
  m_changed.notify_all();  // for wait_for_waiters
  const bool reached = m_changed.wait(lock, stop, [&] { return m_now >= deadline; });
  --m_waiting;
  return reached ? WaitResult::Elapsed : WaitResult::Stopped;
}

void ManualClock::advance(Duration amount) {
  if (amount <= Duration::zero()) return;
  std::lock_guard lock(m_mutex);
  m_now += amount;
  m_changed.notify_all();
}

void ManualClock::set_auto_advance(AutoAdvance mode) {
  std::lock_guard lock(m_mutex);
  m_auto = mode;
}

void ManualClock::set_utc_now(UtcTimePoint utc) {
  std::lock_guard lock(m_mutex);
  m_utc_at_start = utc - std::chrono::duration_cast<UtcTimePoint::duration>(m_now - m_start);
}

std::size_t ManualClock::waiting() const {
  std::lock_guard lock(m_mutex);
  return m_waiting;
}

bool ManualClock::wait_for_waiters(std::size_t count, std::chrono::milliseconds real_limit) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, real_limit, [&] { return m_waiting >= count; });
}

// ---------------------------------------------------------------------------------------------
// One-shot channel

namespace detail {

void OneshotCore::wait(Clock& clock, Clock::TimePoint deadline, const std::stop_token& stop) {
  // The clock's wait ends on a stop token; the channel makes its own, triggered by a send, a
  // dropped sender or the caller's token, so one wait watches all three.
  std::stop_source wake;
  {
    std::lock_guard lock(m_mutex);
    if (m_sent || !m_sender_alive) return;
    m_wake = &wake;
  }
  {
    std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
    static_cast<void>(clock.wait_until(deadline, wake.get_token()));
  }
  std::lock_guard lock(m_mutex);
  m_wake = nullptr;
}

void OneshotCore::wake_locked() {
  if (m_wake != nullptr) m_wake->request_stop();
}

// ---------------------------------------------------------------------------------------------
// WorkerPool

Result<std::unique_ptr<WorkerPool>> WorkerPool::create(std::size_t initial, std::size_t max) {
  std::unique_ptr<WorkerPool> pool(new WorkerPool(std::max({max, initial, std::size_t{1}})));
  std::lock_guard lock(pool->m_mutex);
  for (std::size_t i = 0; i < initial; ++i) {
    try {
      pool->m_threads.emplace_back([p = pool.get()] { p->work(); });
    } catch (const std::system_error& e) {
      return AppError::io(e.code());  // the lock is released before the pool joins its threads
    }
  }
  return pool;
}

WorkerPool::~WorkerPool() {
  shutdown();
}

void WorkerPool::shutdown() {
  std::deque<Job> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(m_mutex);
    m_closing = true;
    dropped.swap(m_queue);
    // No thread is added once the pool is closing, so these are all it will ever have.
    threads.swap(m_threads);
  }
  m_stop.request_stop();
  m_changed.notify_all();
  // Dropping a job drops its sender: its handle reads as closed. Whatever a dropped job lets go
  // may post again; the pool refuses it.
  dropped.clear();
  for (auto& thread : threads)
    thread.join();
}

bool WorkerPool::post(Job job) {
  std::unique_lock lock(m_mutex);
  if (m_closing) return false;
  m_queue.push_back(std::move(job));
  // Threads that are idle but not yet awake count as taken by the jobs ahead of this one.
  if (m_queue.size() > m_idle && m_threads.size() < m_max) {
    try {
      m_threads.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      if (m_threads.empty()) {
        Job unrun = std::move(m_queue.back());
        m_queue.pop_back();
        lock.unlock();
        return false;
      }
      // Otherwise the job waits for a thread that is already there.
    }
  }
  m_changed.notify_one();
  return true;
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(m_mutex);
  return m_threads.size();
}

std::size_t WorkerPool::queued() const {
  std::lock_guard lock(m_mutex);
  return m_queue.size();
}

void WorkerPool::work() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    ++m_idle;
    m_changed.wait(lock, [this] { return m_closing || !m_queue.empty(); });
    --m_idle;
    if (m_closing) return;
    {
      Job job = std::move(m_queue.front());
      m_queue.pop_front();
      lock.unlock();
      job(m_stop.get_token());
    }  // the job and what it captured are gone before the lock is taken again
    lock.lock();
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Pools

Result<std::unique_ptr<TaskPool>> TaskPool::create(std::size_t workers) {
  return create(workers, workers);
}

Result<std::unique_ptr<TaskPool>> TaskPool::create(std::size_t initial, std::size_t max) {
  auto pool = VELMO_TRY(detail::WorkerPool::create(initial, max));
  return std::unique_ptr<TaskPool>(new TaskPool(std::move(pool)));
}

Result<std::unique_ptr<BlockingPool>> BlockingPool::create(std::size_t max_threads) {
  auto pool = VELMO_TRY(detail::WorkerPool::create(0, max_threads));
  return std::unique_ptr<BlockingPool>(new BlockingPool(std::move(pool)));
}

}  // namespace velmo::tasks

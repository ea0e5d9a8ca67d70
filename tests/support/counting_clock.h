#pragma once

// A manual clock that also counts the sleeps begun on it, so a test can tell that a loop has
// finished a pass and gone back to sleep: `wait_for_sleeps(n)` returns once the n-th sleep has
// begun and waits on the clock.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "core/tasks.h"

namespace velmo::testing {

class CountingClock final : public tasks::Clock {
 public:
  TimePoint now() const override { return m_clock.now(); }
  UtcTimePoint utc_now() const override { return m_clock.utc_now(); }
  tasks::WaitResult sleep_until(TimePoint deadline, std::stop_token stop) override {
    {
      std::scoped_lock lock(m_mutex);
      ++m_sleeps;
    }
    m_changed.notify_all();
    return m_clock.sleep_until(deadline, std::move(stop));
  }
  tasks::WaitResult wait_until(TimePoint deadline, std::stop_token stop) override {
    return m_clock.wait_until(deadline, std::move(stop));
  }

  // Waits (in real time, bounded, against a hung test) until `count` sleeps have begun and are
  // blocked.
  bool wait_for_sleeps(int count) {
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_sleeps >= count; })) {
      return false;
    }
    lock.unlock();
    return m_clock.wait_for_waiters(1);
  }
  void advance(Duration amount) { m_clock.advance(amount); }

 private:
  tasks::ManualClock m_clock;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_sleeps = 0;
};

}  // namespace velmo::testing

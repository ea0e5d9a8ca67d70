#pragma once

// Carries work from any thread to the GTK main thread, in the order it was posted. Only the
// main thread touches GTK and WebKit; everything else posts owning closures here.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/error.h"

namespace velmo::platform::gtk {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  // Call on the main thread: it becomes the thread the queue delivers to.
  static std::shared_ptr<MainQueue> create();

  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Runs `task` on the main thread after every task posted before it. After close() the task
  // is destroyed without running.
  void post(std::function<void()> task);

  bool on_main_thread() const { return std::this_thread::get_id() == m_main; }

  // Drops the waiting tasks and every later one; called when the event loop has ended, so
  // nothing waits for a loop that will never run again.
  void close();

  // Runs `fn` on the main thread and waits for its result; runs it at once when called there.
  // A task that can no longer run answers StateUnavailable.
  template <typename T>
  Result<T> call(std::function<Result<T>()> fn);

 private:
  MainQueue() : m_main(std::this_thread::get_id()) {}
  void drain();

  std::thread::id m_main;
  std::mutex m_mutex;
  std::deque<std::function<void()>> m_tasks;
  bool m_scheduled = false;
  bool m_closed = false;
};

template <typename T>
Result<T> MainQueue::call(std::function<Result<T>()> fn) {
  if (on_main_thread()) return fn();
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<T>> result;
    void set(Result<T> value) {
      std::scoped_lock lock(mutex);
      if (!result.has_value()) result.emplace(std::move(value));
      done.notify_all();
    }
  };
  // Answers the waiting caller when the task is destroyed without having run.
  struct Guard {
    std::shared_ptr<Slot> slot;
    ~Guard() { slot->set(Result<T>(AppError::state_unavailable())); }
  };
  auto slot = std::make_shared<Slot>();
  auto guard = std::make_shared<Guard>(Guard{slot});
  post([fn = std::move(fn), guard]() { guard->slot->set(fn()); });
  guard.reset();
  std::unique_lock lock(slot->mutex);
  slot->done.wait(lock, [&] { return slot->result.has_value(); });
  return std::move(*slot->result);
}

}  // namespace velmo::platform::gtk

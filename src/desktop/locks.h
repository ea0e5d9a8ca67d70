#pragma once

// The application's locks and their one order: `login_lock`, `operation_lock`, `HUB_REFRESH`
// (then the session store's own cache lock). Whoever holds several takes them in that order and
// never waits for an earlier one while holding a later one.
//
// A lock is waited for in one of two ways, and waiters of both kinds are served in the order
// they came:
// - with a thread (`lock`, so `std::scoped_lock` works): the thread blocks until its turn. The
//   background loops, the start-up task and the remote-agent connection wait this way, on task
//   threads only, never on the main thread;
// - without a thread (`own_async`): a command queued behind a long operation holds no worker,
//   so the page's calls that take no lock always find one. The lock is then held by the task
//   (`Ownership`), whichever thread runs its work.
//
// So a task that holds one never waits for a task of the task pool, whose workers may all be
// waiting for the same lock: its helpers run on the blocking pool. Debug builds check this
// (core/tasks.h): waiting for a task-pool task while `holds_any()` ends the process.
//
// Each lock knows its place in the order; taking one out of order is counted and reported on
// standard error (it still proceeds), so tests can show the order holds under load.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

namespace velmo::desktop::locks {

enum class Rank : std::uint8_t { Login = 1, Operation = 2, HubRefresh = 3 };

std::string_view rank_name(Rank rank);

class OrderedMutex;

// A lock held by a task rather than by a thread: taken without waiting (`try_own`) or granted
// after a wait without a thread (`own_async`). It moves with the task from the thread that took
// it to the one that runs the task's work, and is let go when it is destroyed or reset.
// Move-only; empty when the lock was busy.
class Ownership {
 public:
  Ownership() = default;
  Ownership(Ownership&& other) noexcept;
  Ownership& operator=(Ownership&& other) noexcept;
  Ownership(const Ownership&) = delete;
  Ownership& operator=(const Ownership&) = delete;
  ~Ownership();

  explicit operator bool() const { return m_mutex != nullptr; }
  // Lets the lock go (to the next waiter, if any).
  void reset();
  // Holds the lock for the rest of the process: it is never let go, and its waiters never get
  // their turn. For a task whose end is the process's.
  void keep() { m_mutex = nullptr; }

 private:
  friend class OrderedMutex;
  friend class HeldHere;
  explicit Ownership(OrderedMutex& mutex) : m_mutex(&mutex) {}

  OrderedMutex* m_mutex = nullptr;
};

// While it lives, the calling thread counts as the holder of an owned lock (for the order
// checks and `holds_any`): the thread runs the owning task's work. An empty ownership marks
// nothing. Must end before the ownership is let go, on the thread that made it.
class HeldHere {
 public:
  explicit HeldHere(const Ownership& owned);
  HeldHere(const HeldHere&) = delete;
  HeldHere& operator=(const HeldHere&) = delete;
  ~HeldHere();

 private:
  std::uint32_t m_bit = 0;
};

class OrderedMutex {
 public:
  using Granted = std::move_only_function<void(Ownership)>;

  explicit constexpr OrderedMutex(Rank rank) : m_rank(rank) {}
  OrderedMutex(const OrderedMutex&) = delete;
  OrderedMutex& operator=(const OrderedMutex&) = delete;
  // Drops the waiters without a thread that never got their turn (a test tearing down).
  ~OrderedMutex();

  // Waits for the lock, blocking the calling thread.
  void lock();
  // Takes the lock when it is free; false otherwise.
  bool try_lock();
  // Lets the lock go; the first waiter, if any, has it from then on.
  void unlock();

  // Takes the lock for a task when it is free; empty otherwise.
  Ownership try_own();
  // Waits for the lock without holding a thread. `granted` receives it in its turn: at once on
  // the calling thread when the lock is free, otherwise on the thread that lets it go. So
  // `granted` must only hand the work on (start a task), never run it or block there.
  void own_async(Granted granted);

  Rank rank() const { return m_rank; }

 private:
  friend class Ownership;
  struct Waiter;

  void check_order() const;
  // Marks the lock held when it is free; false otherwise. Marks no thread.
  bool take_if_free();
  // Lets the lock go, without touching the calling thread's marks.
  void release();
  void hand_over();
  void push(Waiter* waiter);

  std::mutex m_mutex;
  bool m_held = false;
  // The waiters in the order they came; only ever non-empty while the lock is held, because a
  // lock let go with waiters passes straight to the first one.
  Waiter* m_first = nullptr;
  Waiter* m_last = nullptr;
  Rank m_rank;
};

// How many times, since the process started, a lock was taken while the same thread held one
// that comes later in the order (or the same one).
std::size_t order_violations();

// Whether the calling thread holds any of the locks above.
bool holds_any();

// Serialises every read, refresh and save of the stored hub session that may refresh it.
inline OrderedMutex HUB_REFRESH{Rank::HubRefresh};

}  // namespace velmo::desktop::locks

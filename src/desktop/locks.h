#pragma once

// The application's locks and their one order: `login_lock`, `operation_lock`, `HUB_REFRESH`
// (then the session store's own cache lock). Whoever holds several takes them in that order and
// never waits for an earlier one while holding a later one.
//
// These locks block the thread that waits (they are taken on task threads only, never on the
// main thread). So a task that holds one never waits for a task of the task pool, whose workers
// may all be waiting for the same lock: its helpers run on the blocking pool.
//
// Each lock knows its place in the order; taking one out of order is counted and reported on
// standard error (it still proceeds), so tests can show the order holds under load.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace velmo::desktop::locks {

enum class Rank : std::uint8_t { Login = 1, Operation = 2, HubRefresh = 3 };

std::string_view rank_name(Rank rank);

class OrderedMutex {
 public:
  explicit constexpr OrderedMutex(Rank rank) : m_rank(rank) {}
  OrderedMutex(const OrderedMutex&) = delete;
  OrderedMutex& operator=(const OrderedMutex&) = delete;

  // Waits for the lock.
  void lock();
  // Takes the lock when it is free; false otherwise.
  bool try_lock();
  void unlock();

  Rank rank() const { return m_rank; }

 private:
  void check_order() const;

  std::mutex m_mutex;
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

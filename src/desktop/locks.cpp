#include "desktop/locks.h"

#include <atomic>
#include <cstdio>

namespace velmo::desktop::locks {

namespace {

// The ranks the calling thread holds, one bit each.
thread_local std::uint32_t t_held = 0;
std::atomic<std::size_t> g_violations{0};

std::uint32_t bit(Rank rank) {
  return std::uint32_t{1} << static_cast<unsigned>(rank);
}

}  // namespace

std::string_view rank_name(Rank rank) {
  switch (rank) {
    case Rank::Login:
      return "login_lock";
    case Rank::Operation:
      return "operation_lock";
    case Rank::HubRefresh:
      return "HUB_REFRESH";
  }
  return "?";
}

void OrderedMutex::check_order() const {
  // Any held bit at or above this rank's own is a lock that must come after this one.
  if ((t_held >> static_cast<unsigned>(m_rank)) == 0) return;
  g_violations.fetch_add(1, std::memory_order_relaxed);
  const std::string_view name = rank_name(m_rank);
  std::fprintf(stderr, "lock order: %.*s taken while holding a later lock\n",
               static_cast<int>(name.size()), name.data());
}

void OrderedMutex::lock() {
  check_order();
  m_mutex.lock();
  t_held |= bit(m_rank);
}

bool OrderedMutex::try_lock() {
  check_order();
  if (!m_mutex.try_lock()) return false;
  t_held |= bit(m_rank);
  return true;
}

void OrderedMutex::unlock() {
  t_held &= ~bit(m_rank);
  m_mutex.unlock();
}

std::size_t order_violations() {
  return g_violations.load(std::memory_order_relaxed);
}

bool holds_any() {
  return t_held != 0;
}

}  // namespace velmo::desktop::locks

#include "desktop/locks.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "core/tasks.h"

namespace velmo::desktop::locks {

namespace {

// The ranks the calling thread holds, one bit each.
thread_local std::uint32_t t_held = 0;
std::atomic<std::size_t> g_violations{0};

// Locks let go while this thread was already handing one over, run after it in a loop (see
// OrderedMutex::release).
thread_local bool t_releasing = false;
thread_local std::vector<OrderedMutex*> t_deferred;

std::uint32_t bit(Rank rank) {
  return std::uint32_t{1} << static_cast<unsigned>(rank);
}

void mark(std::uint32_t b) {
  // Installed with the first lock taken, so the pools know the rule before anyone can break it.
  [[maybe_unused]] static const bool installed = [] {
    tasks::forbid_task_waits_while(&holds_any);
    return true;
  }();
  t_held |= b;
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

// ---------------------------------------------------------------------------------------------
// Ownership

Ownership::Ownership(Ownership&& other) noexcept : m_mutex(std::exchange(other.m_mutex, nullptr)) {}

Ownership& Ownership::operator=(Ownership&& other) noexcept {
  if (this != &other) {
    reset();
    m_mutex = std::exchange(other.m_mutex, nullptr);
  }
  return *this;
}

Ownership::~Ownership() {
  reset();
}

void Ownership::reset() {
  if (OrderedMutex* mutex = std::exchange(m_mutex, nullptr)) mutex->release();
}

HeldHere::HeldHere(const Ownership& owned) {
  if (owned.m_mutex == nullptr) return;
  m_bit = bit(owned.m_mutex->rank());
  mark(m_bit);
}

HeldHere::~HeldHere() {
  t_held &= ~m_bit;
}

// ---------------------------------------------------------------------------------------------
// OrderedMutex

// A waiter with a thread has `wake` (on its stack, signalled under the mutex); one without has
// `granted` and is owned by the queue until its turn.
struct OrderedMutex::Waiter {
  Waiter* next = nullptr;
  std::condition_variable* wake = nullptr;
  bool turn = false;
  Granted granted;
};

OrderedMutex::~OrderedMutex() {
  while (Waiter* waiter = m_first) {
    m_first = waiter->next;
    if (waiter->wake == nullptr) delete waiter;
  }
}

void OrderedMutex::check_order() const {
  // Any held bit at or above this rank's own is a lock that must come after this one.
  if ((t_held >> static_cast<unsigned>(m_rank)) == 0) return;
  g_violations.fetch_add(1, std::memory_order_relaxed);
  const std::string_view name = rank_name(m_rank);
  std::fprintf(stderr, "lock order: %.*s taken while holding a later lock\n",
               static_cast<int>(name.size()), name.data());
}

void OrderedMutex::push(Waiter* waiter) {
  if (m_last == nullptr) {
    m_first = waiter;
  } else {
    m_last->next = waiter;
  }
  m_last = waiter;
}

void OrderedMutex::lock() {
  check_order();
  {
    std::unique_lock guard(m_mutex);
    if (!m_held) {
      m_held = true;
    } else {
      std::condition_variable wake;
      Waiter waiter;
      waiter.wake = &wake;
      push(&waiter);
      wake.wait(guard, [&] { return waiter.turn; });
    }
  }
  mark(bit(m_rank));
}

bool OrderedMutex::try_lock() {
  if (!take_if_free()) return false;
  mark(bit(m_rank));
  return true;
}

void OrderedMutex::unlock() {
  t_held &= ~bit(m_rank);
  release();
}

Ownership OrderedMutex::try_own() {
  if (!take_if_free()) return Ownership();
  return Ownership(*this);
}

bool OrderedMutex::take_if_free() {
  check_order();
  std::scoped_lock guard(m_mutex);
  if (m_held) return false;
  m_held = true;
  return true;
}

void OrderedMutex::own_async(Granted granted) {
  check_order();
  {
    std::scoped_lock guard(m_mutex);
    if (m_held) {
      auto waiter = std::make_unique<Waiter>();
      waiter->granted = std::move(granted);
      push(waiter.release());
      return;
    }
    m_held = true;
  }
  granted(Ownership(*this));
}

void OrderedMutex::release() {
  // Handing the lock to a waiter without a thread may let it go again at once, on this thread:
  // a pool that is shutting down drops the task that `granted` starts, and with it the lock.
  // Those releases wait in a list and run here one after the other instead of nesting, so a
  // long queue cannot exhaust the stack.
  if (t_releasing) {
    t_deferred.push_back(this);
    return;
  }
  t_releasing = true;
  hand_over();
  while (!t_deferred.empty()) {
    OrderedMutex* next = t_deferred.back();
    t_deferred.pop_back();
    next->hand_over();
  }
  t_releasing = false;
}

void OrderedMutex::hand_over() {
  std::unique_lock guard(m_mutex);
  Waiter* waiter = m_first;
  if (waiter == nullptr) {
    m_held = false;
    return;
  }
  m_first = waiter->next;
  if (m_first == nullptr) m_last = nullptr;
  if (waiter->wake != nullptr) {
    // The waiting thread cannot leave its wait (and take its condition variable with it)
    // before this mutex is let go.
    waiter->turn = true;
    waiter->wake->notify_one();
    return;
  }
  std::unique_ptr<Waiter> owned(waiter);
  guard.unlock();
  owned->granted(Ownership(*this));
}

std::size_t order_violations() {
  return g_violations.load(std::memory_order_relaxed);
}

bool holds_any() {
  return t_held != 0;
}

}  // namespace velmo::desktop::locks

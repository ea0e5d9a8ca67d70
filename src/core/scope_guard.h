#pragma once

#include <utility>

namespace velmo {

// Runs a rollback when the scope ends, unless disarmed after the work succeeded.
template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F fn) : m_fn(std::move(fn)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (m_armed) m_fn();
  }
  void disarm() { m_armed = false; }

 private:
  F m_fn;
  bool m_armed = true;
};

}  // namespace velmo

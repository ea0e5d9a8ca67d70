#pragma once

// A process table for tests: it holds the processes a test puts in, records every call, and
// fails any kind of call on request. Like the system's table it hands out only what the caller
// asked for (no arguments or environment at a lower detail), so code that forgets to ask shows
// up in its tests. Safe to use from several threads.

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/process_table.h"

namespace velmo::testing {

class FakeProcessTable final : public platform::ProcessTable {
 public:
  // What a process does when it is signalled.
  enum class Fate {
    ExitsOnTerminate,  // leaves the table on SIGTERM or SIGKILL
    ExitsOnKill,       // ignores SIGTERM
    NeverExits,        // ignores both, like a process stuck in the kernel
  };

  struct Call {
    enum class Kind { List, Refresh, SendSignal };
    Kind kind = Kind::List;
    pid_t pid = 0;                                                         // Refresh, SendSignal
    platform::ProcessDetail detail = platform::ProcessDetail::Executable;  // List, Refresh
    platform::Signal signal = platform::Signal::Terminate;                 // SendSignal

    friend bool operator==(const Call&, const Call&) = default;
  };

  // Adds a process, or replaces the one with its id.
  void add(platform::ProcessInfo process, Fate fate = Fate::ExitsOnTerminate) {
    std::scoped_lock lock(m_mutex);
    erase(process.pid);
    m_processes.push_back({std::move(process), fate});
  }

  // The process ends by itself.
  void remove(pid_t pid) {
    std::scoped_lock lock(m_mutex);
    erase(pid);
  }

  bool contains(pid_t pid) const {
    std::scoped_lock lock(m_mutex);
    return find(pid) != nullptr;
  }

  // Every later call of that kind fails with `error`, until called again with nothing.
  void fail_list(std::optional<AppError> error) {
    std::scoped_lock lock(m_mutex);
    m_list_error = std::move(error);
  }
  void fail_refresh(std::optional<AppError> error) {
    std::scoped_lock lock(m_mutex);
    m_refresh_error = std::move(error);
  }
  // A failed signal reaches no process.
  void fail_signal(platform::Signal signal, std::optional<AppError> error) {
    std::scoped_lock lock(m_mutex);
    (signal == platform::Signal::Kill ? m_kill_error : m_terminate_error) = std::move(error);
  }

  std::vector<Call> calls() const {
    std::scoped_lock lock(m_mutex);
    return m_calls;
  }

  // The signals sent so far, failed ones included, in order.
  std::vector<std::pair<pid_t, platform::Signal>> signals() const {
    std::scoped_lock lock(m_mutex);
    std::vector<std::pair<pid_t, platform::Signal>> out;
    for (const Call& call : m_calls) {
      if (call.kind == Call::Kind::SendSignal) out.emplace_back(call.pid, call.signal);
    }
    return out;
  }

  Result<std::vector<platform::ProcessInfo>> list(platform::ProcessDetail detail) override {
    std::scoped_lock lock(m_mutex);
    m_calls.push_back({Call::Kind::List, 0, detail, platform::Signal::Terminate});
    if (m_list_error) return *m_list_error;
    std::vector<platform::ProcessInfo> out;
    for (const Entry& entry : m_processes)
      out.push_back(trimmed(entry.info, detail));
    return out;
  }

  Result<std::optional<platform::ProcessInfo>> refresh(pid_t pid,
                                                       platform::ProcessDetail detail) override {
    std::scoped_lock lock(m_mutex);
    m_calls.push_back({Call::Kind::Refresh, pid, detail, platform::Signal::Terminate});
    if (m_refresh_error) return *m_refresh_error;
    const Entry* entry = find(pid);
    if (entry == nullptr) return std::optional<platform::ProcessInfo>();
    return std::optional<platform::ProcessInfo>(trimmed(entry->info, detail));
  }

  Result<void> send_signal(pid_t pid, platform::Signal signal) override {
    std::scoped_lock lock(m_mutex);
    m_calls.push_back({Call::Kind::SendSignal, pid, platform::ProcessDetail::Executable, signal});
    const auto& error = signal == platform::Signal::Kill ? m_kill_error : m_terminate_error;
    if (error) return *error;
    if (pid <= 0) return AppError::io_errno(EINVAL);
    const Entry* entry = find(pid);
    if (entry == nullptr) return AppError::io_errno(ESRCH);
    bool exits = entry->fate == Fate::ExitsOnTerminate ||
                 (entry->fate == Fate::ExitsOnKill && signal == platform::Signal::Kill);
    if (exits) erase(pid);
    return ok();
  }

 private:
  struct Entry {
    platform::ProcessInfo info;
    Fate fate;
  };

  static platform::ProcessInfo trimmed(platform::ProcessInfo info, platform::ProcessDetail detail) {
    if (detail < platform::ProcessDetail::Arguments) info.arguments.clear();
    if (detail < platform::ProcessDetail::Everything) info.environment.reset();
    return info;
  }

  const Entry* find(pid_t pid) const {
    for (const Entry& entry : m_processes) {
      if (entry.info.pid == pid) return &entry;
    }
    return nullptr;
  }

  void erase(pid_t pid) {
    std::erase_if(m_processes, [pid](const Entry& entry) { return entry.info.pid == pid; });
  }

  mutable std::mutex m_mutex;
  std::vector<Entry> m_processes;
  std::vector<Call> m_calls;
  std::optional<AppError> m_list_error;
  std::optional<AppError> m_refresh_error;
  std::optional<AppError> m_terminate_error;
  std::optional<AppError> m_kill_error;
};

}  // namespace velmo::testing

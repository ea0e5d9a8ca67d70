#pragma once

// The system's table of running processes: who runs which executable with which arguments and
// environment, since when; and signals to stop them.
//
// Every read is a fresh look at the system; nothing is cached between calls, so a caller keeps
// its own snapshot and refreshes single processes from it. A process that has ended counts as
// gone even while it is still listed as a zombie waiting for its parent, and a process that
// ends while it is being read is left out without an error.
//
// The system implementation reads /proc. What it reports for a process:
// - the executable is what /proc/<pid>/exe names: for a script that is its interpreter, and a
//   file deleted since the process started carries the kernel's " (deleted)" suffix; absent
//   where the system does not tell (kernel threads, a process that is ending);
// - the start time is in whole seconds since the UNIX epoch, rounded down, on the wall clock
//   as it reads now.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace velmo::platform {

// One entry of a process's environment. Entries without "=" are left out: no variable can be
// looked up in them. The bytes are as the process holds them, not decoded.
struct EnvironmentEntry {
  std::string name;
  std::string value;

  friend bool operator==(const EnvironmentEntry&, const EnvironmentEntry&) = default;
};

using Environment = std::vector<EnvironmentEntry>;

// How much is read of each process; each level includes the one before. Arguments and
// environments are read only when asked for, since a full scan of the table needs neither.
enum class ProcessDetail {
  // Process id, parent's id, executable and start time.
  Executable,
  // And the argument list.
  Arguments,
  // And the environment.
  Everything,
};

struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent_pid = 0;
  std::optional<std::filesystem::path> executable;
  // The argument list, program name first, as the process holds it now. Empty when not asked
  // for, when the system does not tell, or for a process that has none (a kernel thread).
  std::vector<std::string> arguments;
  // In the process's order. Absent when not asked for or when the system does not tell; empty
  // for a process whose environment is empty.
  std::optional<Environment> environment;
  std::int64_t start_time = 0;

  friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};

enum class Signal {
  Terminate,  // SIGTERM
  Kill,       // SIGKILL
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  // Every live process in the system's order. Fails only when the table cannot be read at all.
  virtual Result<std::vector<ProcessInfo>> list(ProcessDetail detail) = 0;

  // The process `pid` as it is now; nothing when it is gone (ended, a zombie, or never there).
  virtual Result<std::optional<ProcessInfo>> refresh(pid_t pid, ProcessDetail detail) = 0;

  // Sends `signal` to the process `pid`. A pid below 1 is refused without sending anything:
  // the system would take it for a process group or for every process.
  virtual Result<void> send_signal(pid_t pid, Signal signal) = 0;

  // Sends `signal` to the process `pid` only while that id still belongs to the process that
  // started at `start_time` (whole seconds, as this table reports it): once a process has ended
  // and been reaped, the system may give its id to a new process. A process that has ended
  // (zombies included) or whose id now names another process is "No such process" (ESRCH),
  // and nothing is sent. This default reads the process and then signals it, which leaves a
  // short window between the two; the system table closes it.
  virtual Result<void> send_signal_if_same(pid_t pid, std::int64_t start_time, Signal signal);
};

// The system's process table; safe to use from any thread.
ProcessTable& system_process_table();

// The ids of the processes whose parent is `parent`, read from /proc. Unlike the table, this
// counts the children that have ended and wait to be reaped: those are what a parent looks for.
std::vector<pid_t> children_of(pid_t parent);

}  // namespace velmo::platform

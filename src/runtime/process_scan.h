#pragma once

// Which running processes use a folder: one snapshot of the process table (process ids,
// executable paths and argument lists) taken when the scan is created. A process uses a folder
// when it runs an executable inside it, or names the folder (or something inside it) in an
// argument. The clean-ups delete a folder only when it has no user.
//
// Paths are compared by their keys: the path as text (invalid UTF-8 replaced), "/" turned into
// "\", trailing "\" removed, ASCII letters lower-cased.
//
// The snapshot describes one moment: a process started afterwards is not seen, and one that
// ended afterwards still counts as a user.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/process_table.h"

namespace velmo {

namespace process_scan {

// Whether `path` names `folder` or something below it (never when the folder's key is empty).
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// Whether a process is one of a component's own control processes: a runner
// ("--velmo-agent-runner"), a daemon ("daemon" then "start-sync"), or, for a process started
// without arguments, an executable whose file name is one of `names`.
bool is_control_process(const std::optional<std::filesystem::path>& executable,
                        const std::vector<std::string>& arguments,
                        const std::vector<std::string>& names);

}  // namespace process_scan

class ProcessScan {
 public:
  struct Process {
    pid_t pid = 0;
    std::optional<std::filesystem::path> executable;
    std::vector<std::string> arguments;
    std::int64_t start_time = 0;
  };

  // Takes the snapshot. Fails when the process table cannot be read at all: a caller must then
  // treat every folder as in use rather than as free.
  static Result<ProcessScan> create(
      platform::ProcessTable& table = platform::system_process_table());

  // The processes other than this one that use `folder`, each once, in no particular order.
  std::vector<pid_t> users_of(const std::filesystem::path& folder) const;

  // Whether some process other than a control process (`names` as for `is_control_process`)
  // uses one of `folders`.
  bool has_live_sessions(const std::vector<std::filesystem::path>& folders,
                         const std::vector<std::string>& names) const;

  const std::vector<Process>& processes() const { return m_processes; }

 private:
  // The comparison keys of one process: its executable's and each argument's.
  struct Keys {
    std::optional<std::string> executable;
    std::vector<std::string> arguments;
  };

  ProcessScan(std::vector<Process> processes, std::vector<Keys> keys, pid_t self)
      : m_processes(std::move(processes)), m_keys(std::move(keys)), m_self(self) {}

  std::vector<Process> m_processes;
  std::vector<Keys> m_keys;  // parallel to m_processes
  pid_t m_self;
};

}  // namespace velmo

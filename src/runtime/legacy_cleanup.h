#pragma once

// Removal of the older "Velmo Companion" install from the user's account: its two launch
// agents, a CODEX_CLI_PATH that points into it, its running processes, its application bundles,
// its data folder and its per-user Library folders.
//
// It never interrupts work: while any process other than the old companion's own control
// processes uses its bundles or data folder, a run touches nothing and asks to be run again.
// Every run repeats every step; what an earlier run finished now reports `Absent`, so the
// clean-up is complete once a run reports no `Deferred` step. Every action is logged. A run
// blocks (launchctl calls of up to 30 s each, up to 10 s per launch agent and 5 s per process, on
// the clock it is given) and never fails as a whole.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/append_log.h"
#include "core/error.h"
#include "core/fs.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/tasks.h"
#include "platform/process_table.h"

namespace velmo::legacy_cleanup {

inline constexpr std::string_view kAppName = "Velmo Companion";
inline constexpr std::string_view kBundleIdentifier = "app.velmo.companion";
// The old companion's control executables: processes of these, started without arguments, are
// its own and no reason to wait.
inline const std::vector<std::string> kControlExecutables = {"velmo-companion-desktop",
                                                             "velmo-companion-desktop.exe"};

// The outcome of one step.
enum class Step {
  Absent,    // nothing of it was there
  Done,      // removed, stopped or cleared
  Deferred,  // not finished in this run
};

// The clean-up log: one line per action, never rotated.
using Log = AppendLog;

// One snapshot of the process table, as the process scan answers about it.
class ProcessSnapshot {
 public:
  struct Process {
    pid_t pid = 0;
    std::optional<std::filesystem::path> executable;
    std::int64_t start_time = 0;  // tells the process from a later one given the same id
  };

  virtual ~ProcessSnapshot() = default;
  // The processes other than this one that use `folder`.
  virtual std::vector<pid_t> users_of(const std::filesystem::path& folder) const = 0;
  // Whether a process other than a control process (`names`) uses one of `folders`.
  virtual bool has_live_sessions(const std::vector<std::filesystem::path>& folders,
                                 const std::vector<std::string>& names) const = 0;
  virtual std::vector<Process> processes() const = 0;
};

// The process scan and its path comparison, behind an interface so that tests can stage
// processes; the system's provider is `ProcessScan` with `process_scan::path_is_within`.
class ScanProvider {
 public:
  virtual ~ScanProvider() = default;
  // A fresh snapshot; a failure means the table could not be read at all.
  virtual Result<std::unique_ptr<ProcessSnapshot>> scan() = 0;
  virtual bool path_is_within(const std::filesystem::path& path,
                              const std::filesystem::path& folder) const = 0;
};

// What a run reaches outside itself; `system_facilities` gives the system's.
struct Facilities {
  // The user's home folder; none when it cannot be found.
  std::optional<std::filesystem::path> home;
  uid_t uid = 0;
  pid_t own_pid = 0;
  // The running application's executable; none when it cannot be found.
  std::optional<std::filesystem::path> own_executable;
  // The folder that holds installed applications ("/Applications").
  std::filesystem::path applications_root;
  // "/bin/launchctl" with exactly two arguments.
  std::function<Result<process::Completion>(std::string_view, std::string_view)> launchctl;
  // "/usr/bin/plutil" printing a property list's CFBundleIdentifier.
  std::function<Result<process::Completion>(const std::filesystem::path& info_plist)>
      bundle_identifier;
  ScanProvider* scans = nullptr;
  ::velmo::platform::ProcessTable* table = nullptr;
  tasks::Clock* clock = nullptr;
  fs::FileOps* files = nullptr;
};

// The process scan of the system's process table.
ScanProvider& system_scan_provider();

// The system's facilities.
Facilities system_facilities(ScanProvider& scans = system_scan_provider());

// Removes the folder (or a symbolic link in its place) unless a process of `scan` uses it.
Step remove_directory(const std::filesystem::path& folder, const ProcessSnapshot& scan,
                      const Log& log, fs::FileOps& files = fs::system_file_ops());

// One run with the given facilities: one step per item actually handled (see the header's
// summary); a list holding a single `Deferred` means nothing was touched.
std::vector<Step> run(const std::filesystem::path& old_data_dir, const Log& log,
                      const Facilities& facilities);

// One pass of the application's clean-up of the old install: nothing when its completion marker
// ("legacy-companion-cleanup.json" in the data folder) exists; otherwise a run on the folder
// "VelmoCompanion" beside the data folder, logging to "logs/legacy-cleanup.log" in the runtime
// home, and the marker written once no step is deferred. True when the clean-up is complete.
bool cleanup_legacy_install(const AppPaths& paths,
                            const Facilities& facilities = system_facilities());

namespace platform {

// "/bin/launchctl" with exactly these two arguments (platform/tools.h: standard input from the
// null device, output captured); an error when it cannot be started. A run that has not ended
// after `platform::tools::kLaunchctlLimit` on `clock` is killed (a completion that timed out):
// the clean-up holds the application's operation lock.
Result<process::Completion> launchctl(std::string_view first, std::string_view second,
                                      tasks::Clock& clock = tasks::real_clock());

// "/usr/bin/plutil -extract CFBundleIdentifier raw -o - <info_plist>", output captured.
Result<process::Completion> plutil_bundle_identifier(const std::filesystem::path& info_plist);

// One run on the system's facilities.
std::vector<Step> run(const std::filesystem::path& old_data_dir, const Log& log);

}  // namespace platform
}  // namespace velmo::legacy_cleanup

/*
 * Removes the old companion install in one blocking pass that can be repeated until nothing is
 * left. `Run` holds one pass's state: the folders that count as the old install and the processes
 * already seen to end. `go` first refuses to touch anything while a non-control process uses those
 * folders. It then stops the launch agents, clears CODEX_CLI_PATH, stops the processes of the old
 * bundles and removes the bundles, the data folder and the Library folders, taking a fresh process
 * scan before each phase. `cleanup_legacy_install` wraps a run with a log and a completion marker.
 * The system classes at the end adapt `ProcessScan` and the platform tools to the interfaces a run
 * uses.
 */
#include "runtime/legacy_cleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>

#include "agents/codex_runtime.h"
#include "core/fs.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time.h"
#include "platform/own_executable.h"
#include "platform/tools.h"
#include "runtime/process_scan.h"

namespace velmo::legacy_cleanup {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Launch agents and processes are re-checked at this interval until their deadline.
constexpr auto kPollInterval = 100ms;
constexpr auto kBootoutLimit = 10s;
// After this long with the process still alive, Terminate is followed by Kill.
constexpr auto kTerminateLimit = 5s;

// Paths go into log lines as text; bytes that are not UTF-8 are replaced rather than failing the
// line.
std::string text_of(const stdfs::path& path) {
  return text::from_utf8_lossy(path.native());
}

// A run that hit its time limit counts as failed even when it reports exit code 0.
bool ran_successfully(const Result<process::Completion>& run) {
  return run.has_value() && run->exit_code == 0 && !run->timed_out;
}

// Removes a folder tree, or the link that stands in its place; anything else is refused the way
// the system refuses to list it as a folder.
Result<void> remove_tree(const stdfs::path& path, fs::FileOps& files) {
  // `lstat` looks at the entry itself, so a link in the folder's place is deleted as a link and
  // the tree it leads to is left alone.
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return AppError::io_errno(errno);
  if (S_ISLNK(st.st_mode)) return files.remove_file(path);
  if (!S_ISDIR(st.st_mode)) return AppError::io_errno(ENOTDIR);
  return files.remove_all(path);
}

// It keeps references to the caller's path, log and facilities, so those must outlive the run. The
// facilities' `scans`, `table`, `clock` and `files` pointers are dereferenced without checks and
// must be set.
class Run {
 public:
  Run(const stdfs::path& old_data_dir, const Log& log, const Facilities& f)
      : m_old_data(old_data_dir), m_log(log), m_f(f) {}

  std::vector<Step> go();

 private:
  bool still_loaded(const std::string& target) const {
    return ran_successfully(m_f.launchctl("print", target));
  }
  Step launch_agent(const std::string& label);
  Step codex_cli_path();
  bool is_old_bundle(const stdfs::path& bundle) const;
  void stop_processes(const std::vector<stdfs::path>& bundles, const ProcessSnapshot& scan);
  void stop_process(const stdfs::path& file, const ProcessSnapshot::Process& process);
  // Steps already collected are kept, and the appended `Deferred` makes the caller retry on a
  // later start.
  std::vector<Step> scan_failed(std::vector<Step> steps) const {
    m_log.write("could not read the process list; cleanup waits");
    steps.push_back(Step::Deferred);
    return steps;
  }

  const stdfs::path& m_old_data;
  const Log& m_log;
  const Facilities& m_f;
  // Both candidate bundle paths plus the old data folder, whether or not a bundle is really the
  // old one; used for the live-session check and the CODEX_CLI_PATH check.
  std::vector<stdfs::path> m_roots;
  // Ids already seen to end, so a process reached again through another file or bundle is not
  // signalled again.
  std::set<pid_t> m_gone;
};

std::vector<Step> Run::go() {
  // Without a home folder nothing is touched: the answer is a single `Deferred`.
  if (!m_f.home) return {Step::Deferred};
  const stdfs::path& home = *m_f.home;
  const stdfs::path bundle_name = std::string(kAppName) + ".app";
  const std::vector<stdfs::path> candidates = {m_f.applications_root / bundle_name,
                                               home / "Applications" / bundle_name};
  m_roots = {candidates[0], candidates[1], m_old_data};

  {
    auto scan = m_f.scans->scan();
    if (!scan.has_value()) return scan_failed({});
    if ((*scan)->has_live_sessions(m_roots, kControlExecutables)) {
      m_log.write("old sessions or bridges are running; cleanup waits until they finish");
      return {Step::Deferred};
    }
  }

  std::vector<Step> steps;
  const std::string id(kBundleIdentifier);
  // The agent label comes first, then the bare identifier: "app.velmo.companion.agent", then
  // "app.velmo.companion".
  for (const std::string& label : {id + ".agent", id})
    steps.push_back(launch_agent(label));
  steps.push_back(codex_cli_path());

  std::vector<stdfs::path> bundles;
  // Only candidates whose Info.plist declares the old identifier and that do not hold this
  // application's own executable are stopped and removed.
  std::ranges::copy_if(candidates, std::back_inserter(bundles),
                       [this](const stdfs::path& b) { return is_old_bundle(b); });

  {
    // A fresh scan, because booting out the agents can end or start processes.
    auto scan = m_f.scans->scan();
    if (!scan.has_value()) return scan_failed(std::move(steps));
    stop_processes(bundles, **scan);
  }

  // A process stopped only at the deadline may still be listed here; its bundle then waits.
  auto scan = m_f.scans->scan();
  if (!scan.has_value()) return scan_failed(std::move(steps));
  for (const stdfs::path& bundle : bundles)
    steps.push_back(remove_directory(bundle, **scan, m_log, *m_f.files));
  steps.push_back(remove_directory(m_old_data, **scan, m_log, *m_f.files));

  const stdfs::path library = home / "Library";
  // The per-user folders named by the bundle identifier, e.g. "Saved Application
  // State/app.velmo.companion.savedState".
  const stdfs::path folders[] = {
      library / "Caches" / id,
      library / "WebKit" / id,
      library / "HTTPStorages" / id,
      library / "Application Support" / id,
      library / "Saved Application State" / (id + ".savedState"),
  };
  for (const stdfs::path& folder : folders)
    steps.push_back(remove_directory(folder, **scan, m_log, *m_f.files));
  return steps;
}

// The answer is `Absent` when the agent is neither loaded nor installed, and `Deferred` when it
// stays loaded past 10 s or its plist cannot be removed. A plist left without a loaded agent is
// still removed.
Step Run::launch_agent(const std::string& label) {
  const stdfs::path plist = *m_f.home / "Library" / "LaunchAgents" / (label + ".plist");
  // The agent's launchd target in the user's GUI domain, e.g. uid 501 gives
  // "gui/501/app.velmo.companion".
  const std::string target = "gui/" + std::to_string(m_f.uid) + "/" + label;
  const bool loaded = still_loaded(target);
  if (!loaded && !fs::exists(plist, fs::Links::Follow)) return Step::Absent;

  if (loaded) {
    static_cast<void>(m_f.launchctl("bootout", target));  // the polling decides
    const auto deadline = m_f.clock->now() + kBootoutLimit;
    bool gone = false;
    for (;;) {
      if (!still_loaded(target)) {
        gone = true;
        break;
      }
      if (m_f.clock->now() >= deadline) break;
      static_cast<void>(tasks::sleep_for(*m_f.clock, kPollInterval));
    }
    if (!gone) {
      m_log.write("could not stop launch agent " + label);
      return Step::Deferred;
    }
    m_log.write("stopped launch agent " + label);
  }

  // A plist already gone still counts the step as `Done`, because the agent was stopped.
  if (!fs::exists(plist, fs::Links::Follow)) return Step::Done;
  if (auto removed = m_f.files->remove_file(plist); !removed.has_value()) {
    m_log.write("could not remove " + text_of(plist) + ": " + removed.error().detail());
    return Step::Deferred;
  }
  m_log.write("removed " + text_of(plist));
  return Step::Done;
}

// A failing getenv, such as when the variable is unset, counts as `Absent`. A value is cleared
// only when it lies inside one of `m_roots`.
Step Run::codex_cli_path() {
  const auto current = m_f.launchctl("getenv", "CODEX_CLI_PATH");
  if (!ran_successfully(current)) return Step::Absent;
  const std::string output = text::from_utf8_lossy(current->stdout_bytes);
  const std::string_view trimmed = text::trim(output);
  std::string_view value = trimmed;
  // Surrounding quotes are stripped after trimming, so the output `"/Applications/Velmo
  // Companion.app/x"` plus a newline becomes the bare path.
  while (value.starts_with('"'))
    value.remove_prefix(1);
  while (value.ends_with('"'))
    value.remove_suffix(1);
  const bool points_into_old_install =
      !value.empty() && std::ranges::any_of(m_roots, [&](const stdfs::path& root) {
        return m_f.scans->path_is_within(stdfs::path(value), root);
      });
  if (!points_into_old_install) return Step::Absent;

  if (!ran_successfully(m_f.launchctl("unsetenv", "CODEX_CLI_PATH"))) {
    m_log.write("could not clear CODEX_CLI_PATH");
    return Step::Deferred;
  }
  // The log records the value as launchctl printed it, quotes included.
  m_log.write("cleared CODEX_CLI_PATH (" + std::string(trimmed) + ")");
  return Step::Done;
}

// A bundle qualifies only when its Info.plist is a regular file and plutil prints exactly
// `kBundleIdentifier` after trimming.
bool Run::is_old_bundle(const stdfs::path& bundle) const {
  const stdfs::path info = bundle / "Contents" / "Info.plist";
  if (!fs::regular_file_at(info)) return false;
  const auto identifier = m_f.bundle_identifier(info);
  if (!ran_successfully(identifier)) return false;
  if (text::trim(text::from_utf8_lossy(identifier->stdout_bytes)) != kBundleIdentifier)
    return false;
  // Never the bundle this application itself runs from.
  return !(m_f.own_executable && m_f.scans->path_is_within(*m_f.own_executable, bundle));
}

// Each regular file in a bundle's Contents/MacOS is matched, by `codex_runtime::path_key`, against
// every process's executable. This process and processes whose executable is unknown are skipped.
// A bundle whose folder cannot be listed is skipped, and a listing error ends that bundle's list
// early.
void Run::stop_processes(const std::vector<stdfs::path>& bundles, const ProcessSnapshot& scan) {
  const std::vector<ProcessSnapshot::Process> processes = scan.processes();
  for (const stdfs::path& bundle : bundles) {
    std::error_code ec;
    stdfs::directory_iterator it(bundle / "Contents" / "MacOS", ec);
    if (ec) continue;
    std::vector<stdfs::path> files;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (fs::regular_file_at(it->path())) files.push_back(it->path());
    }
    for (const stdfs::path& file : files) {
      const std::string key = codex_runtime::path_key(file);
      for (const ProcessSnapshot::Process& p : processes) {
        if (p.pid == m_f.own_pid || !p.executable) continue;
        if (codex_runtime::path_key(*p.executable) == key) stop_process(file, p);
      }
    }
  }
}

// The process is sent Terminate and then polled every 100 ms for 5 s. It counts as ended when the
// table no longer has its id or shows a different start time under it. A failed refresh is not
// taken as ended. At the deadline it is sent Kill without waiting.
void Run::stop_process(const stdfs::path& file, const ProcessSnapshot::Process& process) {
  const pid_t pid = process.pid;
  m_log.write("stopping " + text_of(file) + " (" + std::to_string(pid) + ")");
  if (m_gone.contains(pid)) return;
  // Signals go only to the process the scan saw: once it has ended, its id may be given to
  // another program of the user's. Signal failures are left to the deadline.
  static_cast<void>(m_f.table->send_signal_if_same(pid, process.start_time,
                                                   ::velmo::platform::Signal::Terminate));
  const auto deadline = m_f.clock->now() + kTerminateLimit;
  while (m_f.clock->now() < deadline) {
    static_cast<void>(tasks::sleep_for(*m_f.clock, kPollInterval));
    const auto now = m_f.table->refresh(pid, ::velmo::platform::ProcessDetail::Executable);
    if (now.has_value() && (!now->has_value() || (*now)->start_time != process.start_time)) {
      m_gone.insert(pid);
      return;
    }
  }
  static_cast<void>(
      m_f.table->send_signal_if_same(pid, process.start_time, ::velmo::platform::Signal::Kill));
}

}  // namespace

Step remove_directory(const std::filesystem::path& folder, const ProcessSnapshot& scan,
                      const Log& log, fs::FileOps& files) {
  // A folder that is missing is `Absent`; one that any process in the snapshot uses, or whose
  // removal fails, is `Deferred` and logged.
  if (!fs::exists(folder, fs::Links::Follow)) return Step::Absent;
  if (!scan.users_of(folder).empty()) {
    log.write(text_of(folder) + " is in use; left for later");
    return Step::Deferred;
  }
  if (auto removed = remove_tree(folder, files); !removed.has_value()) {
    log.write("could not remove " + text_of(folder) + ": " + removed.error().detail());
    return Step::Deferred;
  }
  log.write("removed " + text_of(folder));
  return Step::Done;
}

std::vector<Step> run(const std::filesystem::path& old_data_dir, const Log& log,
                      const Facilities& facilities) {
  return Run(old_data_dir, log, facilities).go();
}

bool cleanup_legacy_install(const AppPaths& paths, const Facilities& facilities) {
  const stdfs::path marker = paths.root / "legacy-companion-cleanup.json";
  // The marker is the clean-up's own: a link in its place marks nothing.
  if (fs::regular_file_at(marker, fs::Links::Replace)) return true;

  const stdfs::path log_dir = paths.kestrin_dir / "logs";
  // When the log folder cannot be created the log gets no file, and the clean-up still runs.
  const Log log(facilities.files->create_directories(log_dir).has_value()
                    ? std::optional<stdfs::path>(log_dir / "legacy-cleanup.log")
                    : std::nullopt,
                *facilities.clock);

  const stdfs::path data_parent = paths.root.parent_path();
  // A data folder at the filesystem root has no usable parent, so nothing runs.
  if (data_parent.empty() || data_parent == paths.root) return false;
  const stdfs::path old_data = data_parent / "VelmoCompanion";
  // This guard keeps a run from deleting the application's own data when the data folder itself is
  // named "VelmoCompanion".
  if (old_data == paths.root) return false;

  const std::vector<Step> steps = run(old_data, log, facilities);
  // The marker is written only after a run with no deferred step, so any deferral brings a full
  // new run on the next start.
  if (std::ranges::find(steps, Step::Deferred) != steps.end()) {
    log.write("some steps did not finish; retrying on the next start");
    return false;
  }

  const std::string content =
      "{\"completedAt\":" + std::to_string(time::unix_seconds(facilities.clock->utc_now())) + "}";
  auto fd = fs::open_own_file(marker, fs::OwnFileWrite::Truncate, *facilities.files);
  // An open failure is carried into `written`, so both failures share the one log-and-return path.
  Result<void> written =
      fd.has_value() ? facilities.files->write_all(fd->get(), content) : Result<void>(fd.error());
  if (!written.has_value()) {
    log.write("could not record completion: " + written.error().detail());
    return false;
  }
  // A run in which every step was `Absent` completes without this line.
  if (std::ranges::find(steps, Step::Done) != steps.end())
    log.write("old Velmo Companion install removed");
  return true;
}

namespace {

class SystemSnapshot final : public ProcessSnapshot {
 public:
  explicit SystemSnapshot(ProcessScan scan) : m_scan(std::move(scan)) {}

  std::vector<pid_t> users_of(const stdfs::path& folder) const override {
    return m_scan.users_of(folder);
  }
  bool has_live_sessions(const std::vector<stdfs::path>& folders,
                         const std::vector<std::string>& names) const override {
    return m_scan.has_live_sessions(folders, names);
  }
  std::vector<Process> processes() const override {
    std::vector<Process> out;
    out.reserve(m_scan.processes().size());
    for (const ProcessScan::Process& p : m_scan.processes())
      out.push_back({p.pid, p.executable, p.start_time});
    return out;
  }

 private:
  ProcessScan m_scan;
};

class SystemScanProvider final : public ScanProvider {
 public:
  // Every call reads the process table anew; nothing is cached between snapshots.
  Result<std::unique_ptr<ProcessSnapshot>> scan() override {
    ProcessScan scan = VELMO_TRY(ProcessScan::create());
    return std::unique_ptr<ProcessSnapshot>(std::make_unique<SystemSnapshot>(std::move(scan)));
  }
  bool path_is_within(const stdfs::path& path, const stdfs::path& folder) const override {
    return process_scan::path_is_within(path, folder);
  }
};

}  // namespace

ScanProvider& system_scan_provider() {
  static SystemScanProvider provider;
  return provider;
}

// Home and own executable stay unset when they cannot be found. The launchctl wrapper uses the
// default real clock for its time limit.
Facilities system_facilities(ScanProvider& scans) {
  Facilities f;
  if (auto home = paths::home_dir(); home.has_value()) f.home = *home;
  f.uid = ::getuid();
  f.own_pid = ::getpid();
  if (auto exe = ::velmo::platform::own_executable(); exe.has_value()) f.own_executable = *exe;
  f.applications_root = ::velmo::platform::tools::applications_root();
  f.launchctl = [](std::string_view first, std::string_view second) {
    return platform::launchctl(first, second);
  };
  f.bundle_identifier = platform::plutil_bundle_identifier;
  f.scans = &scans;
  f.table = &::velmo::platform::system_process_table();
  f.clock = &tasks::real_clock();
  f.files = &fs::system_file_ops();
  return f;
}

namespace platform {

Result<process::Completion> launchctl(std::string_view first, std::string_view second,
                                      tasks::Clock& clock) {
  // No standard input is given, and `clock` bounds the run.
  return ::velmo::platform::tools::run(::velmo::platform::tools::Tool::Launchctl,
                                       {std::string(first), std::string(second)}, std::nullopt,
                                       clock);
}

Result<process::Completion> plutil_bundle_identifier(const std::filesystem::path& info_plist) {
  return ::velmo::platform::tools::run(
      ::velmo::platform::tools::Tool::Plutil,
      {"-extract", "CFBundleIdentifier", "raw", "-o", "-", info_plist.string()});
}

std::vector<Step> run(const std::filesystem::path& old_data_dir, const Log& log) {
  // It uses the shared system scan provider through the default argument.
  return legacy_cleanup::run(old_data_dir, log, system_facilities());
}

}  // namespace platform
}  // namespace velmo::legacy_cleanup

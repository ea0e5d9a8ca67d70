/*
 * Exercises the removal of an old companion install: its two launch agents and their property
 * lists, a launchd environment variable, app bundles, the old data folder and five Library
 * folders. The fixture lays out a home and an Applications folder in a temporary directory. It
 * hands legacy_cleanup::run and cleanup_legacy_install a Facilities set whose launchctl, plutil,
 * process table, scans and clock are FakeLaunchctl, a file-echoing lambda, FakeProcessTable,
 * FakeScans and a ManualClock. run returns one Step per piece. cleanup_legacy_install additionally
 * logs and, only when every step is done, writes a completion marker that stops later passes from
 * scanning at all.
 */
#include "runtime/legacy_cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/time.h"
#include "kill_test_support.h"
#include "platform/fake_process_table.h"
#include "platform/tools.h"
#include "runtime/process_scan.h"
#include "support/test_support.h"

namespace velmo::legacy_cleanup {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeProcessTable;
using Fate = FakeProcessTable::Fate;
using ::velmo::platform::Signal;

// Matches the gui/501 prefix of both targets, so FakeLaunchctl only reports them loaded when the
// cleanup builds its targets from this uid.
constexpr uid_t kUid = 501;
constexpr std::string_view kAgentTarget = "gui/501/app.velmo.companion.agent";
constexpr std::string_view kMainTarget = "gui/501/app.velmo.companion";

// A Completion carrying only an exit code and stdout, which is all FakeLaunchctl and the plutil
// lambdas need to answer with.
process::Completion exited(int code, std::string out = {}) {
  process::Completion c;
  c.exit_code = code;
  c.stdout_bytes = std::move(out);
  return c;
}

// launchd as the old companion left it: loaded targets (some deaf to bootout) and the
// user's launchd environment.
struct FakeLaunchctl {
  // std::less<> lets contains take a string_view without building a std::string.
  std::set<std::string, std::less<>> loaded;
  std::set<std::string, std::less<>> ignores_bootout;
  std::optional<std::string> codex_cli_path;  // getenv's output; none: not set
  bool unsetenv_fails = false;
  // Every call in order, so tests can assert that launchctl was never asked anything or count a
  // verb.
  std::vector<std::pair<std::string, std::string>> calls;

  Result<process::Completion> operator()(std::string_view verb, std::string_view arg) {
    calls.emplace_back(verb, arg);
    if (verb == "print") return exited(loaded.contains(arg) ? 0 : 113);
    if (verb == "bootout") {
      if (!ignores_bootout.contains(arg)) loaded.erase(std::string(arg));
      return exited(0);
    }
    if (verb == "getenv") return codex_cli_path ? exited(0, *codex_cli_path) : exited(1);
    if (verb == "unsetenv") {
      if (unsetenv_fails) return exited(1);
      codex_cli_path.reset();
      return exited(0);
    }
    return exited(64);
  }

  size_t count(std::string_view verb) const {
    return std::ranges::count_if(calls, [&](const auto& c) { return c.first == verb; });
  }
};

// Uses the production containment test, so the snapshots here decide whether a path is inside a
// folder exactly as the code under test does.
bool within(const stdfs::path& path, const stdfs::path& folder) {
  return process_scan::path_is_within(path, folder);
}

// A scan over the fake process table: a process uses a folder when its executable lies in it,
// or when a test says so (standing in for a use through its arguments).
class FakeScans final : public ScanProvider {
 public:
  explicit FakeScans(FakeProcessTable& table) : m_table(table) {}

  // What every snapshot's has_live_sessions returns, whatever paths and names it is asked about.
  bool live_sessions = false;
  // Extra pids reported by users_of for exactly this folder key; the lookup is an exact map match,
  // not a containment check.
  std::map<stdfs::path, std::vector<pid_t>> argument_users;
  // Counts calls to scan, so a test can show that a finished cleanup does not scan again.
  int scans = 0;
  std::function<void()> after_scan;  // once, after the next scan

  // Copies pid, executable and start time from the table. after_scan runs once the listing is
  // taken, so a change it makes to the table is missing from this snapshot but seen by any later
  // signal.
  Result<std::unique_ptr<ProcessSnapshot>> scan() override {
    ++scans;
    auto listed = VELMO_TRY(m_table.list(::velmo::platform::ProcessDetail::Executable));
    auto snapshot = std::make_unique<Snapshot>();
    // The snapshot reads live_sessions and argument_users through owner when asked, not when
    // taken, so it must not outlive this FakeScans.
    snapshot->owner = this;
    for (const auto& p : listed)
      snapshot->list.push_back({p.pid, p.executable, p.start_time});
    // std::exchange empties the callback before calling it, so it runs at most once.
    if (after_scan) std::exchange(after_scan, nullptr)();
    return std::unique_ptr<ProcessSnapshot>(std::move(snapshot));
  }
  bool path_is_within(const stdfs::path& path, const stdfs::path& folder) const override {
    return within(path, folder);
  }

 private:
  struct Snapshot final : ProcessSnapshot {
    const FakeScans* owner = nullptr;
    std::vector<Process> list;

    // Pids whose executable lies in the folder, followed by any argument users; a pid that is both
    // appears twice.
    std::vector<pid_t> users_of(const stdfs::path& folder) const override {
      std::vector<pid_t> out;
      for (const auto& p : list) {
        if (p.executable && within(*p.executable, folder)) out.push_back(p.pid);
      }
      if (auto it = owner->argument_users.find(folder); it != owner->argument_users.end())
        out.insert(out.end(), it->second.begin(), it->second.end());
      return out;
    }
    bool has_live_sessions(const std::vector<stdfs::path>&,
                           const std::vector<std::string>&) const override {
      return owner->live_sessions;
    }
    std::vector<Process> processes() const override { return list; }
  };

  FakeProcessTable& m_table;
};

class LegacyCleanupTest : public ::testing::Test {
 protected:
  LegacyCleanupTest() {
    // Waits inside the cleanup return at once while the clock moves forward by the amount waited,
    // which lets tests measure grace periods such as the five seconds before a kill.
    m_clock.set_auto_advance(tasks::AutoAdvance::On);
    stdfs::create_directories(home());
    stdfs::create_directories(apps());
    // Creates the application folders that the marker and the log are written into.
    VELMO_MUST(paths().ensure());
  }

  stdfs::path home() const { return m_dir.path() / "home"; }
  stdfs::path apps() const { return m_dir.path() / "Applications"; }
  stdfs::path support() const { return home() / "Library" / "Application Support"; }
  stdfs::path old_data() const { return support() / "VelmoCompanion"; }
  AppPaths paths() const { return VELMO_MUST(AppPaths::from_root(support() / "VelmoDesktop")); }
  stdfs::path system_bundle() const { return apps() / "Velmo Companion.app"; }
  stdfs::path user_bundle() const { return home() / "Applications" / "Velmo Companion.app"; }
  stdfs::path plist(std::string_view label) const {
    return home() / "Library" / "LaunchAgents" / (std::string(label) + ".plist");
  }
  // The cleanup's log, inside kestrin_dir; log_lines reads it back.
  stdfs::path log_file() const { return paths().kestrin_dir / "logs" / "legacy-cleanup.log"; }
  // Only the app-named subfolders; the Library folders that hold them, such as Caches, must
  // survive.
  std::vector<stdfs::path> library_folders() const {
    const stdfs::path lib = home() / "Library";
    return {lib / "Caches" / "app.velmo.companion", lib / "WebKit" / "app.velmo.companion",
            lib / "HTTPStorages" / "app.velmo.companion",
            lib / "Application Support" / "app.velmo.companion",
            lib / "Saved Application State" / "app.velmo.companion.savedState"};
  }

  // A bundle whose Info.plist names `identifier` (the fake plutil prints the file's text).
  void make_bundle(const stdfs::path& bundle, std::string_view identifier = kBundleIdentifier) {
    // The Info.plist holds just the identifier and a newline, and facilities() returns the file's
    // text as plutil's output. A bundle made with the default identifier is therefore recognised
    // despite the trailing newline.
    testing::write_all(bundle / "Contents" / "Info.plist", std::string(identifier) + "\n");
    testing::write_all(bundle / "Contents" / "MacOS" / "velmo-companion-desktop", "#!");
    testing::write_all(bundle / "Contents" / "Resources" / "app.asar", "data");
  }

  // Every piece an old install can have, all of it there.
  void make_old_install() {
    make_bundle(system_bundle());
    make_bundle(user_bundle());
    testing::write_all(old_data() / "sessions" / "one.json", "{}");
    for (std::string_view label : {"app.velmo.companion.agent", "app.velmo.companion"})
      testing::write_all(plist(label), "<plist/>");
    m_launchctl.loaded = {std::string(kAgentTarget), std::string(kMainTarget)};
    // launchctl getenv output is read with quotes and a trailing newline, pointing into the user's
    // copy of the old bundle.
    m_launchctl.codex_cli_path =
        "\"" + (user_bundle() / "Contents" / "MacOS" / "codex-bridge").string() + "\"\n";
    for (const auto& folder : library_folders())
      testing::write_all(folder / "state", "x");
  }

  // Only pid and executable are set; start_time keeps its default.
  void add_process(pid_t pid, const stdfs::path& executable, Fate fate = Fate::ExitsOnTerminate) {
    ::velmo::platform::ProcessInfo info;
    info.pid = pid;
    info.executable = executable;
    m_table.add(info, fate);
  }

  // own_pid and own_executable place this application outside the old bundles, so its own process
  // and bundle are never targets. files is the real file layer, which the kill test swaps out.
  Facilities facilities() {
    Facilities f;
    f.home = home();
    f.uid = kUid;
    f.own_pid = 999;
    f.own_executable = m_dir.path() / "Velmo Desktop.app" / "Contents" / "MacOS" / "velmo-desktop";
    f.applications_root = apps();
    // Captures this rather than a copy, so a test that reassigns m_launchctl between runs is still
    // the one answering.
    f.launchctl = [this](std::string_view a, std::string_view b) { return m_launchctl(a, b); };
    f.bundle_identifier = [](const stdfs::path& info) -> Result<process::Completion> {
      return exited(0, testing::read_all(info));
    };
    f.scans = &m_scans;
    f.table = &m_table;
    f.clock = &m_clock;
    f.files = &fs::system_file_ops();
    return f;
  }

  std::vector<Step> run_once(const Log& log = Log()) {
    return legacy_cleanup::run(old_data(), log, facilities());
  }

  // Each log line is digits, a space and the text. The prefix is checked to be numeric and
  // stripped, so "42 removed /x" yields "removed /x". A final newline ends the loop without adding
  // an empty line.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::string text = stdfs::exists(log_file()) ? testing::read_all(log_file()) : "";
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      const size_t space = line.find(' ');
      EXPECT_NE(space, std::string::npos);
      EXPECT_TRUE(std::ranges::all_of(line.substr(0, space), ::isdigit)) << line;
      lines.push_back(line.substr(space + 1));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

  testing::TempDir m_dir;
  tasks::ManualClock m_clock;
  FakeLaunchctl m_launchctl;
  FakeProcessTable m_table;
  // Declared after m_table because it holds a reference to it, and members are initialised in
  // declaration order.
  FakeScans m_scans{m_table};
};

using enum Step;

TEST_F(LegacyCleanupTest, NothingInstalledIsAbsentEverywhereAndCompletesAtOnce) {
  // Nine steps with no bundle found: two launch agents, the environment variable, the old data
  // folder and five Library folders. Each old bundle found adds one step at index 3.
  EXPECT_EQ(run_once(), (std::vector<Step>{Absent, Absent, Absent, Absent, Absent, Absent, Absent,
                                           Absent, Absent}));
  EXPECT_EQ(m_launchctl.count("bootout"), 0u);
  EXPECT_EQ(m_launchctl.count("unsetenv"), 0u);

  const auto start = m_clock.utc_now();
  EXPECT_TRUE(cleanup_legacy_install(paths(), facilities()));
  // The completion marker holds the clock's time at completion as unix seconds.
  EXPECT_EQ(testing::read_all(paths().root / "legacy-companion-cleanup.json"),
            "{\"completedAt\":" + std::to_string(::velmo::time::unix_seconds(start)) + "}");
  // Absent pieces are not logged, and with the log folder not created here the log file does not
  // exist.
  EXPECT_TRUE(log_lines().empty());
  // With the marker there, nothing is looked at again.
  const int scans = m_scans.scans;
  EXPECT_TRUE(cleanup_legacy_install(paths(), facilities()));
  // With the marker present, the second call returns true without taking a single scan.
  EXPECT_EQ(m_scans.scans, scans);
}

TEST_F(LegacyCleanupTest, RemovesEveryPartOfAnOldInstall) {
  make_old_install();
  add_process(4242, system_bundle() / "Contents" / "MacOS" / "velmo-companion-desktop");
  // Same executable name, different app: only processes inside the old bundles are signalled, and
  // 4243 is left running.
  add_process(4243, apps() / "Other.app" / "Contents" / "MacOS" / "velmo-companion-desktop");
  const Log log(log_file());
  stdfs::create_directories(log_file().parent_path());

  EXPECT_EQ(run_once(log),
            (std::vector<Step>{Done, Done, Done, Done, Done, Done, Done, Done, Done, Done, Done}));
  for (const auto& gone : {system_bundle(), user_bundle(), old_data(),
                           plist("app.velmo.companion.agent"), plist("app.velmo.companion")}) {
    EXPECT_FALSE(stdfs::exists(gone)) << gone;
  }
  for (const auto& folder : library_folders())
    EXPECT_FALSE(stdfs::exists(folder)) << folder;
  // The Library folder holding the old cache folder stays.
  EXPECT_TRUE(stdfs::exists(home() / "Library" / "Caches"));
  EXPECT_TRUE(m_launchctl.loaded.empty());
  EXPECT_FALSE(m_launchctl.codex_cli_path);
  // Only Terminate for 4242, because its fate ends it on Terminate, so no Kill follows.
  EXPECT_EQ(m_table.signals(), (std::vector<std::pair<pid_t, Signal>>{{4242, Signal::Terminate}}));
  EXPECT_TRUE(m_table.contains(4243));

  // The log keeps the quotes as read and drops only the trailing newline.
  const std::string quoted =
      "\"" + (user_bundle() / "Contents" / "MacOS" / "codex-bridge").string() + "\"";
  const std::vector<std::string> lines = log_lines();
  const std::vector<std::string> expected_start = {
      "stopped launch agent app.velmo.companion.agent",
      "removed " + plist("app.velmo.companion.agent").string(),
      "stopped launch agent app.velmo.companion",
      "removed " + plist("app.velmo.companion").string(),
      "cleared CODEX_CLI_PATH (" + quoted + ")",
      "stopping " + (system_bundle() / "Contents" / "MacOS" / "velmo-companion-desktop").string() +
          " (4242)",
      "removed " + system_bundle().string(),
      "removed " + user_bundle().string(),
      "removed " + old_data().string(),
  };
  // Five more lines follow the ones checked; their text is not compared.
  ASSERT_EQ(lines.size(), expected_start.size() + 5);
  EXPECT_TRUE(std::equal(expected_start.begin(), expected_start.end(), lines.begin()));
}

using LegacyCleanupSlowTest = LegacyCleanupTest;

// A kill -9 before any step of the application's pass (launchd is left as the fake had it, as
// if the stop had not happened): the next pass removes what is left and records completion.
TEST_F(LegacyCleanupSlowTest, KilledPassIsFinishedByTheNextOne) {
  const stdfs::path marker = paths().root / "legacy-companion-cleanup.json";
  int step = 1;
  for (;; ++step) {
    SCOPED_TRACE(step);
    // Each step rebuilds the whole old install. The child's launchctl calls change only its own
    // forked copy of FakeLaunchctl, so to the parent launchd looks untouched.
    stdfs::remove_all(home());
    stdfs::remove_all(apps());
    stdfs::create_directories(apps());
    VELMO_MUST(paths().ensure());
    make_old_install();
    const bool killed =
        runtime_test::killed_before_step(step, [&](fs::FileOps& ops) -> Result<void> {
          Facilities f = facilities();
          f.files = &ops;
          if (!cleanup_legacy_install(paths(), f)) return AppError::io("not complete");
          return ok();
        });
    if (!killed) break;
    // The parent's pass, on real file operations, has to finish from whatever state the kill left
    // and then write the marker.
    EXPECT_TRUE(cleanup_legacy_install(paths(), facilities()));
    EXPECT_TRUE(stdfs::is_regular_file(marker));
    for (const auto& gone : {system_bundle(), user_bundle(), old_data(),
                             plist("app.velmo.companion.agent"), plist("app.velmo.companion")}) {
      EXPECT_FALSE(stdfs::exists(gone)) << gone;
    }
    for (const auto& folder : library_folders())
      EXPECT_FALSE(stdfs::exists(folder)) << folder;
  }
  // A full pass takes more than ten file-changing steps, so kills landed across the whole removal.
  EXPECT_GT(step, 10);
}

TEST_F(LegacyCleanupTest, ApplicationPassLogsTheRemovalAndRecordsCompletion) {
  make_old_install();
  EXPECT_TRUE(cleanup_legacy_install(paths(), facilities()));
  EXPECT_FALSE(stdfs::exists(system_bundle()));
  EXPECT_FALSE(stdfs::exists(old_data()));
  EXPECT_TRUE(stdfs::is_regular_file(paths().root / "legacy-companion-cleanup.json"));
  const auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "old Velmo Companion install removed");
  // Stamped by the clean-up's clock.
  EXPECT_TRUE(testing::read_all(log_file())
                  .ends_with(std::to_string(::velmo::time::unix_seconds(m_clock.utc_now())) +
                             " old Velmo Companion install removed\n"));
}

// The clean-up holds the operation lock: a FIFO where its log or its completion marker goes
// (opening one for writing waits for a reader) must not stall it.
TEST_F(LegacyCleanupTest, AFifoInPlaceOfTheLogOrTheMarkerDoesNotStallIt) {
  make_old_install();
  stdfs::create_directories(log_file().parent_path());
  ASSERT_EQ(::mkfifo(log_file().c_str(), 0600), 0);
  const stdfs::path marker = paths().root / "legacy-companion-cleanup.json";
  ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);

  // The old install is still removed, but the pass reports not complete. The FIFOs stay FIFOs:
  // neither the log nor the marker is written through or replaced.
  EXPECT_FALSE(cleanup_legacy_install(paths(), facilities()));
  EXPECT_FALSE(stdfs::exists(system_bundle()));
  EXPECT_EQ(stdfs::status(log_file()).type(), stdfs::file_type::fifo);
  EXPECT_EQ(stdfs::status(marker).type(), stdfs::file_type::fifo);
}

TEST_F(LegacyCleanupTest, AnotherProgramUsingTheOldFilesDefersEverything) {
  make_old_install();
  m_scans.live_sessions = true;
  const Log log(log_file());
  stdfs::create_directories(log_file().parent_path());

  // Live sessions stop everything before the first launchctl call: a single Deferred step and
  // nothing removed.
  EXPECT_EQ(run_once(log), std::vector<Step>{Deferred});
  EXPECT_TRUE(m_launchctl.calls.empty());
  EXPECT_TRUE(stdfs::exists(system_bundle()));
  EXPECT_TRUE(stdfs::exists(plist("app.velmo.companion")));
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{
                "old sessions or bridges are running; cleanup waits until they finish"});

  EXPECT_FALSE(cleanup_legacy_install(paths(), facilities()));
  // A deferred pass writes no completion marker, so the next start tries again.
  EXPECT_FALSE(stdfs::exists(paths().root / "legacy-companion-cleanup.json"));
  EXPECT_EQ(log_lines().back(), "some steps did not finish; retrying on the next start");

  // Once the other program is gone, the next pass finishes the job.
  m_scans.live_sessions = false;
  EXPECT_TRUE(cleanup_legacy_install(paths(), facilities()));
  EXPECT_EQ(log_lines().back(), "old Velmo Companion install removed");
}

TEST_F(LegacyCleanupTest, ProcessThatIgnoresTerminateIsKilledAfterFiveSeconds) {
  make_bundle(system_bundle());
  add_process(77, system_bundle() / "Contents" / "MacOS" / "velmo-companion-desktop",
              Fate::ExitsOnKill);
  const auto start = m_clock.now();
  const auto steps = run_once();
  // Exactly five seconds of clock time pass between Terminate and the Kill that follows it.
  EXPECT_EQ(m_clock.now() - start, std::chrono::seconds(5));
  EXPECT_EQ(m_table.signals(),
            (std::vector<std::pair<pid_t, Signal>>{{77, Signal::Terminate}, {77, Signal::Kill}}));
  ASSERT_EQ(steps.size(), 10u);
  // Index 3 is the bundle step whenever a bundle is found.
  EXPECT_EQ(steps[3], Done);  // the bundle, free once the process is gone
  EXPECT_FALSE(stdfs::exists(system_bundle()));
}

// The old program ended by itself after the scan and its id went to another of the user's
// programs: that one is never signalled, and the bundle is free.
TEST_F(LegacyCleanupTest, AProcessIdGivenToALaterProcessIsNeverSignalled) {
  make_bundle(system_bundle());
  ::velmo::platform::ProcessInfo old;
  old.pid = 79;
  old.executable = system_bundle() / "Contents" / "MacOS" / "velmo-companion-desktop";
  // The later process shares the pid but has a different start time and executable. No signal at
  // all shows that the cleanup checks which process holds the pid before signalling.
  old.start_time = 1000;
  m_table.add(old, Fate::NeverExits);
  // Hand the id to a later process between the scan and the signal.
  m_scans.after_scan = [this] {
    ::velmo::platform::ProcessInfo later;
    later.pid = 79;
    later.executable = "/usr/bin/editor";
    later.start_time = 1004;
    m_table.add(later, Fate::ExitsOnTerminate);
  };
  const auto steps = run_once();
  EXPECT_EQ(m_table.signals(), (std::vector<std::pair<pid_t, Signal>>{}));
  EXPECT_TRUE(m_table.contains(79));
  ASSERT_EQ(steps.size(), 10u);
  // The scanned process is no longer in the table, so nothing uses the bundle.
  EXPECT_EQ(steps[3], Done);
  EXPECT_FALSE(stdfs::exists(system_bundle()));
}

TEST_F(LegacyCleanupTest, ProcessThatOutlivesTheKillLeavesItsBundleForLater) {
  make_bundle(system_bundle());
  add_process(78, system_bundle() / "Contents" / "MacOS" / "velmo-companion-desktop",
              Fate::NeverExits);
  const Log log(log_file());
  stdfs::create_directories(log_file().parent_path());
  // NeverExits survives Terminate and Kill, so the bundle step is Deferred and logged as in use.
  const auto steps = run_once(log);
  ASSERT_EQ(steps.size(), 10u);
  EXPECT_EQ(steps[3], Deferred);
  EXPECT_TRUE(stdfs::exists(system_bundle()));
  EXPECT_EQ(log_lines().back(), system_bundle().string() + " is in use; left for later");
}

// The property lists are the old companion's names in the user's folder; one that is a link
// leads to someone else's file, which stays.
TEST_F(LegacyCleanupTest, APropertyListThatIsALinkIsRemovedWithoutItsTarget) {
  testing::TempDir elsewhere;
  testing::write_all(elsewhere.path() / "other.plist", "<plist>another user's</plist>");
  stdfs::create_directories(plist("app.velmo.companion").parent_path());
  stdfs::create_symlink(elsewhere.path() / "other.plist", plist("app.velmo.companion"));
  const auto steps = run_once();
  // Index 1 is the second launch agent's step; removing its link counts as Done.
  ASSERT_EQ(steps.size(), 9u);
  EXPECT_EQ(steps[1], Done);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(plist("app.velmo.companion"))));
  EXPECT_EQ(testing::read_all(elsewhere.path() / "other.plist"), "<plist>another user's</plist>");
}

TEST_F(LegacyCleanupTest, LaunchAgentDeafToBootoutKeepsItsPropertyList) {
  testing::write_all(plist("app.velmo.companion.agent"), "<plist/>");
  m_launchctl.loaded = {std::string(kAgentTarget)};
  m_launchctl.ignores_bootout = {std::string(kAgentTarget)};
  const Log log(log_file());
  stdfs::create_directories(log_file().parent_path());
  const auto start = m_clock.now();
  const auto steps = run_once(log);
  // The cleanup waits at least ten seconds of clock time, and less than 10.2, for the target to
  // unload.
  EXPECT_GE(m_clock.now() - start, std::chrono::seconds(10));
  EXPECT_LT(m_clock.now() - start, std::chrono::milliseconds(10'200));
  ASSERT_EQ(steps.size(), 9u);
  // The agent is still loaded, so its property list stays and the step is retried later; the other
  // agent has nothing and is Absent.
  EXPECT_EQ(steps[0], Deferred);
  EXPECT_EQ(steps[1], Absent);
  EXPECT_TRUE(stdfs::exists(plist("app.velmo.companion.agent")));
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{"could not stop launch agent app.velmo.companion.agent"});
}

TEST_F(LegacyCleanupTest, CodexCliPathIsClearedOnlyWhenItPointsIntoTheOldInstall) {
  struct Case {
    std::string_view name;
    std::optional<std::string> value;
    bool unsetenv_fails;
    Step step;
  };
  const std::string in_bundle = (system_bundle() / "Contents" / "MacOS" / "bridge").string();
  // White space and quotes are trimmed before matching. The old data folder matches regardless of
  // letter case, and the bundle must contain the path as a whole component, so "...app2/bin" is
  // outside. A value of only quotes counts as unset, and a failing unsetenv gives Deferred.
  const Case cases[] = {
      {"not set", std::nullopt, false, Absent},
      {"quoted, inside the old bundle", "  \"" + in_bundle + "\"\n", false, Done},
      {"inside the old data folder, other letter case",
       (support() / "velmocompanion" / "bin" / "codex").string(), false, Done},
      {"this application's own bridge",
       (m_dir.path() / "Velmo Desktop.app" / "Contents" / "Resources" / "bridge").string(), false,
       Absent},
      {"a sibling whose name starts like the bundle", system_bundle().string() + "2/bin", false,
       Absent},
      {"only quotes", "\"\"\n", false, Absent},
      {"clearing fails", in_bundle, true, Deferred},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh FakeLaunchctl per case; facilities() reaches it through this, so the new object
    // answers.
    m_launchctl = FakeLaunchctl();
    m_launchctl.codex_cli_path = c.value;
    m_launchctl.unsetenv_fails = c.unsetenv_fails;
    const auto steps = run_once();
    ASSERT_EQ(steps.size(), 9u);
    EXPECT_EQ(steps[2], c.step);
    // unsetenv is called once for any value pointing into the old install, even when it fails, and
    // never otherwise.
    EXPECT_EQ(m_launchctl.count("unsetenv"), c.step == Absent ? 0u : 1u);
  }
}

TEST_F(LegacyCleanupTest, BundlesThatAreNotTheOldCompanionAreLeftAlone) {
  // The system bundle names another identifier, and the user's copy holds the running application,
  // so neither is an old bundle.
  make_bundle(system_bundle(), "com.example.other");
  make_bundle(user_bundle());
  add_process(5, system_bundle() / "Contents" / "MacOS" / "velmo-companion-desktop");
  add_process(6, user_bundle() / "Contents" / "MacOS" / "velmo-companion-desktop");
  Facilities f = facilities();
  // The running application itself lives in the user's copy.
  f.own_executable = user_bundle() / "Contents" / "MacOS" / "velmo-desktop";
  const auto steps = legacy_cleanup::run(old_data(), Log(), f);
  EXPECT_EQ(steps.size(), 9u);  // no bundle step
  EXPECT_TRUE(stdfs::exists(system_bundle()));
  EXPECT_TRUE(stdfs::exists(user_bundle()));
  // Neither process is signalled, although both run from these bundles.
  EXPECT_TRUE(m_table.signals().empty());

  // A plutil that fails counts the same.
  f.own_executable.reset();
  f.bundle_identifier = [](const stdfs::path&) -> Result<process::Completion> {
    return exited(1, std::string(kBundleIdentifier));
  };
  EXPECT_EQ(legacy_cleanup::run(old_data(), Log(), f).size(), 9u);
  EXPECT_TRUE(stdfs::exists(user_bundle()));
}

TEST_F(LegacyCleanupTest, RemovingAFolderNeverGoesThroughLinksOrFiles) {
  testing::TempDir elsewhere;
  testing::write_all(elsewhere.path() / "keep", "user data");
  const stdfs::path base = m_dir.path() / "cases";
  testing::write_all(base / "tree" / "a" / "b", "x");
  testing::write_all(base / "file", "x");
  stdfs::create_directories(base / "busy");
  stdfs::create_symlink(elsewhere.path(), base / "link");
  stdfs::create_symlink(base / "missing-target", base / "dangling");
  stdfs::create_symlink(elsewhere.path(), base / "tree" / "a" / "to-home");
  stdfs::create_symlink(elsewhere.path() / "keep", base / "tree" / "to-file");
  // Pid 31 counts as using busy, as a process naming it in its arguments would.
  m_scans.argument_users[base / "busy"] = {31};
  // One snapshot serves every case, as remove_directory takes it from the caller.
  const auto scan = VELMO_MUST(m_scans.scan());

  struct Case {
    std::string_view name;
    stdfs::path folder;
    Step step;
    bool remains;
  };
  // A regular file is refused and kept. A link to a folder is removed as a link, and its target
  // stays. A dangling link is reported Absent and left in place.
  const Case cases[] = {
      {"absent", base / "none", Absent, false},
      {"a tree", base / "tree", Done, false},
      {"a regular file", base / "file", Deferred, true},
      {"in use", base / "busy", Deferred, true},
      {"a link to a folder", base / "link", Done, false},
      {"a dangling link", base / "dangling", Absent, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(remove_directory(c.folder, *scan, Log()), c.step);
    // symlink_status sees links themselves, so a kept dangling link counts as remaining.
    EXPECT_EQ(stdfs::symlink_status(c.folder).type() != stdfs::file_type::not_found, c.remains);
  }
  // The links inside the tree were removed without following them into the other folder.
  EXPECT_EQ(testing::read_all(elsewhere.path() / "keep"), "user data");
}

TEST_F(LegacyCleanupTest, AFileInPlaceOfALibraryFolderIsDeferredOnEveryRun) {
  // A file with the first Library folder's name.
  testing::write_all(library_folders()[0], "not a folder");
  const Log log(log_file());
  stdfs::create_directories(log_file().parent_path());
  for (int pass = 0; pass < 2; ++pass) {
    const auto steps = run_once(log);
    ASSERT_EQ(steps.size(), 9u);
    EXPECT_EQ(steps[4], Deferred);
  }
  // Each pass defers the same step and logs the same reason again.
  EXPECT_EQ(log_lines(),
            std::vector<std::string>(
                2, "could not remove " + library_folders()[0].string() + ": Not a directory"));
  // The pass keeps returning false, so completion is never recorded while the file is there.
  EXPECT_FALSE(cleanup_legacy_install(paths(), facilities()));
}

TEST_F(LegacyCleanupTest, WithoutALogFolderTheCleanUpStillCompletes) {
  make_bundle(user_bundle());
  stdfs::remove_all(paths().kestrin_dir);
  // A file where the runtime home belongs leaves the log with no folder; the cleanup carries on
  // without logging.
  testing::write_all(paths().kestrin_dir, "a file where the runtime home belongs");
  EXPECT_TRUE(cleanup_legacy_install(paths(), facilities()));
  EXPECT_FALSE(stdfs::exists(user_bundle()));
  EXPECT_TRUE(stdfs::is_regular_file(paths().root / "legacy-companion-cleanup.json"));
}

TEST_F(LegacyCleanupTest, WithoutAHomeNothingIsTouched) {
  make_old_install();
  Facilities f = facilities();
  f.home.reset();
  // No home gives a single Deferred step. No launchctl call is made and no log is written,
  // although a log was given.
  EXPECT_EQ(legacy_cleanup::run(old_data(), Log(log_file()), f), std::vector<Step>{Deferred});
  EXPECT_TRUE(m_launchctl.calls.empty());
  EXPECT_FALSE(stdfs::exists(log_file()));
}

TEST_F(LegacyCleanupTest, AnUnreadableProcessTableCountsAsBusy) {
  make_old_install();
  // Reading the table fails with a permission error, and the scan fails with it.
  m_table.fail_list(AppError::io_errno(EACCES));
  const Log log(log_file());
  stdfs::create_directories(log_file().parent_path());
  EXPECT_EQ(run_once(log), std::vector<Step>{Deferred});
  EXPECT_TRUE(m_launchctl.calls.empty());
  EXPECT_TRUE(stdfs::exists(old_data()));
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{"could not read the process list; cleanup waits"});
}

TEST_F(LegacyCleanupTest, ClearsCodexCliPathThroughTheLaunchctlStandIn) {
  // The launchctl script from the test tools folder runs with VELMO_LAUNCHD_ROOT pointing into the
  // temporary directory.
  const testing::ScopedEnv root("VELMO_LAUNCHD_ROOT", (m_dir.path() / "launchd").c_str());
  using ::velmo::platform::tools::Tool;
  const stdfs::path launchctl = stdfs::path(VELMO_MACOS_TOOLS_DIR) / "launchctl";
  ::velmo::platform::tools::set_override_for_testing(Tool::Launchctl, launchctl);
  const std::string old_bridge = (old_data() / "bin" / "codex").string();
  process::Command set;
  set.argv = {launchctl.string(), "setenv", "CODEX_CLI_PATH", old_bridge};
  // The variable is set through the same script, so the cleanup finds it with a real getenv.
  ASSERT_TRUE(VELMO_MUST(process::run(set)).success());

  Facilities f = facilities();
  f.launchctl = [](std::string_view a, std::string_view b) { return platform::launchctl(a, b); };
  const Log log(log_file());
  stdfs::create_directories(log_file().parent_path());
  const auto steps = legacy_cleanup::run(old_data(), log, f);
  ASSERT_EQ(steps.size(), 9u);
  EXPECT_EQ(steps[2], Done);
  // This value carries no quotes and is logged as is.
  EXPECT_EQ(log_lines(), std::vector<std::string>{"cleared CODEX_CLI_PATH (" + old_bridge + ")"});
  // The variable reads back empty once cleared.
  EXPECT_EQ(VELMO_MUST(platform::launchctl("getenv", "CODEX_CLI_PATH")).stdout_bytes, "");
  ::velmo::platform::tools::reset_for_testing();
}

TEST_F(LegacyCleanupTest, ReadsTheBundleIdentifierWithThePlutilStandIn) {
  using ::velmo::platform::tools::Tool;
  ::velmo::platform::tools::set_override_for_testing(Tool::Plutil,
                                                     stdfs::path(VELMO_MACOS_TOOLS_DIR) / "plutil");
  const auto info_plist = [](std::string_view identifier) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleName</key><string>Velmo Companion</string>
<key>CFBundleIdentifier</key><string>)" +
           std::string(identifier) + R"(</string>
</dict></plist>
)";
  };
  make_bundle(system_bundle());
  // Real XML property lists, read by the plutil script; only the system bundle names
  // kBundleIdentifier.
  testing::write_all(system_bundle() / "Contents" / "Info.plist", info_plist(kBundleIdentifier));
  make_bundle(user_bundle());
  testing::write_all(user_bundle() / "Contents" / "Info.plist", info_plist("com.example.other"));

  Facilities f = facilities();
  f.bundle_identifier = platform::plutil_bundle_identifier;
  const auto steps = legacy_cleanup::run(old_data(), Log(), f);
  ::velmo::platform::tools::reset_for_testing();
  ASSERT_EQ(steps.size(), 10u);
  EXPECT_EQ(steps[3], Done);
  EXPECT_FALSE(stdfs::exists(system_bundle()));
  EXPECT_TRUE(stdfs::exists(user_bundle()));
}

// The old companion's window process, started from its bundle without arguments, as the
// system's scan finds it: not a reason to wait; it is signalled, and its bundle removed once it
// has ended. The signal goes to the fake table, which holds the process as the system lists it,
// so that the waits of the fake clock never ask the system.
TEST_F(LegacyCleanupTest, StopsTheOldWindowProcessFoundByTheSystemScan) {
  make_bundle(system_bundle());
  const stdfs::path executable = system_bundle() / "Contents" / "MacOS" / "velmo-companion-desktop";
  // A copy of cat at the bundle's executable path makes a real process run from inside the old
  // bundle.
  stdfs::copy_file("/bin/cat", executable, stdfs::copy_options::overwrite_existing);
  stdfs::permissions(executable, stdfs::perms::owner_all);

  // cat without arguments waits on its input; a close-on-exec pipe tells when exec is done.
  int input[2];
  int exec_done[2];
  ASSERT_EQ(::pipe(input), 0);
  // exec closes the write end of a close-on-exec pipe, so the parent's read sees end of file once
  // cat has replaced the child.
  ASSERT_EQ(::pipe2(exec_done, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(input[0], 0);
    ::close(input[1]);
    ::execl(executable.c_str(), executable.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(exec_done[1]);
  char byte = 0;
  // The parent closed its own write end above, so only the child's copy held this read open.
  ASSERT_EQ(::read(exec_done[0], &byte, 1), 0);
  ::close(exec_done[0]);
  // Takes the process as the system lists it, executable and start time included, and puts it in
  // the fake table so that signals go there.
  auto listed = ::velmo::platform::system_process_table().refresh(
      child, ::velmo::platform::ProcessDetail::Executable);
  ASSERT_TRUE(listed.has_value() && listed->has_value());
  m_table.add(**listed, Fate::ExitsOnTerminate);

  Facilities f = facilities();
  // The scan is the system's, so the real cat process is what makes the bundle busy.
  f.scans = &system_scan_provider();
  auto steps = legacy_cleanup::run(old_data(), Log(), f);
  EXPECT_EQ(m_table.signals(), (std::vector<std::pair<pid_t, Signal>>{{child, Signal::Terminate}}));
  ASSERT_EQ(steps.size(), 10u);
  // The process still runs (only the fake table took the signal), so its bundle waits.
  EXPECT_EQ(steps[3], Deferred);
  EXPECT_TRUE(stdfs::exists(system_bundle()));

  // The test ends the process itself and reaps it before the second pass.
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(input[1]);
  // With no process using the bundle now, the second pass removes it.
  steps = legacy_cleanup::run(old_data(), Log(), f);
  ASSERT_EQ(steps.size(), 10u);
  EXPECT_EQ(steps[3], Done);
  EXPECT_FALSE(stdfs::exists(system_bundle()));
}

// The log and the completion marker are the clean-up's own: a link planted in either place is
// replaced by the file, and what it leads to is never written.
TEST_F(LegacyCleanupTest, LinksInPlaceOfTheLogOrTheMarkerAreReplacedThemselves) {
  make_old_install();
  const stdfs::path outside = m_dir.path() / "outside";
  testing::write_all(outside / "profile", "the user's file");
  stdfs::create_directories(log_file().parent_path());
  stdfs::create_symlink(outside / "profile", log_file());
  const stdfs::path marker = paths().root / "legacy-companion-cleanup.json";
  stdfs::create_symlink(outside / "profile", marker);

  // Both links are replaced by regular files, and the file they led to keeps its text.
  EXPECT_TRUE(cleanup_legacy_install(paths(), facilities()));
  EXPECT_EQ(testing::read_all(outside / "profile"), "the user's file");
  EXPECT_FALSE(stdfs::is_symlink(log_file()));
  EXPECT_FALSE(stdfs::is_symlink(marker));
  EXPECT_TRUE(stdfs::is_regular_file(marker));
  EXPECT_EQ(log_lines().back(), "old Velmo Companion install removed");
}

TEST(LegacyCleanupToolsTest, RunsTheToolsWithExactlyTheirArgumentsAndNoInput) {
  testing::TempDir dir;
  const stdfs::path stub = dir.path() / "stub";
  // The script prints each argument in brackets and then echoes its input through cat. Output
  // ending right after the arguments shows the tools get no input.
  testing::write_all(stub, "#!/bin/sh\nprintf '[%s]' \"$@\"\ncat\n");
  stdfs::permissions(stub, stdfs::perms::owner_all);
  using ::velmo::platform::tools::Tool;
  ::velmo::platform::tools::set_override_for_testing(Tool::Launchctl, stub);
  ::velmo::platform::tools::set_override_for_testing(Tool::Plutil, stub);

  auto launchctl = platform::launchctl("getenv", "CODEX_CLI_PATH");
  ASSERT_OK(launchctl);
  EXPECT_EQ(launchctl->stdout_bytes, "[getenv][CODEX_CLI_PATH]");
  auto plutil = platform::plutil_bundle_identifier("/A b/Info.plist");
  ASSERT_OK(plutil);
  // The path with a space stays one argument.
  EXPECT_EQ(plutil->stdout_bytes, "[-extract][CFBundleIdentifier][raw][-o][-][/A b/Info.plist]");

  ::velmo::platform::tools::set_override_for_testing(Tool::Launchctl, dir.path() / "none");
  // A tool that cannot be started gives an error, not a Completion.
  EXPECT_FALSE(platform::launchctl("print", "gui/1/x").has_value());
  ::velmo::platform::tools::reset_for_testing();
}

// The clean-up runs under the operation lock: a launchctl that never answers must not hold it
// for ever.
TEST(LegacyCleanupToolsTest, LaunchctlThatNeverAnswersIsStoppedAtItsLimit) {
  testing::TempDir dir;
  const stdfs::path stub = dir.path() / "stub";
  // The script never exits by itself.
  testing::write_all(stub, "#!/bin/sh\nexec sleep 3600\n");
  stdfs::permissions(stub, stdfs::perms::owner_all);
  using ::velmo::platform::tools::Tool;
  ::velmo::platform::tools::set_override_for_testing(Tool::Launchctl, stub);
  tasks::ManualClock clock;
  auto running = std::async(std::launch::async,
                            [&clock] { return platform::launchctl("print", "gui/1/x", clock); });
  // Waits until launchctl has started waiting on the clock, so the advance below cannot come
  // before the wait begins.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(::velmo::platform::tools::kLaunchctlLimit);
  auto done = running.get();
  ::velmo::platform::tools::reset_for_testing();
  ASSERT_OK(done);
  // Reaching the limit gives a successful result marked timed_out, not an error.
  EXPECT_TRUE(done->timed_out);
}

}  // namespace
}  // namespace velmo::legacy_cleanup

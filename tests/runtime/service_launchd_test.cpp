// The background service's life cycle on the launchctl stand-in, with the stand-in runtime as
// its job.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.h"
#include "platform/process_table.h"
#include "platform/tools.h"
#include "runtime/runtime.h"
#include "runtime/service.h"
#include "support/test_support.h"

namespace velmo {
namespace {

using testing::read_all;
using testing::ScopedEnv;
using testing::ScopedHome;
using testing::TempDir;
using testing::write_all;

const std::vector<std::string> kInstallTexts = {"正在安装后台服务…", "正在等待后台服务上线…",
                                                "后台服务已启动。"};

// Splits text at each '\n' with getline, so a trailing newline adds no empty last element and
// empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// Counts matches of part in text; the search resumes one past each hit, so overlapping matches
// each count: "aaa" holds "aa" twice.
std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

AppPaths paths_under(const std::filesystem::path& root) {
  return VELMO_MUST(AppPaths::from_root(root));
}

// Each test gets its own home directory, a temporary launchd root that VELMO_LAUNCHD_ROOT points
// the test launchctl script at, and a manual clock shared by every controller the test builds.
class ServiceLaunchdTest : public ::testing::Test {
 protected:
  // The launchctl override is set before any controller exists, so every launchctl call in the
  // test goes to the script in VELMO_MACOS_TOOLS_DIR. Auto-advance lets the controller's timed
  // waits run on without the test moving the clock by hand. The call log starts empty so that
  // calls() reports only this test's calls.
  ServiceLaunchdTest() {
    platform::tools::set_override_for_testing(
        platform::tools::Tool::Launchctl,
        std::filesystem::path(VELMO_MACOS_TOOLS_DIR) / "launchctl");
    m_clock.set_auto_advance(tasks::AutoAdvance::On);
    write_all(m_launchd.path() / "calls.log", "");
  }
  // The uninstall runs before the tool override is reset, so it still reaches the test launchctl.
  // Its result is ignored because a test may have left nothing installed.
  ~ServiceLaunchdTest() override {
    // Whatever a test left running goes with the test.
    static_cast<void>(controller().perform(ServiceAction::Uninstall));
    platform::tools::reset_for_testing();
  }

  // A fresh controller is built on every call over the same paths and clock, so whatever a test
  // checks between calls has to live in files and in the launchd root, not in a controller object.
  ServiceController controller() {
    ServiceController::Links links;
    links.resolve_codex_binary = [this] { return std::optional(m_home.path() / "codex"); };
    links.resolve_claude_engine = [] { return std::optional<std::filesystem::path>(); };
    links.claude_launcher_script = [](const std::filesystem::path&) { return std::string(); };
    links.bridge_proxy_path = [this]() -> Result<std::filesystem::path> {
      return m_home.path() / "proxy";
    };
    links.current_executable = [] { return Result<std::filesystem::path>("/velmo-desktop"); };
    return ServiceController(m_paths, links, m_clock);
  }

  // The shipped runtime, started on the Node.js of this machine in place of the ChatGPT
  // application's.
  void install_runtime() {
    // The runtime is first installed from the shipped resource bundle, and then its executable is
    // replaced by a shell script that runs this machine's node on package-dist/index.mjs next to
    // the script, passing its arguments on.
    RuntimeManager runtime(m_paths.runtime_dir);
    ASSERT_OK(runtime.install_from_bundle(VELMO_RESOURCES_DIR, nullptr));
    write_all(runtime.executable(), std::string("#!/bin/sh\nexec '") + VELMO_NODE +
                                        "' \"$(dirname \"$0\")/package-dist/index.mjs\" \"$@\"\n");
  }

  // The texts are cleared first, so after each action m_texts holds only that action's progress
  // texts, in the order they were reported.
  Result<ServiceState> perform(ServiceAction action) {
    m_texts.clear();
    return controller().perform_with_progress(
        action, [this](std::string_view text) { m_texts.emplace_back(text); });
  }

  // The lines of the call log since the last clear, without the tool's name.
  std::vector<std::string> calls() {
    // Drops the first word of each line; a line with no space has find return npos, and npos + 1
    // wraps to 0, so the whole line is kept.
    std::vector<std::string> out;
    for (std::string& line : lines(read_all(m_launchd.path() / "calls.log"))) {
      out.push_back(line.substr(line.find(' ') + 1));
    }
    return out;
  }
  void clear_calls() { write_all(m_launchd.path() / "calls.log", ""); }
  // Writes a file named after a launchctl verb (or a variant such as bootout-linger) under
  // faults/; the tests put in text such as "exit 5" followed by stderr lines, "hang", a number of
  // seconds, or nothing at all.
  void fault(const std::string& name, const std::string& text) {
    write_all(m_launchd.path() / "faults" / name, text);
  }

  // Calls the test launchctl directly rather than through the controller, reads the number after
  // "\tpid = " (the 7 characters skipped), and gives nullopt when the run fails or prints no pid
  // line.
  std::optional<pid_t> job_pid() {
    process::Command print;
    print.argv = {std::string(VELMO_MACOS_TOOLS_DIR) + "/launchctl", "print",
                  service::service_target()};
    auto done = process::run(print);
    if (!done.has_value()) return std::nullopt;
    std::size_t at = done->stdout_bytes.find("\tpid = ");
    if (at == std::string::npos) return std::nullopt;
    return std::stoi(done->stdout_bytes.substr(at + 7));
  }
  // The refresh yields an optional of an optional: gone holds only when the lookup worked and
  // found no such process, so a failed lookup counts as not gone.
  static bool gone(pid_t pid) {
    auto now = platform::system_process_table().refresh(pid, platform::ProcessDetail::Executable);
    return now.has_value() && !now->has_value();
  }

  ScopedHome m_home;
  TempDir m_launchd;
  // Members are built in declaration order, so m_launchd exists before its path is exported here,
  // and m_home exists before m_paths is placed under it.
  ScopedEnv m_root{"VELMO_LAUNCHD_ROOT", m_launchd.path().c_str()};
  AppPaths m_paths = paths_under(m_home.path() / "Library/Application Support/VelmoDesktop");
  tasks::ManualClock m_clock;
  std::vector<std::string> m_texts;
};

using ServiceLaunchdSlowTest = ServiceLaunchdTest;

TEST_F(ServiceLaunchdSlowTest, LifeCycleOfTheServiceOnTheStandIn) {
  install_runtime();
  const std::string target = service::service_target();
  const std::string plist = service::macos_plist_path().string();

  // Install first unloads any old job and looks twice, then enables, bootstraps the property list
  // into the domain, kickstarts with -k and looks once more to confirm the job is up.
  auto state = perform(ServiceAction::Install);
  ASSERT_OK(state);
  EXPECT_EQ(*state, ServiceState::Running);
  EXPECT_EQ(m_texts, kInstallTexts);
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "bootout " + target, "print " + target, "print " + target,
                         "enable " + target, "bootstrap " + service::domain_target() + " " + plist,
                         "kickstart -k " + target, "print " + target}));
  std::string text = read_all(plist);
  // The property list must run the controller's executable with the arguments daemon start-sync
  // --takeover, and it must name the relay URL exactly three times.
  EXPECT_NE(text.find("<array><string>" + controller().executable().string() +
                      "</string><string>daemon</string><string>start-sync</string>"
                      "<string>--takeover</string></array>"),
            std::string::npos);
  EXPECT_EQ(count(text, "https://relay.velmo.example"), 3u);
  std::optional<pid_t> first = job_pid();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(controller().status(), ServiceState::Running);

  // The runtime answers for its account from the access key.
  EXPECT_EQ(controller().account_status(), AccountStatus::SignedOut);
  // The account status follows the presence of the access key file alone; the contents "{}" are
  // enough for it to read as Authenticated.
  write_all(m_paths.kestrin_dir / "servers/velmo/access.key", "{}");
  EXPECT_EQ(controller().account_status(), AccountStatus::Authenticated);

  state = perform(ServiceAction::Stop);
  ASSERT_OK(state);
  EXPECT_EQ(*state, ServiceState::Stopped);
  EXPECT_EQ(m_texts, (std::vector<std::string>{"正在停止后台服务…", "正在确认后台服务已停止…",
                                               "后台服务已停止。"}));
  // The pid recorded before the stop must no longer be running, so the stop really ended the job
  // rather than only reporting it.
  EXPECT_TRUE(gone(*first));

  state = perform(ServiceAction::Start);
  ASSERT_OK(state);
  EXPECT_EQ(*state, ServiceState::Running);
  EXPECT_EQ(m_texts, (std::vector<std::string>{"正在启动后台服务…", "正在等待后台服务上线…",
                                               "后台服务已启动。"}));
  std::optional<pid_t> second = job_pid();
  ASSERT_TRUE(second.has_value());

  // Restart must end the process that Start created; only the first text is checked here.
  state = perform(ServiceAction::Restart);
  ASSERT_OK(state);
  EXPECT_EQ(*state, ServiceState::Running);
  EXPECT_EQ(m_texts.front(), "正在重启后台服务…");
  EXPECT_TRUE(gone(*second));

  std::optional<pid_t> third = job_pid();
  ASSERT_TRUE(third.has_value());
  state = perform(ServiceAction::Uninstall);
  ASSERT_OK(state);
  EXPECT_EQ(*state, ServiceState::NotInstalled);
  EXPECT_EQ(m_texts, (std::vector<std::string>{"正在卸载后台服务…", "正在确认后台服务已停止…",
                                               "后台服务尚未安装。"}));
  EXPECT_FALSE(std::filesystem::exists(plist));
  EXPECT_TRUE(gone(*third));
}

// Builds "exit 5" followed by twelve stderr lines, where the fourth is a bearer header. The error
// keeps only the first eight lines and replaces the fourth with the redaction text, and since the
// bootstrap failed, Install reports only its first progress text.
TEST_F(ServiceLaunchdTest, FailedBootstrapReportsEightRedactedLines) {
  install_runtime();
  std::string twelve = "exit 5\n";
  for (int i = 1; i <= 12; ++i) {
    twelve += "stderr " +
              (i == 4 ? "Authorization: Bearer sk-live-0123" : "line " + std::to_string(i)) + "\n";
  }
  fault("bootstrap", twelve);
  auto state = perform(ServiceAction::Install);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().kind(), AppError::Kind::Service);
  EXPECT_EQ(state.error().display(),
            "line 1\nline 2\nline 3\n[敏感信息已隐藏]\nline 5\nline 6\nline 7\nline 8");
  EXPECT_EQ(m_texts, std::vector<std::string>{"正在安装后台服务…"});
}

TEST_F(ServiceLaunchdSlowTest, WaitsEndAtTheirLimits) {
  install_runtime();
  ASSERT_OK(perform(ServiceAction::Install));

  // The linger keeps the job loaded for 3600 s of clock time, far beyond the 10 s stop limit, so
  // Stop can only time out.
  fault("bootout-linger", "3600\n");
  clear_calls();
  auto state = perform(ServiceAction::Stop);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().display(), "后台服务未能在预期时间内完成停止。");
  EXPECT_EQ(m_texts, std::vector<std::string>{"正在停止后台服务…"});
  // A look at once, then one every 100 ms until 10 s have passed.
  EXPECT_EQ(count(read_all(m_launchd.path() / "calls.log"), " print "), 101u);

  // The gui tree under the launchd root is removed so the next Install starts with nothing loaded;
  // with kickstart leaving the job stopped, Install times out after its second text.
  fault("kickstart-stopped", "");
  std::filesystem::remove(m_launchd.path() / "faults" / "bootout-linger");
  std::filesystem::remove_all(m_launchd.path() / "gui");
  state = perform(ServiceAction::Install);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().display(), "后台服务未能在预期时间内启动，请运行诊断。");
  EXPECT_EQ(m_texts, (std::vector<std::string>{"正在安装后台服务…", "正在等待后台服务上线…"}));
}

// A launchctl that never answers is stopped at its limit: a status poll reads "stopped" and an
// action fails, where both would otherwise wait for ever (an action holding the operation lock).
TEST_F(ServiceLaunchdTest, LaunchctlThatNeverAnswersIsStoppedAtItsLimit) {
  install_runtime();
  ASSERT_OK(perform(ServiceAction::Install));
  // Each case names the verbs to hang and either the state the operation must still reach or none,
  // meaning it must fail with the launchctl time-out text.
  struct Case {
    std::string_view name;
    // Made to hang; the first is the operation's first launchctl call.
    std::vector<std::string> verbs;
    std::function<Result<ServiceState>()> operation;
    std::optional<ServiceState> state;  // none: fails with the time-out text
  };
  const Case cases[] = {
      {"status",
       {"print"},
       [this]() -> Result<ServiceState> { return controller().status(); },
       ServiceState::Stopped},
      {"stop", {"bootout"}, [this] { return perform(ServiceAction::Stop); }, std::nullopt},
      // A stuck print reads as "not loaded": it must not pass the stop as done.
      {"stop while print is stuck too",
       {"bootout", "print"},
       [this] { return perform(ServiceAction::Stop); },
       std::nullopt},
      {"install", {"bootout"}, [this] { return perform(ServiceAction::Install); }, std::nullopt},
  };
  // For each case the verbs are set to hang and the operation runs on another thread. Once one
  // waiter sits on the clock, the clock is moved by the launchctl limit. The fault files are
  // removed before the result is checked, so a failed assertion does not leave them for the next
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& verb : c.verbs)
      fault(verb, "hang\n");
    auto running = std::async(std::launch::async, c.operation);
    ASSERT_TRUE(m_clock.wait_for_waiters(1));
    m_clock.advance(platform::tools::kLaunchctlLimit);
    Result<ServiceState> reached = running.get();
    for (const std::string& verb : c.verbs)
      std::filesystem::remove(m_launchd.path() / "faults" / verb);
    if (c.state) {
      ASSERT_OK(reached);
      EXPECT_EQ(*reached, *c.state);
    } else {
      ASSERT_FALSE(reached.has_value());
      EXPECT_EQ(reached.error().kind(), AppError::Kind::Service);
      EXPECT_EQ(reached.error().display(), "Velmo 后台服务操作超时。");
    }
  }
}

TEST_F(ServiceLaunchdTest, StopAndUninstallSucceedWhenNothingIsLoaded) {
  const std::string target = service::service_target();
  // With nothing loaded, Stop still unloads and looks twice, and it reports NotInstalled instead
  // of failing.
  auto state = perform(ServiceAction::Stop);
  ASSERT_OK(state);
  EXPECT_EQ(*state, ServiceState::NotInstalled);
  EXPECT_EQ(m_texts.back(), "后台服务尚未安装。");
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"bootout " + target, "print " + target, "print " + target}));

  // A property list on disk that launchd never loaded is enough to make Stop report Stopped rather
  // than NotInstalled.
  write_all(service::macos_plist_path(), "a property list launchd never loaded");
  state = perform(ServiceAction::Stop);
  ASSERT_OK(state);
  EXPECT_EQ(*state, ServiceState::Stopped);

  std::filesystem::remove(service::macos_plist_path());
  state = perform(ServiceAction::Uninstall);
  ASSERT_OK(state);
  EXPECT_EQ(*state, ServiceState::NotInstalled);
  EXPECT_EQ(m_texts.back(), "后台服务尚未安装。");
}

TEST_F(ServiceLaunchdTest, StartKeepsThePropertyListAndRestartRenewsIt) {
  install_runtime();
  ASSERT_OK(controller().write_macos_plist());
  std::string stale = read_all(service::macos_plist_path());
  // The 20 replaced characters are exactly "<string>dev</string>", so the file stays well formed
  // but no longer matches what the controller writes.
  stale.replace(stale.find("<string>dev</string>"), 20, "<string>old</string>");
  write_all(service::macos_plist_path(), stale);

  ASSERT_OK(perform(ServiceAction::Start));
  EXPECT_EQ(read_all(service::macos_plist_path()), stale);
  ASSERT_OK(perform(ServiceAction::Restart));
  EXPECT_NE(read_all(service::macos_plist_path()), stale);
}

TEST_F(ServiceLaunchdTest, RestoreBringsBackAnExistingInstallationOnly) {
  // With nothing installed, restore makes no launchctl call at all.
  ASSERT_OK(controller().restore_existing_installation());
  EXPECT_TRUE(calls().empty());

  install_runtime();
  ASSERT_OK(perform(ServiceAction::Install));
  ASSERT_OK(perform(ServiceAction::Stop));
  std::string plist = read_all(service::macos_plist_path());
  clear_calls();
  // Restore after a stop enables, bootstraps and kickstarts the existing property list without
  // rewriting it.
  ASSERT_OK(controller().restore_existing_installation());
  EXPECT_EQ(controller().status(), ServiceState::Running);
  EXPECT_EQ(read_all(service::macos_plist_path()), plist);
  const std::string target = service::service_target();
  EXPECT_EQ(calls(), (std::vector<std::string>{"enable " + target, "print " + target,
                                               "bootstrap " + service::domain_target() + " " +
                                                   service::macos_plist_path().string(),
                                               "kickstart -k " + target, "print " + target,
                                               "print " + target}));
}

TEST_F(ServiceLaunchdTest, ServiceStepLeavesACurrentSignedInServiceAlone) {
  install_runtime();
  write_all(m_paths.kestrin_dir / "servers/velmo/access.key", "{}");
  ASSERT_OK(perform(ServiceAction::Install));
  const std::string target = service::service_target();
  std::vector<std::string> texts;
  auto collect = [&](std::string_view text) { texts.emplace_back(text); };

  clear_calls();
  // Signed in and running, the step only looks once and reports two texts; signed out, its second
  // call is a bootout, so the service is restarted; with true, it makes no launchctl call.
  ASSERT_OK(controller().connect_service_step(false, collect));
  EXPECT_EQ(texts, (std::vector<std::string>{"正在启动后台服务…", "连接完成，正在刷新状态…"}));
  EXPECT_EQ(calls(), std::vector<std::string>{"print " + target});

  // Signed out, the runtime is restarted; just reinstalled, nothing is looked at.
  std::filesystem::remove(m_paths.kestrin_dir / "servers/velmo/access.key");
  clear_calls();
  ASSERT_OK(controller().connect_service_step(false, nullptr));
  EXPECT_EQ(calls().at(1), "bootout " + target);
  clear_calls();
  ASSERT_OK(controller().connect_service_step(true, nullptr));
  EXPECT_TRUE(calls().empty());
}

// launchd refuses to load a service it holds as disabled: every road that loads the service
// clears the flag first, so none of them is stuck on it.
TEST_F(ServiceLaunchdSlowTest, ServiceHeldAsDisabledIsInstalledStartedRepairedAndRestored) {
  install_runtime();
  // A job that only has to keep running.
  write_all(controller().executable(), "#!/bin/sh\nexec sleep 600\n");
  // The marker file under the launchd root's gui/<uid>/services/<label> tree is how the test
  // launchctl holds the service as disabled.
  const std::filesystem::path disabled = m_launchd.path() / "gui" / std::to_string(::getuid()) /
                                         "services" / std::string(service::kLabel) / "disabled";
  struct Case {
    std::string_view name;
    std::function<Result<ServiceState>()> operation;
  };
  const Case cases[] = {
      {"install", [this] { return perform(ServiceAction::Install); }},
      {"start", [this] { return perform(ServiceAction::Start); }},
      // Restart takes the install's road.
      {"repair", [this] { return controller().repair_with_progress(nullptr); }},
      {"restore",
       [this]() -> Result<ServiceState> {
         VELMO_TRY(controller().restore_existing_installation());
         return controller().status();
       }},
  };
  // Each case first stops the service and marks it disabled, then requires that the operation
  // reaches Running and that the marker is gone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(perform(ServiceAction::Stop));
    write_all(disabled, "");
    auto state = c.operation();
    ASSERT_OK(state);
    EXPECT_EQ(*state, ServiceState::Running);
    EXPECT_FALSE(std::filesystem::exists(disabled));
  }
}

// With no runtime installed, every action that would start the job fails with the same text before
// it reports any progress. Repair fails as well, and no call reaches launchctl during the whole
// test.
TEST_F(ServiceLaunchdTest, StartingActionsNeedTheRuntimeLauncher) {
  for (ServiceAction action :
       {ServiceAction::Install, ServiceAction::Start, ServiceAction::Restart}) {
    SCOPED_TRACE(std::string(action.name()));
    auto state = perform(action);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().display(), "请先安装 Velmo 远程服务组件。");
    EXPECT_TRUE(m_texts.empty());
  }
  m_texts.clear();
  auto repaired = controller().repair_with_progress(
      [this](std::string_view text) { m_texts.emplace_back(text); });
  ASSERT_FALSE(repaired.has_value());
  EXPECT_TRUE(m_texts.empty());
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace velmo

/*
 * Tests DesktopBridgeManager's launch side against a BridgeTestBed. Enabling and disabling set or
 * clear the CODEX_CLI_PATH user variable through the bed's fake launchctl, whose recorded calls
 * the tests compare and whose fault files make a verb exit, print or hang. Opening starts ChatGPT
 * and waits for its bridge. Helpers read and write the user environment directly through a
 * launchd::Root over the bed's launchd folder. Timed cases use a tasks::ManualClock: either
 * auto-advancing, so long waits cost no real time, or advanced by hand from the test thread while
 * the call under test runs in std::async.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "desktop_apps/desktop_bridge.h"
#include "desktop_apps/desktop_bridge_test_support.h"
#include "launchd_state.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using testing::BridgeTestBed;

// The detail a RestartRequired status carries when ChatGPT runs without a loaded bridge; the
// opening tests compare it word for word.
const std::string kNotLoaded = "ChatGPT 尚未加载 Bridge；任务结束后请退出，再从 Velmo Desktop 打开";

// A new Root over the bed's launchd folder; the helpers below build one for each read and each
// write.
launchd::Root launchd_root(const BridgeTestBed& bed) {
  return launchd::Root(bed.launchd_root());
}

// Reads the current user's environment and returns the named variable. It gives nullopt only when
// the name is absent; a variable set to empty comes back as an empty string.
std::optional<std::string> user_variable(const BridgeTestBed& bed, const std::string& name) {
  const launchd::UserEnvironment environment =
      VELMO_MUST(launchd_root(bed).read_environment(::getuid()));
  if (auto it = environment.find(name); it != environment.end()) return it->second;
  return std::nullopt;
}

// Read-modify-write of the whole environment: a value sets or replaces the variable, nullopt
// erases it, and every other variable is written back as read.
void set_user_variable(const BridgeTestBed& bed, const std::string& name,
                       std::optional<std::string> value) {
  launchd::UserEnvironment environment = VELMO_MUST(launchd_root(bed).read_environment(::getuid()));
  if (value) {
    environment[name] = *value;
  } else {
    environment.erase(name);
  }
  VELMO_MUST(launchd_root(bed).write_environment(::getuid(), environment));
}

// Writes a fault file named after a launchctl verb, such as setenv or getenv. Its text, for
// example "exit 3\n" with a stderr line, "hang\n" or "exit 1\n", tells the bed's launchctl how
// that verb behaves. create_directories also succeeds when the faults folder already exists.
void set_fault(const BridgeTestBed& bed, const std::string& verb, const std::string& text) {
  std::filesystem::create_directories(bed.launchd_root() / "faults");
  testing::write_all(bed.launchd_root() / "faults" / verb, text);
}

// The NUL-separated environment of a running process as Linux exposes it under /proc.
std::string environment_of(std::uint32_t pid) {
  return testing::read_all("/proc/" + std::to_string(pid) + "/environ");
}

// Splits on NUL and looks for an exact entry, so "A=/x" does not match "A=/x/y". A trailing NUL
// ends the loop with start equal to the size, adding no empty entry. Example: "A=1\0B=\0" gives
// "A=1" and "B=". Checking "B=" therefore matches only a variable set to empty, not an absent one.
bool has_entry(const std::string& environ_text, const std::string& entry) {
  std::vector<std::string> entries;
  for (std::size_t start = 0; start < environ_text.size();) {
    std::size_t end = environ_text.find('\0', start);
    if (end == std::string::npos) end = environ_text.size();
    entries.push_back(environ_text.substr(start, end - start));
    start = end + 1;
  }
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

// The system's process table, asked once: after the first ChatGPT it finds, the same pid and
// the same command line are answered again without running `ps`, whose full listing on every
// poll of a long fake-clock wait would cost real seconds.
class RememberedProcesses final : public desktop_bridge::Processes {
 public:
  // Caches only a found pid. While the lookup keeps returning nullopt, every call asks the system
  // again, so a ChatGPT that starts later is still found.
  std::optional<std::uint32_t> chatgpt(tasks::Clock& clock) override {
    if (!m_chatgpt) m_chatgpt = desktop_bridge::system_processes().chatgpt(clock);
    return m_chatgpt;
  }

  // try_emplace inserts an empty entry the first time a pid is seen, and only then is the system
  // asked. Later calls for that pid return the stored text even if the process has changed or
  // ended.
  std::string command_and_environment(std::uint32_t pid) override {
    auto [it, added] = m_commands.try_emplace(pid);
    if (added) it->second = desktop_bridge::system_processes().command_and_environment(pid);
    return it->second;
  }

 private:
  // Empty until a lookup finds a ChatGPT; then fixed for this object's life.
  std::optional<std::uint32_t> m_chatgpt;
  // Command line and environment text, one entry per pid asked about.
  std::map<std::uint32_t, std::string> m_commands;
};

// Enabling writes the bridge path through exactly one launchctl setenv, with spaces escaped. It
// also restores mode 0755 on both executables, which the test first drops to 0600. Disabling
// removes the variable, after which the check reports false.
TEST(DesktopBridgeEnable, PointsFutureLaunchesAtTheShippedBridge) {
  BridgeTestBed bed;
  const DesktopBridgeManager manager = bed.manager();
  ::chmod(manager.bridge_executable().c_str(), 0600);
  ::chmod(manager.proxy_executable().c_str(), 0600);

  ASSERT_OK(manager.enable_for_future_launches());
  EXPECT_EQ(user_variable(bed, "CODEX_CLI_PATH"), manager.bridge_executable().string());
  EXPECT_EQ(bed.calls(),
            "launchctl setenv CODEX_CLI_PATH " +
                launchd::escape(manager.bridge_executable().string(), launchd::EscapeSpaces::Yes) +
                "\n");
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits of
  // st_mode.
  struct ::stat info {};
  ASSERT_EQ(::stat(manager.bridge_executable().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(manager.proxy_executable().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_TRUE(manager.enabled_for_future_launches());

  ASSERT_OK(manager.disable_for_future_launches());
  EXPECT_EQ(user_variable(bed, "CODEX_CLI_PATH"), std::nullopt);
  EXPECT_FALSE(manager.enabled_for_future_launches());
}

// Each missing resource fails with a component error before launchctl runs, so bed.calls() stays
// empty. The missing script gets a longer text than either missing executable.
TEST(DesktopBridgeEnable, AMissingResourceStopsItBeforeLaunchctl) {
  struct Case {
    std::string_view missing;
    std::string_view error;
  };
  const Case cases[] = {
      {"velmo-codex-turn-identity.mjs", "Codex Desktop 连接组件不完整，请修复 Velmo Desktop。"},
      {"velmo-codex-bridge", "Codex Desktop 连接组件不完整。"},
      {"velmo-codex-app-server-proxy", "Codex Desktop 连接组件不完整。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    BridgeTestBed bed;
    // Removed from a fresh bed, so exactly this one resource is absent.
    std::filesystem::remove(bed.bridge_dir() / c.missing);
    auto enabled = bed.manager().enable_for_future_launches();
    ASSERT_FALSE(enabled.has_value());
    EXPECT_EQ(enabled.error(), AppError::component(std::string(c.error)));
    EXPECT_EQ(bed.calls(), "");
  }
}

// Both failures keep the variable's earlier value. A setenv that exits 3 is a component error
// whose detail is a fixed text and does not carry launchctl's stderr. A launchctl that cannot be
// started is an Io error whose text is not compared.
TEST(DesktopBridgeEnable, LaunchctlFailuresLeaveTheSettingAsItWas) {
  struct Case {
    std::string_view name;
    std::string fault;  // for setenv; empty: the tool is missing
    AppError::Kind kind;
    std::string_view text;
  };
  const Case cases[] = {
      {"exits 3", "exit 3\nstderr launchctl internals\n", AppError::Kind::Component,
       "无法更新当前用户的 Codex Desktop 连接。"},
      {"cannot be started", "", AppError::Kind::Io, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeTestBed bed;
    // Planted directly, so a setting left unchanged can be told apart from one that was cleared.
    set_user_variable(bed, "CODEX_CLI_PATH", "/earlier/codex");
    if (c.fault.empty()) {
      // Points launchctl at a scratch path that nothing creates, so starting it fails.
      platform::tools::set_override_for_testing(platform::tools::Tool::Launchctl,
                                                bed.scratch() / "no-launchctl");
    } else {
      set_fault(bed, "setenv", c.fault);
    }
    auto enabled = bed.manager().enable_for_future_launches();
    ASSERT_FALSE(enabled.has_value());
    EXPECT_EQ(enabled.error().kind(), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(enabled.error().detail(), c.text);
    }
    EXPECT_EQ(user_variable(bed, "CODEX_CLI_PATH"), "/earlier/codex");
  }
}

// The hanging setenv runs on another thread. wait_for_waiters(1) returns once that call waits on
// the clock, so both advances count against its limit. At 9 s it is still running; at 10 s it
// fails with the timeout text.
TEST(DesktopBridgeEnable, AHangingLaunchctlIsStoppedAfterTenSeconds) {
  BridgeTestBed bed;
  set_fault(bed, "setenv", "hang\n");
  tasks::ManualClock clock;
  const DesktopBridgeManager manager = bed.manager(clock);
  auto enabling =
      std::async(std::launch::async, [&] { return manager.enable_for_future_launches(); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(9s);
  EXPECT_EQ(enabling.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);
  auto enabled = enabling.get();
  ASSERT_FALSE(enabled.has_value());
  EXPECT_EQ(enabled.error(), AppError::component("更新 Codex Desktop 连接超时。"));
}

// CODEX_CLI_PATH counts as enabled when it names the bridge, or any path under binaries, or
// binaries itself. Surrounding white space and a trailing separator are allowed. binaries2 fails,
// so the match is by path component, not by string prefix. Empty, blank and unset values all count
// as disabled.
TEST(DesktopBridgeEnable, EnabledWhenTheVariableNamesTheBridgeOrABridgeCopy) {
  BridgeTestBed bed;
  const DesktopBridgeManager manager = bed.manager();
  const std::string bridge = manager.bridge_executable().string();
  const std::string binaries = (bed.paths.desktop_bridge_dir / "binaries").string();
  struct Case {
    std::string_view name;
    std::optional<std::string> value;
    bool enabled;
  };
  const Case cases[] = {
      {"the bridge", bridge, true},
      {"with a trailing separator", bridge + "/", true},
      {"with white space around", "  " + bridge + "\t", true},
      {"a copy in binaries", binaries + "/1.0/velmo-codex-bridge", true},
      {"binaries itself", binaries, true},
      {"a folder beside binaries", binaries + "2/velmo-codex-bridge", false},
      {"another Codex", "/opt/codex/bin/codex", false},
      {"empty", "", false},
      {"only white space", "  ", false},
      {"unset", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_user_variable(bed, "CODEX_CLI_PATH", c.value);
    EXPECT_EQ(manager.enabled_for_future_launches(), c.enabled);
  }

  // With getenv failing, the check reports false even though the stored variable names the bridge.
  // The answer therefore comes through launchctl getenv.
  set_user_variable(bed, "CODEX_CLI_PATH", bridge);
  set_fault(bed, "getenv", "exit 1\n");
  EXPECT_FALSE(manager.enabled_for_future_launches());
}

// A ChatGPT that is already running is not relaunched. The result is RestartRequired with its pid,
// and no open call is recorded.
TEST(DesktopBridgeOpen, ARunningChatgptIsLeftAloneAndNothingIsOpened) {
  BridgeTestBed bed;
  bed.install_chatgpt();
  const auto chatgpt = static_cast<std::uint32_t>(bed.start_chatgpt());
  auto opened = bed.manager().open_chatgpt_and_wait();
  ASSERT_OK(opened);
  EXPECT_EQ(*opened,
            (DesktopBridgeStatus{DesktopBridgeState::RestartRequired, kNotLoaded, chatgpt}));
  EXPECT_EQ(bed.calls().find("open "), std::string::npos);
}

// open_with_bridge sets the variable, launches ChatGPT with --env CODEX_CLI_PATH and returns Ready
// with the new pid. The auto-advancing clock lets its polling finish without real waiting. The
// launched process's environment is then read back from /proc.
TEST(DesktopBridgeOpen, StartsChatgptWithTheBridgeAndWaitsUntilItIsReady) {
  BridgeTestBed bed;
  bed.install_chatgpt();
  // Variables of a bridged session this process may have inherited must not reach ChatGPT.
  testing::ScopedEnv stale_socket("VELMO_CODEX_BRIDGE_SOCKET_PATH", "/stale/socket");
  testing::ScopedEnv stale_other("VELMO_CODEX_BRIDGE_STALE", "x");
  tasks::ManualClock clock;
  clock.set_auto_advance(tasks::AutoAdvance::On);
  const DesktopBridgeManager manager = bed.manager(clock);

  auto opened = manager.open_with_bridge();
  ASSERT_OK(opened);
  ASSERT_TRUE(opened->chatgpt_pid.has_value());
  bed.adopt(static_cast<pid_t>(*opened->chatgpt_pid));
  EXPECT_EQ(*opened,
            (DesktopBridgeStatus{DesktopBridgeState::Ready, std::nullopt, opened->chatgpt_pid}));

  const std::string bridge = manager.bridge_executable().string();
  EXPECT_EQ(user_variable(bed, "CODEX_CLI_PATH"), bridge);
  const std::string environment = environment_of(*opened->chatgpt_pid);
  EXPECT_TRUE(has_entry(environment, "CODEX_CLI_PATH=" + bridge));
  // Each name must appear with an empty value. The launch sets these variables empty instead of
  // passing on inherited values; ACTIVE is emptied even though this test never set it.
  for (const char* cleared : {"VELMO_CODEX_BRIDGE_SOCKET_PATH=", "VELMO_CODEX_BRIDGE_STALE=",
                              "VELMO_CODEX_BRIDGE_ACTIVE="}) {
    EXPECT_TRUE(has_entry(environment, cleared)) << cleared;
  }
  EXPECT_NE(bed.calls().find("\nopen -a " +
                             launchd::escape((bed.applications / "ChatGPT.app").string(),
                                             launchd::EscapeSpaces::Yes) +
                             " --env CODEX_CLI_PATH="),
            std::string::npos)
      << bed.calls();
}

// Without a Codex in the app the bridge never registers. open_chatgpt_and_wait then gives up with
// a RestartRequired status instead of an error. Measured on the auto-advancing clock, the wait
// lasts at least 45 s and less than 45 s plus 250 ms. RememberedProcesses keeps each poll from
// running ps again.
TEST(DesktopBridgeOpen, GivesUpQuietlyWhenTheBridgeNeverRegisters) {
  BridgeTestBed bed;
  bed.install_chatgpt(/*with_codex=*/false);  // the bridge finds no Codex to run and ends
  tasks::ManualClock clock;
  clock.set_auto_advance(tasks::AutoAdvance::On);
  RememberedProcesses processes;
  const DesktopBridgeManager manager = bed.manager(clock, processes);
  ASSERT_OK(manager.enable_for_future_launches());

  const auto start = clock.now();
  auto opened = manager.open_chatgpt_and_wait();
  ASSERT_OK(opened);
  ASSERT_TRUE(opened->chatgpt_pid.has_value());
  bed.adopt(static_cast<pid_t>(*opened->chatgpt_pid));
  EXPECT_EQ(*opened, (DesktopBridgeStatus{DesktopBridgeState::RestartRequired, kNotLoaded,
                                          opened->chatgpt_pid}));
  const auto waited = clock.now() - start;
  EXPECT_GE(waited, 45s);
  EXPECT_LT(waited, 45s + 250ms);
}

// A registry with protocolVersion 3 ends the wait at once: the clock never moves and the proxy
// never runs, even though that proxy would fail if it did.
TEST(DesktopBridgeOpen, StopsWaitingAtAnIncompatibleBridge) {
  BridgeTestBed bed;
  bed.install_chatgpt();
  // An opener that starts ChatGPT and registers a bridge of another protocol for it.
  const std::filesystem::path opener = bed.scratch() / "open";
  const std::string chatgpt = desktop_bridge::chatgpt_executable().string();
  // Like the system's opener it returns once the application runs its own image.
  testing::write_script(
      opener, "'" + chatgpt +
                  "' </dev/null >/dev/null 2>&1 &\n"
                  "pid=$!\n"
                  "while kill -0 $pid && [ \"$(tr -d '\\000' < /proc/$pid/cmdline)\" != '" +
                  chatgpt +
                  "' ]; do :; done\n"
                  "mkdir -p '" +
                  bed.instances_dir().string() +
                  "'\n"
                  "printf '{\"protocolVersion\":3,\"pid\":%s,\"childPid\":%s,\"parentPid\":%s,"
                  "\"socketPath\":\"/s\",\"authToken\":\"t\"}' $pid $pid $pid > '" +
                  (bed.instances_dir() / "r.json").string() + "'\n");
  // Every open in this bed now runs the script. It busy-waits until /proc/$pid/cmdline shows
  // ChatGPT's path, then writes a registry that uses ChatGPT's pid for the pid, childPid and
  // parentPid fields.
  platform::tools::set_override_for_testing(platform::tools::Tool::Open, opener);
  // A failing proxy; its call count staying 0 shows the incompatible registry is decided without
  // it.
  bed.replace_proxy("exit 1");
  tasks::ManualClock clock;
  clock.set_auto_advance(tasks::AutoAdvance::On);
  const auto start = clock.now();

  auto opened = bed.manager(clock).open_chatgpt_and_wait();
  ASSERT_OK(opened);
  ASSERT_TRUE(opened->chatgpt_pid.has_value());
  bed.adopt(static_cast<pid_t>(*opened->chatgpt_pid));
  EXPECT_EQ(opened->state, DesktopBridgeState::Incompatible);
  EXPECT_EQ(clock.now(), start);
  EXPECT_EQ(bed.proxy_call_count(), 0u);
}

// With no ChatGPT.app the opener exits 1, which gives a component error. A missing opener gives an
// Io error.
TEST(DesktopBridgeOpen, OpenerFailuresAreErrors) {
  BridgeTestBed bed;  // no ChatGPT.app: the open stand-in cannot find it and exits 1
  auto missing_app = bed.manager().open_chatgpt_and_wait();
  ASSERT_FALSE(missing_app.has_value());
  EXPECT_EQ(missing_app.error(), AppError::component("无法打开 Codex Desktop。"));

  platform::tools::set_override_for_testing(platform::tools::Tool::Open, bed.scratch() / "none");
  auto no_opener = bed.manager().open_chatgpt_and_wait();
  ASSERT_FALSE(no_opener.has_value());
  EXPECT_EQ(no_opener.error().kind(), AppError::Kind::Io);
}

// The hanging opener touches a marker file and then sleeps. The marker tells the test that the
// clock's waiter is now the opener's own limit, so the 14 s and 1 s advances fall on that 15 s
// deadline.
TEST(DesktopBridgeOpen, AHangingOpenerIsStoppedAfterFifteenSeconds) {
  BridgeTestBed bed;
  const std::filesystem::path started = bed.scratch() / "opener-started";
  const std::filesystem::path hanging = bed.scratch() / "hanging-open";
  testing::write_script(hanging, "touch '" + started.string() + "'\nexec sleep 600");
  platform::tools::set_override_for_testing(platform::tools::Tool::Open, hanging);
  tasks::ManualClock clock;
  const DesktopBridgeManager manager = bed.manager(clock);

  auto opening = std::async(std::launch::async, [&] { return manager.open_chatgpt_and_wait(); });
  // The process list's time limit waits on the clock first. Once the opener runs, the list has
  // ended, so the waiter then awaited is the opener's time limit, whose deadline is set.
  while (!std::filesystem::exists(started)) {
    // Each pass waits until some time limit waits on the clock; the loop repeats until the marker
    // shows the opener has run.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    std::this_thread::yield();
  }
  // Lets the opener's limit register before the clock moves, so the advances are measured from its
  // deadline.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(14s);
  EXPECT_EQ(opening.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);
  auto opened = opening.get();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), AppError::component("打开 Codex Desktop 超时。"));
}

// After a first ready answer, the proxy is asked again up to eight times, 250 ms apart. A second
// ready answer confirms at once: 2 calls and no pause. A proxy that stops answering ready after
// the first gives 1 + 8 = 9 calls and 8 × 250 ms = 2 s of pause, and the first Ready still stands.
TEST(DesktopBridgeOpen, AReadyBridgeIsConfirmedByUpToEightMoreReads) {
  struct Case {
    std::string_view name;
    int ready_answers;  // the proxy answers ready this many times, then no longer
    std::size_t proxy_calls;
    tasks::Clock::Duration paused;
  };
  const Case cases[] = {
      {"confirmed at once", 1000, 2, 0s},
      {"never confirmed: the first ready status stands", 1, 9, 8 * 250ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeTestBed bed;
    bed.install_chatgpt();
    const auto chatgpt = static_cast<std::uint32_t>(bed.start_chatgpt());
    // This test process plays the bridge, so the registry names a live pid.
    const auto bridge = static_cast<std::uint32_t>(::getpid());
    bed.write_registry("1.json", "{\"protocolVersion\":2,\"pid\":" + std::to_string(bridge) +
                                     ",\"childPid\":" + std::to_string(chatgpt) +
                                     ",\"parentPid\":" + std::to_string(chatgpt) +
                                     ",\"socketPath\":\"/s\",\"authToken\":\"t\"}");
    // The script answers from the line count of the proxy call log: while that count is at most
    // ready_answers it prints ready with matching pids, then it prints gone.
    bed.replace_proxy(
        "if [ \"$(wc -l < '" + bed.proxy_calls().string() + "')\" -le " +
        std::to_string(c.ready_answers) +
        " ]; then echo '{\"state\":\"ready\",\"bridgePid\":" + std::to_string(bridge) +
        ",\"codexPid\":" + std::to_string(chatgpt) + "}'; else echo '{\"state\":\"gone\"}'; fi");
    tasks::ManualClock clock;
    clock.set_auto_advance(tasks::AutoAdvance::On);
    const auto start = clock.now();

    auto opened = bed.manager(clock).open_with_bridge();
    ASSERT_OK(opened);
    EXPECT_EQ(*opened, (DesktopBridgeStatus{DesktopBridgeState::Ready, std::nullopt, chatgpt}));
    EXPECT_EQ(bed.proxy_call_count(), c.proxy_calls);
    EXPECT_EQ(clock.now() - start, c.paused);
    // ChatGPT already runs with a bridge, so nothing is opened.
    EXPECT_EQ(bed.calls().find("open "), std::string::npos);
  }
}

}  // namespace
}  // namespace velmo

// The runtime, service, update and diagnostics commands driven through velmo-command-host, with
// the launchctl stand-in as launchd and the stand-in runtime as the service's job.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "host/command_host_fixture.h"

namespace velmo {
namespace {

namespace stdfs = std::filesystem;
using testing::CommandHost;
using testing::CommandHostTest;
using Json = CommandHost::Json;

const std::vector<std::string> kFullInstall = {
    "正在从完整安装包准备远程服务组件…", "正在校验远程服务组件 SHA-256…", "校验通过，正在安全解压…",
    "正在安装 Velmo 远程服务组件…",      "正在启用 Velmo 远程服务…",      "Velmo 远程服务已就绪。"};
const std::vector<std::string> kInstallSteps = {"正在安装后台服务…", "正在等待后台服务上线…",
                                                "后台服务已启动。"};
const std::vector<std::string> kUninstallSteps = {"正在卸载后台服务…", "正在确认后台服务已停止…",
                                                  "后台服务尚未安装。"};

std::vector<std::string> messages(const CommandHost& host, std::string_view event) {
  std::vector<std::string> out;
  for (const Json& payload : host.events(event))
    out.push_back(payload["message"].get<std::string>());
  return out;
}

// Where in the host's output the first and the last line of `event` are.
std::pair<std::size_t, std::size_t> span_of(const CommandHost& host, std::string_view event) {
  const std::vector<Json> lines = host.lines();
  std::size_t first = lines.size();
  std::size_t last = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].value("event", "") != event) continue;
    first = std::min(first, i);
    last = i;
  }
  return {first, last};
}

class ServiceCommandsTest : public CommandHostTest {
 protected:
  ServiceCommandsTest() {
    // The runtime's launcher runs the Node.js inside ChatGPT.app, which this machine lacks: the
    // host's launchctl points an installed launcher at a small stand-in before launchd starts
    // it, so that the service's job runs (until it is stopped) and the runtime answers for its
    // account (signed out), as it would there.
    const stdfs::path stand_ins(VELMO_MACOS_TOOLS_DIR);
    stdfs::create_directories(tools());
    for (const char* tool : {"hdiutil", "codesign", "PlistBuddy", "plutil", "open"})
      stdfs::create_symlink(stand_ins / tool, tools() / tool);
    executable(node(), R"(#!/bin/sh
shift
case "$1" in
  daemon) exec sleep 1000 ;;
  auth) echo '{"ok":false,"error":{"code":"not_authenticated"}}' ;;
esac
)");
    const std::string launcher_line = "launcher='" + launcher().string() + "'\n";
    const std::string sed_line =
        "  sed -i \"s|^node_bin=.*|node_bin='" + node().string() + "'|\" \"$launcher\"\n";
    executable(tools() / "launchctl",
               "#!/bin/sh\n" + launcher_line +
                   "if grep -q '^node_bin=/Applications/' \"$launcher\" 2>/dev/null; then\n" +
                   sed_line + "fi\nexec '" + (stand_ins / "launchctl").string() + "' \"$@\"\n");
  }

  static void executable(const stdfs::path& path, const std::string& script) {
    testing::write_all(path, script);
    stdfs::permissions(path, stdfs::perms::owner_all);
  }

  std::unique_ptr<CommandHost> start_host(std::map<std::string, std::string> env = {}) {
    env.emplace("VELMO_TEST_TOOLS_DIR", tools().string());
    // Four times: the 1 s polls and the 10 s and 45 s waits pass quickly, while a launchctl
    // run's limits (10 s for `setenv`, 30 s for the rest: 2.5 s and 7.5 s here) still outlast
    // the sanitizer build's process starts on a busy machine. Ten times failed `setenv` there.
    env.emplace("VELMO_TEST_CLOCK_SCALE", "4");
    return start({}, std::move(env));
  }

  stdfs::path tools() const { return m_dir.path() / "tools"; }
  stdfs::path node() const { return m_dir.path() / "node"; }
  stdfs::path launcher() const {
    return data_dir() / "runtime/releases/kestrin-v0.2.12-darwin-arm64/velmo-kestrin";
  }
  stdfs::path marker() const { return data_dir() / "updater/restart-service-after-update.json"; }
  static std::string bridge() {
    return std::string(VELMO_RESOURCES_DIR) + "/DesktopBridge/velmo-codex-bridge";
  }

  testing::TempDir m_dir;
};

TEST_F(ServiceCommandsTest, AnUnknownActionIsRefusedWithoutAStep) {
  auto host = start_host();
  for (const char* action : {"Stop", " stop", "stop ", "Repair", ""}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(host->call("service_action", {{"action", action}})["error"],
              std::string("未知后台服务操作：") + action);
  }
  EXPECT_EQ(host->events("service-progress"), std::vector<Json>());
}

TEST_F(ServiceCommandsTest, ActionsSendTheirStepsInOrderAndAnswerTheOverview) {
  auto host = start_host();
  // Nothing of the service to keep consistent: the install alone, with its steps.
  Json installed = host->call("install_runtime");
  ASSERT_EQ(installed["ok"], true) << installed.dump();
  EXPECT_EQ(installed["value"]["runtimeState"], "ready");
  EXPECT_EQ(installed["value"]["serviceState"], "not_installed");
  EXPECT_EQ(messages(*host, "runtime-progress"), kFullInstall);
  EXPECT_EQ(messages(*host, "service-progress"), std::vector<std::string>());

  struct Step {
    const char* command;
    Json args;
    std::vector<std::string> texts;
    const char* service_state;
  };
  const Step steps[] = {
      {"service_action", {{"action", "install"}}, kInstallSteps, "running"},
      {"service_action", {{"action", "uninstall"}}, kUninstallSteps, "not_installed"},
      {"service_action", {{"action", "repair"}}, kInstallSteps, "running"},
      {"uninstall_background_service", Json::object(), kUninstallSteps, "not_installed"},
  };
  std::vector<std::string> sent;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.command + s.args.dump());
    const Json answer = host->call(s.command, s.args);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["value"]["serviceState"], s.service_state);
    sent.insert(sent.end(), s.texts.begin(), s.texts.end());
    EXPECT_EQ(messages(*host, "service-progress"), sent);
    EXPECT_EQ(service_running(), std::string_view(s.service_state) == "running");
  }
  EXPECT_FALSE(stdfs::exists(plist()));
}

TEST_F(ServiceCommandsTest, InstallingTheRuntimeStopsARunningServiceAndBringsItBack) {
  run_service();
  auto host = start_host();
  const Json answer = host->call("install_runtime");
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["value"]["runtimeState"], "ready");
  EXPECT_EQ(answer["value"]["serviceState"], "running");

  EXPECT_EQ(messages(*host, "service-progress"),
            (std::vector<std::string>{"正在停止后台服务以安全升级组件…", "正在恢复后台服务…"}));
  EXPECT_EQ(messages(*host, "runtime-progress"), kFullInstall);
  const auto service = span_of(*host, "service-progress");
  const auto runtime = span_of(*host, "runtime-progress");
  EXPECT_LT(service.first, runtime.first);
  EXPECT_LT(runtime.second, service.second);

  // Installed afresh: launchd now runs the runtime just installed.
  EXPECT_TRUE(service_running());
  EXPECT_NE(testing::read_all(plist()).find(launcher().string()), std::string::npos);
}

TEST_F(ServiceCommandsTest, AFailingInstallStartsTheServiceAgainAndAnswersItsError) {
  // A bundle whose runtime archive is damaged.
  m_resources = m_dir.path() / "Resources";
  stdfs::copy(VELMO_RESOURCES_DIR, *m_resources, stdfs::copy_options::recursive);
  for (const auto& archive : stdfs::directory_iterator(*m_resources / "Kestrin")) {
    if (archive.path().filename().string().find("core") != std::string::npos) {
      testing::write_all(archive.path(), "not the archive the build pinned");
    }
  }
  run_service();
  const std::string before = testing::read_all(plist());
  auto host = start_host();

  EXPECT_EQ(host->call("install_runtime")["error"], "Velmo 远程服务组件校验失败。");
  EXPECT_EQ(messages(*host, "service-progress"),
            std::vector<std::string>{"正在停止后台服务以安全升级组件…"});
  EXPECT_EQ(messages(*host, "runtime-progress"),
            (std::vector<std::string>{kFullInstall[0], kFullInstall[1]}));
  // Started again from the property list it had.
  EXPECT_TRUE(service_running());
  EXPECT_EQ(testing::read_all(plist()), before);
}

TEST_F(ServiceCommandsTest, EnablingTheBridgeRestartsOnlyARunningService) {
  auto host = start_host();
  auto enable = [&](const char* expected_error, bool restarted) {
    ASSERT_TRUE(launchctl({"unsetenv", "CODEX_CLI_PATH"}).success());
    clear_calls();
    const Json answer = host->call("enable_desktop_bridge");
    if (expected_error == nullptr) {
      EXPECT_EQ(answer["ok"], true) << answer.dump();
    } else {
      EXPECT_EQ(answer["error"], expected_error);
    }
    // Future launches of ChatGPT run the bridge, whatever became of the service.
    EXPECT_EQ(launchctl({"getenv", "CODEX_CLI_PATH"}).stdout_bytes, bridge() + "\n");
    const std::vector<std::string> log = calls();
    EXPECT_EQ(std::ranges::count(log, "launchctl kickstart -k " + service_target()),
              restarted ? 1 : 0);
  };
  {
    SCOPED_TRACE("no service: left alone");
    enable(nullptr, false);
  }
  run_service();
  {
    SCOPED_TRACE("running, but no runtime to restart it with");
    enable("请先安装 Velmo 远程服务组件。", false);
  }
  ASSERT_EQ(host->call("install_runtime")["ok"], true);
  {
    SCOPED_TRACE("running");
    enable(nullptr, true);
    EXPECT_TRUE(service_running());
  }
}

TEST_F(ServiceCommandsTest, BridgeCommandsStopAtTheirFirstFailure) {
  // A bundle missing one of the bridge's scripts.
  m_resources = m_dir.path() / "Resources";
  stdfs::copy(VELMO_RESOURCES_DIR, *m_resources, stdfs::copy_options::recursive);
  stdfs::remove(*m_resources / "DesktopBridge/velmo-codex-history-edit.mjs");
  stdfs::create_directories(m_dir.path() / "Applications");
  auto incomplete =
      start_host({{"VELMO_TEST_APPLICATIONS_DIR", (m_dir.path() / "Applications").string()}});
  for (const char* command : {"enable_desktop_bridge", "open_chatgpt_with_bridge"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(incomplete->call(command)["error"],
              "Codex Desktop 连接组件不完整，请修复 Velmo Desktop。");
    EXPECT_FALSE(launchctl({"getenv", "CODEX_CLI_PATH"}).stdout_bytes.starts_with("/"));
  }
  EXPECT_EQ(
      std::ranges::count_if(calls(), [](const std::string& c) { return c.starts_with("open "); }),
      0);
  incomplete.reset();

  // A complete bundle, but no ChatGPT to open.
  m_resources.reset();
  auto host =
      start_host({{"VELMO_TEST_APPLICATIONS_DIR", (m_dir.path() / "Applications").string()}});
  EXPECT_EQ(host->call("open_chatgpt_with_bridge")["error"], "无法打开 Codex Desktop。");
  EXPECT_EQ(launchctl({"getenv", "CODEX_CLI_PATH"}).stdout_bytes, bridge() + "\n");
}

// A ChatGPT.app whose executable and Codex are the compiled fake, and every process of a
// ChatGPT started from it stopped at the end.
class ChatgptApp {
 public:
  explicit ChatgptApp(stdfs::path applications) : m_applications(std::move(applications)) {
    const stdfs::path contents = m_applications / "ChatGPT.app/Contents";
    stdfs::create_directories(contents / "MacOS");
    stdfs::create_directories(contents / "Resources");
    stdfs::create_symlink(VELMO_FAKE_CHATGPT, contents / "MacOS/ChatGPT");
    stdfs::create_symlink(VELMO_FAKE_CHATGPT, contents / "Resources/codex");
  }
  ~ChatgptApp() {
    // The opener starts ChatGPT in a session of its own, which its bridge and Codex share.
    for (const pid_t pid : pids()) {
      const pid_t group = ::getpgid(pid);
      if (group > 0) ::kill(-group, SIGKILL);
    }
  }
  ChatgptApp(const ChatgptApp&) = delete;
  ChatgptApp& operator=(const ChatgptApp&) = delete;

  // The processes running this ChatGPT's executable.
  std::vector<pid_t> pids() const {
    const std::string executable = (m_applications / "ChatGPT.app/Contents/MacOS/ChatGPT").string();
    std::vector<pid_t> out;
    for (const auto& entry : stdfs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // Empty for a process that ended meanwhile.
      const std::string cmdline = testing::read_all(entry.path() / "cmdline");
      if (cmdline.substr(0, cmdline.find('\0')) == executable) out.push_back(std::stoi(name));
    }
    return out;
  }

 private:
  stdfs::path m_applications;
};

TEST_F(ServiceCommandsTest, OpeningChatgptWithTheBridgeAnswersTheReadyBridge) {
  const stdfs::path applications = m_dir.path() / "Applications";
  const ChatgptApp chatgpt(applications);
  auto host = start_host({{"VELMO_TEST_APPLICATIONS_DIR", applications.string()}});
  auto opens = [&] {
    return std::ranges::count_if(calls(),
                                 [](const std::string& c) { return c.starts_with("open -a "); });
  };

  const Json opened = host->call("open_chatgpt_with_bridge");
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  EXPECT_EQ(opened["value"]["desktopBridgeState"], "ready");
  EXPECT_EQ(opened["value"]["desktopBridgeDetail"], "已与 Codex Desktop 同步");
  EXPECT_EQ(launchctl({"getenv", "CODEX_CLI_PATH"}).stdout_bytes, bridge() + "\n");
  EXPECT_EQ(opens(), 1);
  EXPECT_EQ(chatgpt.pids().size(), 1u);

  // ChatGPT runs now: nothing more is opened, and its bridge is still the answer.
  const Json again = host->call("open_chatgpt_with_bridge");
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(again["value"]["desktopBridgeState"], "ready");
  EXPECT_EQ(opens(), 1);
  EXPECT_EQ(chatgpt.pids().size(), 1u);
}

TEST_F(ServiceCommandsTest, TheServicePlanNamesThisInstallation) {
  auto host = start_host();
  EXPECT_EQ(host->call("background_service_plan")["value"],
            (Json{{"taskName", "app.velmo.desktop.agent"},
                  {"runtimeExecutable", launcher().string()},
                  {"isolatedCodexHome", (data_dir() / "codex").string()},
                  {"isolatedSqliteHome", (data_dir() / "codex/sqlite").string()},
                  {"relayUrl", "https://relay.velmo.example"},
                  {"actions",
                   {"注册当前用户低权限登录任务", "使用 Velmo Desktop 无界面 Runner",
                    "启动固定版本远程服务并等待上线"}}}));
}

TEST_F(ServiceCommandsTest, PreparingAnUpdateRecordsWhatToBringBackAndStopsTheService) {
  auto host = start_host();
  // Nothing runs and the bridge is not enabled: a marker that brings nothing back.
  EXPECT_EQ(host->call("prepare_app_update")["value"], nullptr);
  EXPECT_EQ(testing::read_all(marker()),
            "{\n  \"resume_service\": false,\n  \"restore_desktop_bridge\": false\n}");

  run_service();
  ASSERT_TRUE(launchctl({"setenv", "CODEX_CLI_PATH", bridge()}).success());
  const std::string both = "{\n  \"resume_service\": true,\n  \"restore_desktop_bridge\": true\n}";
  EXPECT_EQ(host->call("prepare_app_update")["value"], nullptr);
  EXPECT_EQ(testing::read_all(marker()), both);
  EXPECT_FALSE(service_running());
  // Retried, it finds the service stopped, and still remembers to start it again.
  EXPECT_EQ(host->call("prepare_app_update")["value"], nullptr);
  EXPECT_EQ(testing::read_all(marker()), both);
  EXPECT_FALSE(service_running());
}

TEST_F(ServiceCommandsTest, CancellingAFailedUpdateBringsTheServiceBackAndRemovesTheMarker) {
  auto host = start_host();
  // No marker: nothing to bring back, nothing written.
  EXPECT_EQ(host->call("cancel_app_update")["value"], nullptr);
  EXPECT_FALSE(stdfs::exists(marker()));

  ASSERT_EQ(host->call("install_runtime")["ok"], true);
  ASSERT_EQ(host->call("service_action", {{"action", "install"}})["ok"], true);
  ASSERT_TRUE(service_running());
  ASSERT_EQ(host->call("prepare_app_update")["value"], nullptr);
  ASSERT_FALSE(service_running());

  const Json cancelled = host->call("cancel_app_update");
  EXPECT_EQ(cancelled["value"], nullptr) << cancelled.dump();
  EXPECT_TRUE(service_running());
  EXPECT_FALSE(stdfs::exists(marker()));
  // Called again, it finds nothing left to do.
  EXPECT_EQ(host->call("cancel_app_update")["value"], nullptr);
  EXPECT_TRUE(service_running());
}

TEST_F(ServiceCommandsTest, AnUpdateWhoseServiceDoesNotStopLeavesNoMarker) {
  run_service();
  // launchd keeps the job loaded for an hour after its bootout: the stop's 10 s poll gives up.
  fault("bootout-linger", "3600");
  auto host = start_host();
  EXPECT_EQ(host->call("prepare_app_update")["error"],
            "后台服务未能安全停止，更新尚未安装：后台服务未能在预期时间内完成停止。");
  EXPECT_FALSE(stdfs::exists(marker()));
  EXPECT_TRUE(service_running());
}

TEST_F(ServiceCommandsTest, DiagnosticsOfAFreshSignedOutInstallation) {
  // No credential store to ask: no session is stored.
  auto host = start_host({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
  const Json answer = host->call("run_diagnostics");
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["value"], (Json{"✓ Velmo 数据目录：" + data_dir().string(),
                                   "✓ Codex 隔离目录：" + (data_dir() / "codex").string(),
                                   "✓ Velmo 服务数据目录：" + (data_dir() / "kestrin").string(),
                                   "⚠ Velmo 远程服务组件：尚未安装", "⚠ 后台服务：尚未安装",
                                   "⚠ Velmo Agent 账户：未连接", "⚠ Velmo Hub 会话：未登录",
                                   "⚠ Codex Desktop 连接：Codex 尚未运行",
                                   "⚠ Remote Agent Codex：尚未应用 Velmo API Key",
                                   "⚠ Codex Desktop：Velmo API 尚未应用到本机 Codex 配置"}));
}

}  // namespace
}  // namespace velmo

// The background service's property list, environment, account query, installation check and
// the pure readers of launchctl's and the runtime's output.

#include "runtime/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/codex_probe.h"
#include "desktop_apps/desktop_bridge.h"
#include "platform/own_executable.h"
#include "runtime/runtime.h"
#include "support/test_support.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using testing::read_all;
using testing::ScopedHome;
using testing::write_all;

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// replaced again. For example, replacing "@R" by "@R/x" in "@R" gives "@R/x" once.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  // Each search restarts one byte past the previous match, so overlapping matches count. For
  // example, "aa" in "aaa" counts 2.
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

AppPaths paths_under(const std::filesystem::path& root) {
  return VELMO_MUST(AppPaths::from_root(root));
}

// Every test gets its own home folder and a data root under it. The tests change m_codex,
// m_engine, m_proxy and m_self, then call controller() again to see what the service would do with
// those values.
class ServiceTest : public ::testing::Test {
 protected:
  // A fresh controller on each call. The links are lambdas that read the fixture's members when
  // the controller calls them, and bridge_proxy_path reports an error while m_proxy is empty.
  ServiceController controller() {
    ServiceController::Links links;
    links.resolve_codex_binary = [this] { return m_codex; };
    links.resolve_claude_engine = [this] { return m_engine; };
    links.claude_launcher_script = [](const std::filesystem::path& app) {
      // The script execs the application at `app` with the launcher flag and passes all its
      // arguments through unchanged.
      return "#!/bin/sh\nexec '" + app.string() + "' --velmo-claude-launcher \"$@\"\n";
    };
    links.bridge_proxy_path = [this]() -> Result<std::filesystem::path> {
      if (!m_proxy) return AppError::component("无法定位 Codex Desktop 连接组件。");
      return *m_proxy;
    };
    links.current_executable = [this]() -> Result<std::filesystem::path> { return m_self; };
    return ServiceController(m_paths, links, m_clock);
  }
  // Both paths come from the service's own functions, not from m_root. The property list lives
  // under the home's LaunchAgents folder, as the first test checks.
  std::filesystem::path plist() { return service::macos_plist_path(); }
  std::filesystem::path script() { return *service::claude_launcher_path(); }
  // A launcher that runs `body` as a shell script.
  void launcher(const std::string& body) {
    // Writes the runtime executable the controller would run and makes it 0755, so the controller
    // can start it as a shell script.
    write_all(controller().executable(), "#!/bin/sh\n" + body);
    std::filesystem::permissions(controller().executable(), std::filesystem::perms(0755));
  }

  ScopedHome m_home;
  // The name holds &, ' and < >, so every property-list value built from the data root exercises
  // XML escaping.
  std::filesystem::path m_root = m_home.path() / "Tom & Jerry's <data>";
  AppPaths m_paths = paths_under(m_root);
  std::optional<std::filesystem::path> m_codex =
      "/Applications/ChatGPT.app/Contents/Resources/codex";
  std::optional<std::filesystem::path> m_engine;
  std::optional<std::filesystem::path> m_proxy =
      "/Applications/Velmo "
      "Desktop.app/Contents/Resources/DesktopBridge/velmo-codex-app-server-proxy";
  std::filesystem::path m_self = "/Applications/Velmo Desktop.app/Contents/MacOS/velmo-desktop";
  // Time for the account query's limit comes from this clock, so the timeout test can advance it
  // instead of waiting.
  tasks::ManualClock m_clock;
};

TEST_F(ServiceTest, PropertyListFollowsTheTemplateByteForByte) {
  m_engine = "/engine/claude";
  ASSERT_OK(controller().write_macos_plist());
  // In the template, @R stands for the escaped data root, @H for the home folder and @C for the
  // m_codex path. The launcher script path uses @H, because the script sits under the home's
  // default data folder rather than under m_root.
  const std::string expected = replace_all(
      replace_all(
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
          "<plist version=\"1.0\"><dict>\n"
          "<key>Label</key><string>app.velmo.desktop.agent</string>\n"
          "<key>ProgramArguments</key><array><string>@R/runtime/releases/"
          "kestrin-v0.2.12-darwin-arm64/velmo-kestrin</string><string>daemon</string>"
          "<string>start-sync</string><string>--takeover</string></array>\n"
          "<key>EnvironmentVariables</key><dict>\n"
          "<key>PATH</key><string>/Applications/ChatGPT.app/Contents/Resources/cua_node/bin:"
          "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin</string>\n"
          "<key>VELMO_KESTRIN_NODE</key><string>/Applications/ChatGPT.app/Contents/Resources/"
          "cua_node/bin/node</string>\n"
          "<key>KESTRIN_HOME_DIR</key><string>@R/kestrin</string>"
          "<key>KESTRIN_ACTIVE_SERVER_ID</key><string>velmo</string>\n"
          "<key>KESTRIN_SERVER_URL</key><string>https://relay.velmo.example</string>"
          "<key>KESTRIN_PUBLIC_SERVER_URL</key><string>https://relay.velmo.example</string>\n"
          "<key>KESTRIN_WEBAPP_URL</key><string>https://relay.velmo.example</string>"
          "<key>KESTRIN_PUBLIC_RELEASE_CHANNEL</key><string>dev</string>\n"
          "<key>KESTRIN_NO_BROWSER_OPEN</key><string>1</string>"
          "<key>KESTRIN_DAEMON_WAIT_FOR_AUTH</key><string>1</string>\n"
          "<key>KESTRIN_DAEMON_WAIT_FOR_AUTH_TIMEOUT_MS</key><string>0</string>\n"
          "<key>CODEX_HOME</key><string>@R/codex</string>"
          "<key>CODEX_SQLITE_HOME</key><string>@R/codex/sqlite</string>\n"
          "<key>KESTRIN_CODEX_SESSIONS_DIR</key><string>@R/codex/sessions</string>\n"
          "<key>DERID_CODEX_TUI_BIN</key><string>@C</string>\n"
          "<key>KESTRIN_CLAUDE_PATH</key><string>@H/Library/Application Support/VelmoDesktop/"
          "kestrin/claude-launcher</string>\n"
          "<key>KESTRIN_CODEX_APP_SERVER_BIN</key><string>@C</string>\n"
          "<key>KESTRIN_CODEX_PATH</key><string>@C</string>\n"
          "<key>KESTRIN_CODEX_TUI_BIN</key><string>@C</string>\n"
          "<key>VELMO_CODEX_DESKTOP_BRIDGE_PROXY</key><string>/Applications/Velmo Desktop.app/"
          "Contents/Resources/DesktopBridge/velmo-codex-app-server-proxy</string>\n"
          "<key>VELMO_CODEX_BRIDGE_STATE_DIR</key><string>@R/desktop-bridge</string>\n"
          "</dict><key>RunAtLoad</key><true/><key>KeepAlive</key><true/>\n"
          "<key>StandardOutPath</key><string>@R/kestrin/logs/daemon.stdout.log</string>"
          "<key>StandardErrorPath</key><string>@R/kestrin/logs/daemon.stderr.log</string>\n"
          "</dict></plist>\n",
          "@R", m_home.path().string() + "/Tom &amp; Jerry&apos;s &lt;data&gt;"),
      "@H", m_home.path().string());
  // The comparison is byte for byte, so any change to spacing or key order in the writer fails
  // here.
  EXPECT_EQ(read_all(plist()), replace_all(expected, "@C", m_codex->string()));
  EXPECT_EQ(plist(), m_home.path() / "Library/LaunchAgents/app.velmo.desktop.agent.plist");
  // The relay URL appears exactly three times: as the server URL, the public server URL and the
  // web app URL.
  EXPECT_EQ(count(read_all(plist()), "https://relay.velmo.example"), 3u);

  EXPECT_EQ(read_all(script()),
            "#!/bin/sh\nexec '" + m_self.string() + "' --velmo-claude-launcher \"$@\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(script().c_str(), &st), 0);
  // Masking with 07777 also compares the setuid, setgid and sticky bits, so the mode must be
  // exactly 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Writing the property list also creates the logs folder that StandardOutPath and
  // StandardErrorPath point into.
  EXPECT_TRUE(std::filesystem::is_directory(m_paths.kestrin_dir / "logs"));
}

TEST_F(ServiceTest, WithoutExecutablesTheOverrideBlockIsAnEmptyLine) {
  // A script left over from an earlier run must be deleted when no engine is resolved; m_engine
  // starts empty.
  write_all(script(), "left from an earlier run");
  m_codex.reset();
  ASSERT_OK(controller().write_macos_plist());
  std::string text = read_all(plist());
  // With neither m_codex nor m_engine set, the whole override block shrinks to one empty line
  // between the sessions line and the proxy line.
  EXPECT_NE(text.find("/codex/sessions</string>\n\n<key>VELMO_CODEX_DESKTOP_BRIDGE_PROXY</key>"),
            std::string::npos);
  for (const char* absent : {"KESTRIN_CODEX_PATH", "KESTRIN_CLAUDE_PATH", "DERID_CODEX_TUI_BIN"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  EXPECT_FALSE(std::filesystem::exists(script()));

  // Writing twice gives the same file.
  ASSERT_OK(controller().write_macos_plist());
  EXPECT_EQ(read_all(plist()), text);
}

// The property list and the launcher script are the application's own: links planted in their
// places are replaced by what is written (or deleted with the script), and what they lead to is
// never touched.
TEST_F(ServiceTest, LinksInPlaceOfThePropertyListAndTheScriptAreReplacedThemselves) {
  const std::filesystem::path outside = m_home.path() / "outside";
  write_all(outside / "profile", "the user's file");
  write_all(outside / "rc", "the user's other file");
  auto plant = [](const std::filesystem::path& target, const std::filesystem::path& link) {
    std::filesystem::create_directories(link.parent_path());
    // Clears whatever is at `link`, so create_symlink does not fail on an existing file.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(target, link);
  };
  plant(outside / "profile", plist());
  plant(outside / "rc", script());
  m_engine = "/engine/claude";
  ASSERT_OK(controller().write_macos_plist());
  // After writing, both paths are regular files, which shows the writer replaces the links rather
  // than writing through them.
  EXPECT_FALSE(std::filesystem::is_symlink(plist()));
  EXPECT_FALSE(std::filesystem::is_symlink(script()));
  EXPECT_NE(read_all(plist()).find("<key>Label</key>"), std::string::npos);
  EXPECT_EQ(std::filesystem::status(script()).permissions(), std::filesystem::perms(0755));

  // The script link is planted again; with m_engine cleared, the write must delete it.
  plant(outside / "rc", script());
  m_engine.reset();
  ASSERT_OK(controller().write_macos_plist());
  // symlink_status checks the link itself, so a dangling link left behind would still count as
  // existing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(script())));
  EXPECT_EQ(read_all(outside / "profile"), "the user's file");
  EXPECT_EQ(read_all(outside / "rc"), "the user's other file");
}

TEST_F(ServiceTest, PathsThatAreNotUtf8AreWrittenWithReplacementCharacters) {
  // The byte 0xFF is not valid UTF-8, so it is expected in the file as U+FFFD, encoded as EF BF
  // BD.
  m_codex =
      "/opt/co\xff"
      "dex";
  ASSERT_OK(controller().write_macos_plist());
  EXPECT_NE(read_all(plist()).find("<key>KESTRIN_CODEX_PATH</key><string>/opt/co\xef\xbf\xbd"
                                   "dex</string>"),
            std::string::npos);
}

TEST_F(ServiceTest, UncomputableProxyPathWritesNothing) {
  m_proxy.reset();
  m_engine = "/engine/claude";
  // The proxy path is resolved before anything is written; neither the property list nor the
  // script may appear when it fails.
  auto result = controller().write_macos_plist();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "无法定位 Codex Desktop 连接组件。");
  EXPECT_FALSE(std::filesystem::exists(plist()));
  EXPECT_FALSE(std::filesystem::exists(script()));
}

TEST_F(ServiceTest, InstallationCheckComparesWithTheCurrentInstallation) {
  m_engine = "/engine/claude";
  // installation_points_to_runtime also requires the runtime executable to exist, so one is
  // written before the check.
  write_all(controller().executable(), "#!/bin/sh\n");
  ASSERT_OK(controller().write_macos_plist());
  ASSERT_TRUE(controller().installation_points_to_runtime());
  EXPECT_TRUE(controller().bridge_proxy_is_current());

  struct Case {
    std::string_view name;
    std::function<void()> change;
    std::function<void()> undo;
  };
  const std::string launcher = read_all(controller().executable());
  const std::string written_script = read_all(script());
  const std::string written_plist = read_all(plist());
  // Each change must make the check fail and each undo must restore it. The check therefore
  // compares the property list and the script byte for byte with what would be written now, and
  // requires the launcher to exist.
  const Case cases[] = {
      {"no runtime launcher", [&] { std::filesystem::remove(controller().executable()); },
       [&] { write_all(controller().executable(), launcher); }},
      {"no property list", [&] { std::filesystem::remove(plist()); },
       [&] { write_all(plist(), written_plist); }},
      {"Codex executable gone", [&] { m_codex.reset(); },
       [&] { m_codex = "/Applications/ChatGPT.app/Contents/Resources/codex"; }},
      {"another Codex executable", [&] { m_codex = "/opt/codex"; },
       [&] { m_codex = "/Applications/ChatGPT.app/Contents/Resources/codex"; }},
      {"Claude engine gone", [&] { m_engine.reset(); }, [&] { m_engine = "/engine/claude"; }},
      {"script differs by one byte", [&] { write_all(script(), written_script + " "); },
       [&] { write_all(script(), written_script); }},
      {"application moved", [&] { m_self = "/Users/me/Velmo Desktop.app/velmo-desktop"; },
       [&] { m_self = "/Applications/Velmo Desktop.app/Contents/MacOS/velmo-desktop"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_FALSE(controller().installation_points_to_runtime());
    c.undo();
    EXPECT_TRUE(controller().installation_points_to_runtime());
  }

  // A property list written before the Codex executable existed does not name it.
  m_codex.reset();
  ASSERT_OK(controller().write_macos_plist());
  // The file was written without codex keys, so a codex path resolved now no longer matches it.
  m_codex = "/opt/codex";
  EXPECT_FALSE(controller().installation_points_to_runtime());

  // bridge_proxy_is_current is false both when the resolved proxy path differs from the written
  // one and when no proxy path can be resolved.
  m_proxy = "/Applications/Other.app/Contents/Resources/DesktopBridge/velmo-codex-app-server-proxy";
  EXPECT_FALSE(controller().bridge_proxy_is_current());
  m_proxy.reset();
  EXPECT_FALSE(controller().bridge_proxy_is_current());
}

TEST_F(ServiceTest, EnvironmentOfDirectRunsNamesWhatExists) {
  std::map<std::string, std::string> env = controller().environment();
  const std::string r = m_root.string();
  std::map<std::string, std::string> expected = {
      {"KESTRIN_HOME_DIR", r + "/kestrin"},
      {"KESTRIN_ACTIVE_SERVER_ID", "velmo"},
      {"KESTRIN_SERVER_URL", "https://relay.velmo.example"},
      {"KESTRIN_PUBLIC_SERVER_URL", "https://relay.velmo.example"},
      {"KESTRIN_WEBAPP_URL", "https://relay.velmo.example"},
      {"KESTRIN_PUBLIC_RELEASE_CHANNEL", "dev"},
      {"KESTRIN_NO_BROWSER_OPEN", "1"},
      {"CODEX_HOME", r + "/codex"},
      {"CODEX_SQLITE_HOME", r + "/codex/sqlite"},
      {"KESTRIN_CODEX_SESSIONS_DIR", r + "/codex/sessions"},
      {"VELMO_CODEX_BRIDGE_STATE_DIR", r + "/desktop-bridge"},
      {"KESTRIN_CODEX_PATH", m_codex->string()},
      {"KESTRIN_CODEX_APP_SERVER_BIN", m_codex->string()},
      {"KESTRIN_CODEX_TUI_BIN", m_codex->string()},
      {"DERID_CODEX_TUI_BIN", m_codex->string()},
      {"KESTRIN_CLAUDE_PATH", script().string()},
  };
  // The maps are compared whole, so any extra or missing key fails. The environment for direct
  // runs holds no PATH, node or wait-for-auth keys.
  EXPECT_EQ(env, expected) << "the proxy file does not exist, so it is not named";

  // Once the proxy file exists it is named. Clearing m_codex drops every codex executable key.
  m_proxy = m_home.path() / "proxy";
  write_all(*m_proxy, "");
  m_codex.reset();
  env = controller().environment();
  EXPECT_EQ(env["VELMO_CODEX_DESKTOP_BRIDGE_PROXY"], m_proxy->string());
  EXPECT_EQ(env.count("KESTRIN_CODEX_PATH"), 0u);
}

TEST_F(ServiceTest, AccountStatusAsksTheRuntime) {
  const std::filesystem::path key = m_paths.kestrin_dir / "servers/velmo/access.key";
  struct Case {
    std::string_view name;
    std::optional<std::string> script;  // none: no launcher at all
    bool key;
    AccountStatus status;
  };
  // The table shows the rules. The last JSON line decides the status when the launcher exits 0. A
  // not_authenticated error means SignedOut even when a key exists. With no launcher or a failed
  // exit, a key file gives Unknown and no key gives SignedOut.
  const Case cases[] = {
      {"no launcher, no key", std::nullopt, false, AccountStatus::SignedOut},
      {"no launcher, key", std::nullopt, true, AccountStatus::Unknown},
      {"authenticated after a progress line",
       "echo 'checking…'; echo '{\"data\":{\"authenticated\":true}}'; echo", false,
       AccountStatus::Authenticated},
      {"not authenticated", "echo '{\"error\":{\"code\":\"not_authenticated\"}}'", true,
       AccountStatus::SignedOut},
      {"another error code", "echo '{\"error\":{\"code\":\"expired\"}}'", false,
       AccountStatus::Unknown},
      {"authenticated false", "echo '{\"data\":{\"authenticated\":false}}'", false,
       AccountStatus::Unknown},
      {"exit status 1, key", "echo '{\"data\":{\"authenticated\":true}}'; exit 1", true,
       AccountStatus::Unknown},
      {"exit status 1, no key", "echo '{\"data\":{\"authenticated\":true}}'; exit 1", false,
       AccountStatus::SignedOut},
      {"no JSON", "echo signed in", true, AccountStatus::Unknown},
      {"asked right",
       "[ \"$*\" = 'auth status --json' ] && [ \"$VELMO_KESTRIN_NODE\" = "
       "/Applications/ChatGPT.app/Contents/Resources/cua_node/bin/node ] && "
       "echo '{\"data\":{\"authenticated\":true}}'",
       false, AccountStatus::Authenticated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the data root, so each case starts with no launcher and no key file.
    std::filesystem::remove_all(m_root);
    if (c.script) launcher(*c.script + "\n");
    if (c.key) write_all(key, "{}");
    EXPECT_EQ(controller().account_status(), c.status);
    // account_connected is true only for Authenticated; Unknown counts as not connected.
    EXPECT_EQ(controller().account_connected(), c.status == AccountStatus::Authenticated);
  }
}

TEST_F(ServiceTest, AccountQueryPastItsLimitIsKilledAndFallsBack) {
  // The query returns only once its child has ended: a sleep of 600 s ends only by the kill.
  launcher("exec sleep 600\n");
  std::optional<AccountStatus> status;
  std::thread query([&] { status = controller().account_status(); });
  // Waiting until the query blocks on the clock makes sure the advance is not made before the
  // query starts waiting for it.
  ASSERT_TRUE(m_clock.wait_for_waiters(1));
  m_clock.advance(20s);
  query.join();
  // No key file exists, so the killed query falls back to SignedOut, as in the failed-exit case
  // without a key.
  EXPECT_EQ(status, AccountStatus::SignedOut);
}

TEST_F(ServiceTest, RuntimeFailureCarriesItsRedactedOutput) {
  launcher("echo 'Authorization: Bearer abc'; echo 'second'; exit 3\n");
  auto out = controller().run_kestrin({"daemon", "status"}, 20s);
  ASSERT_FALSE(out.has_value());
  // The failure text is the redacted output, and the token line is replaced whole.
  EXPECT_EQ(out.error().display(), "[敏感信息已隐藏]\nsecond");
  launcher("echo 'on stdout' ; echo 'on stderr' >&2; exit 3\n");
  out = controller().run_kestrin({}, 20s);
  ASSERT_FALSE(out.has_value());
  // When stderr has text, only stderr is shown; the stdout line does not appear.
  EXPECT_EQ(out.error().display(), "on stderr");
}

TEST(ServiceDefaultsTest, AskTheProbesTheLauncherScriptAndTheBridge) {
  ScopedHome home;
  write_all(home.path() / "bin" / "codex", "");
  write_all(home.path() / "bin" / "claude", "");
  // These variables point the default resolution at empty files under the scratch home.
  testing::ScopedEnv codex("VELMO_CODEX_BINARY", (home.path() / "bin" / "codex").c_str());
  testing::ScopedEnv claude("VELMO_CLAUDE_BINARY", (home.path() / "bin" / "claude").c_str());
  // Built with paths only, so every link takes its default; the expectations below are computed
  // with the same default helpers.
  ServiceController controller(
      paths_under(home.path() / "Library/Application Support/VelmoDesktop"));
  ASSERT_OK(controller.write_macos_plist());

  const std::filesystem::path self = VELMO_MUST(platform::own_executable());
  const std::filesystem::path script = *service::claude_launcher_path();
  EXPECT_EQ(read_all(script), codex_probe::claude_launcher_script(self));
  std::string plist = read_all(service::macos_plist_path());
  EXPECT_NE(plist.find("<key>KESTRIN_CODEX_PATH</key><string>" +
                       (home.path() / "bin" / "codex").string() + "</string>"),
            std::string::npos);
  EXPECT_NE(plist.find("<key>KESTRIN_CLAUDE_PATH</key><string>" + script.string() + "</string>"),
            std::string::npos);
  EXPECT_NE(
      plist.find("<key>VELMO_CODEX_DESKTOP_BRIDGE_PROXY</key><string>" +
                 VELMO_MUST(desktop_bridge::proxy_path_for_current_build()).string() + "</string>"),
      std::string::npos);
  write_all(controller.executable(), "#!/bin/sh\n");
  EXPECT_TRUE(controller.installation_points_to_runtime());
  EXPECT_TRUE(controller.bridge_proxy_is_current());
}

TEST(ServiceReadersTest, LastJsonTakesTheLastWholeJsonLine) {
  struct Case {
    std::string_view text;
    std::optional<std::string> json;
  };
  // The cases cover these rules. Trailing blank lines are skipped. CRLF endings are handled. A
  // truncated last line falls back to the previous whole line. Surrounding spaces are trimmed. No
  // line that parses gives none.
  const Case cases[] = {
      {"progress\n{\"a\":1}\n\n", "{\"a\":1}"}, {"{\"a\":1}\r\n[2]\r\n", "[2]"},
      {"{\"a\":1}\n{\"b\":", "{\"a\":1}"},      {"  7  ", "7"},
      {"no json here\n", std::nullopt},         {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = service::last_json(c.text);
    ASSERT_EQ(value.has_value(), c.json.has_value());
    if (value) {
      EXPECT_EQ(value->dump(), *c.json);
    }
  }
}

TEST(ServiceReadersTest, RedactKeepsEightLinesAndHidesTokens) {
  std::string twelve;
  // Twelve lines with mixed LF and CRLF endings; only the first eight survive, with the CR
  // stripped.
  for (int i = 1; i <= 12; ++i) {
    twelve += i == 3 ? "Authorization: Bearer sk-secret" : "line " + std::to_string(i);
    twelve += i % 2 == 0 ? "\r\n" : "\n";
  }
  EXPECT_EQ(service::redact(twelve),
            "line 1\nline 2\n[敏感信息已隐藏]\nline 4\nline 5\nline 6\nline 7\nline 8");
  // A line with experimental_bearer_token is hidden, but a line that only holds "bearer" in lower
  // case is kept.
  EXPECT_EQ(service::redact("x experimental_bearer_token = \"t\"\nbearer lower"),
            "[敏感信息已隐藏]\nbearer lower");
  EXPECT_EQ(service::redact(""), "");
}

TEST(ServiceReadersTest, PrintoutShowsRunningByStateOrPid) {
  EXPECT_EQ(service::state_from_print("x = {\n\tstate = running\n}"), ServiceState::Running);
  // A pid line means Running even when the state reads waiting.
  EXPECT_EQ(service::state_from_print("x = {\n\tstate = waiting\n\tpid = 42\n}"),
            ServiceState::Running);
  EXPECT_EQ(service::state_from_print("x = {\n\tstate = not running\n}"), ServiceState::Stopped);
  EXPECT_EQ(service::state_from_print(""), ServiceState::Stopped);
}

TEST(ServiceReadersTest, ServiceStepActsOnWhatItFinds) {
  struct Case {
    std::string_view name;
    bool points;
    bool stale;
    ServiceState state;
    bool connected;
    std::optional<ServiceAction> action;
    bool account_asked;
  };
  // Decision order, as the table shows. A stale installation or a missing service means Install.
  // Stopped means Start, even with a stale proxy. A stale proxy while running means Restart. Only
  // a fresh, running service asks about the account, then restarts when it is not connected.
  const Case cases[] = {
      {"stale installation", false, false, ServiceState::Running, true, ServiceAction::Install,
       false},
      {"not installed", true, false, ServiceState::NotInstalled, true, ServiceAction::Install,
       false},
      {"stopped", true, true, ServiceState::Stopped, false, ServiceAction::Start, false},
      {"running, stale proxy", true, true, ServiceState::Running, true, ServiceAction::Restart,
       false},
      {"running, signed in", true, false, ServiceState::Running, true, std::nullopt, true},
      {"running, not signed in", true, false, ServiceState::Running, false, ServiceAction::Restart,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    auto action = service::service_step_action(c.points, c.stale, c.state, [&] {
      asked = true;
      return c.connected;
    });
    EXPECT_EQ(action.has_value(), c.action.has_value());
    if (action && c.action) {
      // Actions are compared by name.
      EXPECT_EQ(action->name(), c.action->name());
    }
    EXPECT_EQ(asked, c.account_asked);
  }
}

TEST(ServiceReadersTest, ActionsParseExactly) {
  for (std::string_view text : {"install", "start", "stop", "restart", "uninstall"}) {
    auto action = ServiceAction::parse(text);
    ASSERT_OK(action);
    EXPECT_EQ(action->name(), text);
  }
  // Parsing is case-sensitive and does not trim spaces, and the empty string is rejected. The
  // error text ends with the input as given.
  for (std::string_view text : {"Install", " stop", "stop ", "repair", ""}) {
    auto action = ServiceAction::parse(text);
    ASSERT_FALSE(action.has_value());
    EXPECT_EQ(action.error().display(), "未知后台服务操作：" + std::string(text));
  }
}

TEST_F(ServiceTest, PlanDescribesTheService) {
  // The plan holds the label, the pinned runtime executable, the codex and sqlite homes, the relay
  // URL and three step descriptions, all derived from m_root.
  EXPECT_EQ(
      controller().plan(),
      (ServicePlan{"app.velmo.desktop.agent",
                   m_root.string() + "/runtime/releases/kestrin-v0.2.12-darwin-arm64/velmo-kestrin",
                   m_root.string() + "/codex",
                   m_root.string() + "/codex/sqlite",
                   "https://relay.velmo.example",
                   {"注册当前用户低权限登录任务", "使用 Velmo Desktop 无界面 Runner",
                    "启动固定版本远程服务并等待上线"}}));
}

}  // namespace
}  // namespace velmo

// The start-up task, the update restore, the remote-agent connection, the status overview,
// sign-in and sign-out, driven from outside through velmo-command-host against the test bed
// (hub, relay and sign-in page), the launchctl stand-in as launchd and the shipped runtime
// running on this machine's Node.js. Each test runs in a credential store of its own.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http.h"
#include "core/process.h"
#include "core/url.h"
#include "platform/keychain.h"
#include "platform/process_table.h"
#include "platform/tools.h"
#include "runtime/remote_agent.h"
#include "runtime/runtime.h"
#include "support/command_host_driver.h"
#include "support/test_support.h"
#include "testbed/hub_fake.h"
#include "testbed/relay_fake.h"
#include "testbed/testbed.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using testbed::Answer;
using testbed::HubFake;
using testbed::LoggedRequest;
using testbed::RelayFake;
using testing::CommandHost;
using testing::read_all;
using testing::TempDir;
using testing::write_all;
using Hub = HubFake::Endpoint;
using Json = CommandHost::Json;

constexpr std::string_view kSessionService = "app.velmo.desktop.hub-session";
constexpr std::string_view kBusy = "Velmo 登录正在进行，请稍候。";
constexpr std::string_view kWaiting = "请在浏览器中登录并授权，然后返回 Velmo Desktop。";

const std::vector<std::string> kRuntimeTexts = {
    "正在从完整安装包准备远程服务组件…", "正在校验远程服务组件 SHA-256…", "校验通过，正在安全解压…",
    "正在安装 Velmo 远程服务组件…",      "正在启用 Velmo 远程服务…",      "Velmo 远程服务已就绪。",
};

std::string launchctl() {
  return std::string(VELMO_MACOS_TOOLS_DIR) + "/launchctl";
}

std::string session_text(std::string_view access, std::optional<std::string_view> refresh) {
  Json session = {{"access_token", access},
                  {"refresh_token", refresh ? Json(*refresh) : Json(nullptr)},
                  {"expires_in", 3600}};
  return session.dump();
}

std::unique_ptr<platform::KeychainEntry> session_entry() {
  return VELMO_MUST(platform::system_keychain().open_entry(kSessionService, "session"));
}

void store_session(std::string_view text) {
  ASSERT_OK(session_entry()->set_password(text));
}

std::optional<std::string> stored_session() {
  return VELMO_MUST(session_entry()->get_password());
}

// The events printed so far, in order: (name, payload).
std::vector<std::pair<std::string, Json>> events_of(const CommandHost& host) {
  std::vector<std::pair<std::string, Json>> out;
  for (const Json& line : host.lines()) {
    if (line.contains("event")) out.emplace_back(line["event"], line["payload"]);
  }
  return out;
}

// (event, text) of the events printed so far: a progress event's message, an error's text, ""
// for the others.
std::vector<std::pair<std::string, std::string>> event_texts(const CommandHost& host) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, payload] : events_of(host)) {
    if (payload.is_object()) {
      out.emplace_back(name, payload["message"]);
    } else if (payload.is_string()) {
      out.emplace_back(name, payload);
    } else {
      out.emplace_back(name, "");
    }
  }
  return out;
}

std::vector<std::string> messages(const CommandHost& host, std::string_view event) {
  std::vector<std::string> out;
  for (const Json& payload : host.events(event))
    out.push_back(payload["message"]);
  return out;
}

// The messages a call's progress channel carried, in order.
std::vector<Json> channel_messages(const CommandHost& host, int channel) {
  std::vector<Json> out;
  for (const Json& line : host.lines()) {
    if (line.contains("channel") && line["channel"] == channel) out.push_back(line["message"]);
  }
  return out;
}

Json login_progress(std::string_view message, bool waiting = false) {
  return Json{{"message", message}, {"waitingForBrowser", waiting}};
}

// One computer as the application sees it: a home folder, its launchd (the stand-in's state,
// logging every launchctl call) and a login session's runtime folder. Whatever service a test
// left running goes with it.
struct Computer {
  Computer() {
    std::filesystem::create_directory(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    write_all(launchd.path() / "calls.log", "");
    // The old install's clean-up has been done on an earlier start: no loop of it runs here.
    write_all(data_dir() / "legacy-companion-cleanup.json", R"({"completedAt":1})");
  }
  ~Computer() {
    static_cast<void>(run_launchctl(
        {"bootout", "gui/" + std::to_string(::getuid()) + "/" + "app.velmo.desktop.agent"}));
  }

  std::filesystem::path data_dir() const {
    return home.path() / "Library/Application Support/VelmoDesktop";
  }
  AppPaths paths() const { return VELMO_MUST(AppPaths::from_root(data_dir())); }
  std::filesystem::path access_key() const {
    return data_dir() / "kestrin/servers/velmo/access.key";
  }
  std::filesystem::path marker() const {
    return data_dir() / "updater/restart-service-after-update.json";
  }
  std::filesystem::path plist() const {
    return home.path() / "Library/LaunchAgents/app.velmo.desktop.agent.plist";
  }

  Result<process::Completion> run_launchctl(std::vector<std::string> args) const {
    process::Command command;
    command.argv = {launchctl()};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.env.set("HOME", home.path().string());
    command.env.set("VELMO_LAUNCHD_ROOT", launchd.path().string());
    return process::run(command);
  }

  // The launchctl calls since the last clear, each as its arguments (spaces unescaped).
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream log(read_all(launchd.path() / "calls.log"));
    for (std::string line; std::getline(log, line);) {
      std::vector<std::string> args;
      std::istringstream words(line);
      for (std::string word; words >> word;) {
        for (std::size_t at; (at = word.find("\\x20")) != std::string::npos;)
          word.replace(at, 4, " ");
        args.push_back(word);
      }
      args.erase(args.begin());  // the tool's name
      out.push_back(std::move(args));
    }
    return out;
  }
  std::vector<std::string> verbs() const {
    std::vector<std::string> out;
    for (const auto& call : calls())
      out.push_back(call.at(0));
    return out;
  }
  void clear_calls() const { write_all(launchd.path() / "calls.log", ""); }
  void fault(const std::string& verb, const std::string& text) const {
    write_all(launchd.path() / "faults" / verb, text);
  }
  // The user's launchd session variable, as `launchctl getenv` prints it.
  std::string user_variable(const std::string& name) const {
    auto done = run_launchctl({"getenv", name});
    return done.has_value() ? done->stdout_bytes : "(launchctl failed)";
  }

  TempDir home;
  TempDir launchd;
  TempDir session;
  std::filesystem::path run = session.path() / "run";
};

// How a test starts the host.
struct Start {
  const Computer* computer = nullptr;  // none: the test's own
  std::optional<std::filesystem::path> resources;
  bool skip_autostart = false;
  // How many times faster than real time every wait and time limit of the application runs.
  // Real time by default: the runtime's account query keeps its 20 s, however busy the machine.
  std::string clock_scale = "1";
};

testbed::TestBed start_bed() {
  return VELMO_MUST(testbed::TestBed::start());
}

class FlowsTest : public ::testing::Test {
 protected:
  FlowsTest() {
    // The ChatGPT application with its Codex; the Node.js inside it that the runtime runs on
    // is this machine's.
    const auto resources = m_apps.path() / "ChatGPT.app/Contents/Resources";
    std::filesystem::create_directories(resources / "cua_node/bin");
    std::filesystem::create_symlink(VELMO_NODE, resources / "cua_node/bin/node");
    write_all(resources / "codex", "#!/bin/sh\necho codex-cli 0.0.0\n");
    std::filesystem::permissions(resources / "codex", std::filesystem::perms(0755));

    m_hub.serve_defaults();
    serve_settings(m_bed.url());
    m_relay.serve_defaults();
    // The hub keeps the credential it is given, as the real one does.
    m_bed.respond("GET", std::string(HubFake::kApiPath) + "auth/remote-agent/credential",
                  [kept = m_kept](const LoggedRequest&) {
                    std::scoped_lock lock(kept->mutex);
                    if (!kept->credential) return Answer::json(R"({"reason":"none"})", 404);
                    return HubFake::data(R"({"version":1,"credential":)" + *kept->credential + "}");
                  });
    m_bed.respond("PUT", std::string(HubFake::kApiPath) + "auth/remote-agent/credential",
                  [kept = m_kept](const LoggedRequest& r) {
                    std::scoped_lock lock(kept->mutex);
                    kept->credential = Json::parse(r.body)["credential"].dump();
                    return HubFake::data(R"({"version":1})");
                  });
    // The hub's sign-in page: the user signs in and the browser is sent back to the app.
    m_bed.respond("GET", "/authorize", [](const LoggedRequest& r) {
      const auto state = url::FormPairs::parse(r.query).last("state").value_or("");
      return Answer::text(302).header(
          "Location",
          "velmodesktop://auth/callback?code=browser-code&state=" + url::form_urlencode(state));
    });
    // The browser: writes down the link it is asked to open.
    write_all(m_opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + m_opened.string() + "'\n");
    std::filesystem::permissions(m_opener, std::filesystem::perms(0755));

    static_cast<void>(session_entry()->delete_password());
  }

  void serve_settings(const std::string& relay_url) {
    m_hub.answer(Hub::PublicSettings, HubFake::data(Json{
                                          {"api_base_url", "https://api.velmo.example"},
                                          {"remote_agent_relay_url", relay_url},
                                          {"remote_agent_oidc_provider_id",
                                           "velmo"}}.dump()));
  }

  std::optional<std::string> hub_credential() {
    std::scoped_lock lock(m_kept->mutex);
    return m_kept->credential;
  }
  void forget_hub_credential() {
    std::scoped_lock lock(m_kept->mutex);
    m_kept->credential.reset();
  }

  std::unique_ptr<CommandHost> start(Start s = {}) {
    const Computer& c = s.computer != nullptr ? *s.computer : m_computer;
    CommandHost::Options options;
    options.program = VELMO_COMMAND_HOST;
    options.env = {{"HOME", c.home.path().string()},
                   {"XDG_RUNTIME_DIR", c.run.string()},
                   {"VELMO_LAUNCHD_ROOT", c.launchd.path().string()},
                   {"VELMO_TEST_HUB_URL", m_hub.base_url()},
                   {"VELMO_TEST_SIGN_IN_URL", m_bed.url("/authorize")},
                   {"VELMO_TEST_RELAY_URL", m_bed.url()},
                   {"VELMO_TEST_CA_FILE", m_bed.ca_file().string()},
                   {"VELMO_TEST_APPLICATIONS_DIR", m_apps.path().string()},
                   {"VELMO_TEST_CLOCK_SCALE", s.clock_scale},
                   {"VELMO_TEST_OPENER", m_opener.string()}};
    if (s.skip_autostart) options.env["VELMO_DESKTOP_SKIP_AUTOSTART"] = "";
    if (s.resources) options.links = {"--resources", s.resources->string()};
    auto host = VELMO_MUST(CommandHost::start(std::move(options)));
    EXPECT_TRUE(host->wait_ready()) << host->errors();
    return host;
  }

  // Waits for the start-up task's last event.
  static void wait_for_startup(CommandHost& host) {
    ASSERT_TRUE(host.wait_for_event("hub-auth-changed", 120s)) << host.errors();
  }

  // The runtime release installed as a connection would, before the application starts.
  void install_runtime(const Computer& c) {
    platform::tools::set_applications_root_for_testing(m_apps.path());
    auto installed =
        RuntimeManager(c.paths().runtime_dir).install_from_bundle(VELMO_RESOURCES_DIR, nullptr);
    platform::tools::reset_for_testing();
    ASSERT_OK(installed);
  }

  // Follows the sign-in page the browser was asked to open and hands the link it leads back to
  // the application.
  void complete_browser_sign_in(CommandHost& host, const std::string& page) {
    http::ClientOptions options;
    options.ca_file = m_bed.ca_file();
    auto client = VELMO_MUST(http::Client::create(options));
    auto answer = client.send(http::Request::get(page));
    ASSERT_OK(answer);
    const auto location = answer->headers.get("Location");
    ASSERT_TRUE(location);
    host.send({{"open_urls", {*location}}});
  }

  std::vector<std::string> opened_links() const {
    std::vector<std::string> out;
    std::istringstream in(std::filesystem::exists(m_opened) ? read_all(m_opened) : "");
    for (std::string line; std::getline(in, line);)
      out.push_back(line);
    return out;
  }

  // The credential the hub keeps for the user, as compact JSON.
  struct Kept {
    std::mutex mutex;
    std::optional<std::string> credential;
  };
  std::shared_ptr<Kept> m_kept = std::make_shared<Kept>();
  testbed::TestBed m_bed = start_bed();
  HubFake m_hub{m_bed};
  RelayFake m_relay{m_bed, m_bed.url(), m_bed.url("/authorize")};
  TempDir m_apps;
  TempDir m_browser;
  std::filesystem::path m_opener = m_browser.path() / "open-in-browser";
  std::filesystem::path m_opened = m_browser.path() / "opened";
  Computer m_computer;
};

using Texts = std::vector<std::pair<std::string, std::string>>;

Texts auth_texts(std::initializer_list<std::string_view> texts) {
  Texts out;
  for (std::string_view t : texts)
    out.emplace_back("hub-auth-progress", t);
  return out;
}

Texts joined(std::initializer_list<Texts> parts) {
  Texts out;
  for (const Texts& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

Texts runtime_texts() {
  Texts out;
  for (const std::string& t : kRuntimeTexts)
    out.emplace_back("runtime-progress", t);
  return out;
}

TEST_F(FlowsTest, FirstConnectionAtStartThenASecondStartChangesNothing) {
  store_session(session_text("stored-access", "stored-refresh"));
  auto host = start();
  wait_for_startup(*host);
  EXPECT_EQ(
      event_texts(*host),
      joined({auth_texts({"正在准备 Remote Agent…", "正在安装或升级远程服务组件…"}),
              runtime_texts(),
              auth_texts({"正在连接 Codex Desktop…", "正在验证 Velmo 登录…",
                          "正在读取你的 Agent 凭据…", "正在创建这台电脑的 Agent 身份…",
                          "正在保存 Agent 凭据…", "正在启动后台服务…", "连接完成，正在刷新状态…"}),
              {{"hub-auth-changed", ""}}}));

  // The session was refreshed and stored; the relay saw a valid identity; the access key is
  // the credential the hub received.
  ASSERT_EQ(m_hub.requests(Hub::Refresh).size(), 1u);
  EXPECT_EQ(Json::parse(m_hub.requests(Hub::Refresh)[0].body)["refresh_token"], "stored-refresh");
  EXPECT_EQ(Json::parse(*stored_session())["access_token"], HubFake::kRefreshedAccessToken);
  ASSERT_EQ(m_relay.finalized().size(), 1u);
  EXPECT_TRUE(m_relay.finalized()[0].all_valid());
  ASSERT_TRUE(hub_credential());
  const Json key = Json::parse(read_all(m_computer.access_key()));
  EXPECT_EQ(key, Json::parse(*hub_credential()));
  EXPECT_EQ(key["token"], RelayFake::kToken);

  // launchd: CODEX_CLI_PATH set to the bridge, then the service loaded and enabled (in the
  // order the service module chooses) and started.
  std::vector<std::vector<std::string>> changes;
  for (const auto& call : m_computer.calls()) {
    if (call[0] == "setenv" || call[0] == "bootstrap" || call[0] == "enable" ||
        call[0] == "kickstart") {
      changes.push_back(call);
    }
  }
  const std::string target = "gui/" + std::to_string(::getuid()) + "/app.velmo.desktop.agent";
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[0], (std::vector<std::string>{"setenv", "CODEX_CLI_PATH",
                                                  std::string(VELMO_RESOURCES_DIR) +
                                                      "/DesktopBridge/velmo-codex-bridge"}));
  std::sort(changes.begin() + 1, changes.end() - 1);
  EXPECT_EQ(changes[1], (std::vector<std::string>{"bootstrap", "gui/" + std::to_string(::getuid()),
                                                  m_computer.plist().string()}));
  EXPECT_EQ(changes[2], (std::vector<std::string>{"enable", target}));
  EXPECT_EQ(changes[3], (std::vector<std::string>{"kickstart", "-k", target}));

  // One overview with the service running: the runtime answers for its account, and no child
  // process is left behind.
  const Json overview = host->call("get_overview");
  ASSERT_EQ(overview["ok"], true) << overview;
  EXPECT_EQ(overview["value"]["statusLine"], "已连接 · 电脑在线");
  EXPECT_EQ(overview["value"]["serviceState"], "running");
  EXPECT_EQ(overview["value"]["startupTaskRunning"], false);
  EXPECT_EQ(platform::children_of(host->pid()), std::vector<pid_t>{});
  host.reset();

  // Everything in place: the next start takes the hub's credential and leaves the service be.
  m_computer.clear_calls();
  m_bed.clear_requests();
  host = start();
  wait_for_startup(*host);
  EXPECT_EQ(
      event_texts(*host),
      joined({auth_texts({"正在准备 Remote Agent…", "正在连接 Codex Desktop…",
                          "正在验证 Velmo 登录…", "正在读取你的 Agent 凭据…",
                          "正在领取 Agent 凭据…", "正在启动后台服务…", "连接完成，正在刷新状态…"}),
              {{"hub-auth-changed", ""}}}));
  const auto verbs = m_computer.verbs();
  EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "bootout"), 0);
  EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "kickstart"), 0);
  EXPECT_EQ(m_hub.requests(Hub::Credential).size(), 1u);
  EXPECT_TRUE(m_hub.requests(Hub::StoreCredential).empty());
  EXPECT_EQ(Json::parse(read_all(m_computer.access_key())), key);
}

TEST_F(FlowsTest, StartupDecidesBetweenRestoreAndConnection) {
  // A bundle without the runtime's archives: a connection that starts fails at once.
  TempDir resources;
  for (const char* name : {"velmo-codex-bridge", "velmo-codex-app-server-proxy"})
    write_all(resources.path() / "DesktopBridge" / name, "#!/bin/sh\n");
  const std::string kIncomplete = "Velmo Desktop 安装包不完整，请重新安装。";
  const std::string kRestoreFailed =
      "应用已更新，但后台服务恢复失败：请先安装 Velmo 远程服务组件。";
  enum class Marker { None, Resume, KeepStopped };
  struct Case {
    const char* name;
    bool skip;
    bool session;
    Marker marker;
    bool restores;
    bool connects;
  };
  const Case cases[] = {
      {"skipped, session, no marker", true, true, Marker::None, false, false},
      {"skipped, session, marker resumes", true, true, Marker::Resume, true, false},
      {"skipped, no session, marker keeps stopped", true, false, Marker::KeepStopped, true, false},
      {"no session, no marker", false, false, Marker::None, false, false},
      {"no session, marker resumes", false, false, Marker::Resume, true, false},
      {"session, no marker", false, true, Marker::None, false, true},
      {"session, marker resumes", false, true, Marker::Resume, true, true},
      {"session, marker keeps stopped", false, true, Marker::KeepStopped, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Computer computer;
    if (c.marker != Marker::None) {
      write_all(computer.marker(),
                c.marker == Marker::Resume
                    ? R"({"resume_service": true, "restore_desktop_bridge": false})"
                    : R"({"resume_service": false, "restore_desktop_bridge": false})");
    }
    if (c.session) {
      store_session(session_text("stored-access", "stored-refresh"));
    } else {
      static_cast<void>(session_entry()->delete_password());
    }
    auto host = start({&computer, resources.path(), c.skip});

    Texts expected;
    if (c.restores && c.marker == Marker::Resume)
      expected.emplace_back("hub-auth-error", kRestoreFailed);
    if (c.connects) {
      expected = joined({expected,
                         auth_texts({"正在准备 Remote Agent…", "正在安装或升级远程服务组件…"}),
                         {{"hub-auth-error", kIncomplete}}});
    }
    if (c.restores || c.connects) {
      wait_for_startup(*host);
      expected.emplace_back("hub-auth-changed", "");
    } else {
      // No task was started: the flag that setup sets before starting one is clear.
      EXPECT_EQ(host->call("get_overview")["value"]["startupTaskRunning"], false);
    }
    EXPECT_EQ(event_texts(*host), expected);
    // A restore that ran deleted a marker that asked for nothing; a failed one kept it.
    EXPECT_EQ(std::filesystem::exists(computer.marker()),
              c.marker == Marker::Resume || (c.marker == Marker::KeepStopped && !c.restores));
  }
}

TEST_F(FlowsTest, RestoreAfterAnUpdateBringsBackWhatTheMarkerNames) {
  const std::string kMarker = R"({"resume_service": true, "restore_desktop_bridge": true})";
  const std::string kBridge =
      std::string(VELMO_RESOURCES_DIR) + "/DesktopBridge/velmo-codex-bridge";
  struct Case {
    const char* name;
    std::string fault_verb;
    std::string fault;
    std::string error_start;  // empty: no error
    std::optional<Json> marker_after;
  };
  const Case cases[] = {
      {"both come back", "", "", "", std::nullopt},
      {"bootstrap fails", "bootstrap", "exit 5\nstderr Bootstrap failed: 5: Input/output error\n",
       "应用已更新，但后台服务恢复失败：", Json::parse(kMarker)},
      {"the bridge fails", "setenv", "exit 1\n",
       "应用已更新，但 Codex Desktop 连接恢复失败：无法更新当前用户的 Codex Desktop 连接。",
       Json{{"resume_service", false}, {"restore_desktop_bridge", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Computer computer;
    install_runtime(computer);
    write_all(computer.marker(), kMarker);
    if (!c.fault_verb.empty()) computer.fault(c.fault_verb, c.fault);
    m_bed.clear_requests();

    auto host = start({&computer, std::nullopt, /*skip_autostart=*/true});
    wait_for_startup(*host);
    const auto texts = event_texts(*host);
    ASSERT_EQ(texts.size(), c.error_start.empty() ? 1u : 2u);
    EXPECT_EQ(texts.back(), (std::pair<std::string, std::string>("hub-auth-changed", "")));
    if (!c.error_start.empty()) {
      EXPECT_EQ(texts[0].first, "hub-auth-error");
      EXPECT_TRUE(texts[0].second.starts_with(c.error_start)) << texts[0].second;
    }
    if (c.marker_after) {
      const std::string after = read_all(computer.marker());
      // A failed service step leaves the marker byte for byte as it was.
      if (*c.marker_after == Json::parse(kMarker)) {
        EXPECT_EQ(after, kMarker);
      }
      EXPECT_EQ(Json::parse(after), *c.marker_after);
    } else {
      EXPECT_FALSE(std::filesystem::exists(computer.marker()));
      EXPECT_EQ(host->call("get_overview")["value"]["serviceState"], "running");
      EXPECT_EQ(computer.user_variable("CODEX_CLI_PATH"), kBridge + "\n");
    }
    // The restore is local: the hub hears nothing of it.
    EXPECT_EQ(m_bed.requests().size(), 0u);
  }
}

TEST_F(FlowsTest, ARelayAddressWithATrailingSlashIsRefusedBeforeAnyRelayRequest) {
  serve_settings(m_bed.url() + "/");
  store_session(session_text("stored-access", "stored-refresh"));
  auto host = start();
  wait_for_startup(*host);
  const auto texts = event_texts(*host);
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], (std::pair<std::string, std::string>(
                                         "hub-auth-error", "Velmo Remote Agent 生产配置不匹配。")));
  EXPECT_TRUE(m_relay.requests(RelayFake::Endpoint::Params).empty());
  EXPECT_TRUE(m_relay.requests(RelayFake::Endpoint::Callback).empty());
  EXPECT_TRUE(m_relay.requests(RelayFake::Endpoint::Finalize).empty());
  EXPECT_FALSE(std::filesystem::exists(m_computer.access_key()));
}

TEST_F(FlowsTest, OverviewsLeaveNoChildProcessBehind) {
  // launchd runs a service; no runtime is installed, so the account query starts nothing.
  write_all(m_computer.plist(), testing::kSleepingServicePlist);
  auto bootstrap = m_computer.run_launchctl(
      {"bootstrap", "gui/" + std::to_string(::getuid()), m_computer.plist().string()});
  ASSERT_OK(bootstrap);
  ASSERT_TRUE(bootstrap->success()) << bootstrap->stderr_bytes;

  // Without the bridge's files the bridge is not looked for: each overview starts one child,
  // launchctl print.
  TempDir resources;
  for (const char* name : {"velmo-codex-bridge", "velmo-codex-app-server-proxy"})
    write_all(resources.path() / "DesktopBridge" / name, "#!/bin/sh\n");
  auto host = start({nullptr, resources.path(), /*skip_autostart=*/true});
  constexpr int kCalls = 1000;
  constexpr int kInFlight = 25;
  int answered = 0;
  for (int first = 0; first < kCalls; first += kInFlight) {
    std::vector<int> ids;
    for (int i = first; i < std::min(kCalls, first + kInFlight); ++i)
      ids.push_back(host->send_command("get_overview"));
    for (int id : ids) {
      auto answer = host->wait_for([id](const Json& line) { return line.value("id", -1) == id; });
      ASSERT_TRUE(answer);
      EXPECT_EQ((*answer)["value"]["serviceState"], "running");
      ++answered;
    }
  }
  EXPECT_EQ(answered, kCalls);
  EXPECT_EQ(platform::children_of(host->pid()), std::vector<pid_t>{});
}

TEST_F(FlowsTest, SignInThroughTheBrowserThenConnects) {
  auto host = start({nullptr, std::nullopt, /*skip_autostart=*/true});
  const int id = host->send_command("begin_hub_login",
                                    {{"locale", "zh-Hant"}, {"progress", {{"__velmoChannel", 1}}}});
  ASSERT_TRUE(testing::poll_until([&] { return !opened_links().empty(); }));
  const std::string page = opened_links()[0];
  EXPECT_TRUE(page.starts_with(m_bed.url("/authorize?response_type=code&"))) << page;
  EXPECT_TRUE(page.ends_with("&lang=zh-Hant")) << page;

  // A second sign-in while this one waits is refused at once; the first goes on.
  const Json second =
      host->call("begin_hub_login", {{"locale", "en"}, {"progress", {{"__velmoChannel", 2}}}});
  EXPECT_EQ(second["error"], kBusy);

  complete_browser_sign_in(*host, page);
  auto answer = host->wait_for([id](const Json& line) { return line.value("id", -1) == id; }, 120s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (Json{{"id", id}, {"ok", true}, {"value", true}})) << host->errors();

  std::vector<Json> expected = {login_progress("正在打开 Velmo 登录页面…"),
                                login_progress(kWaiting, true),
                                login_progress("已收到登录结果，正在验证…")};
  for (std::string_view text :
       {"正在准备 Remote Agent…", "正在安装或升级远程服务组件…", "正在连接 Codex Desktop…",
        "正在验证 Velmo 登录…", "正在读取你的 Agent 凭据…", "正在创建这台电脑的 Agent 身份…",
        "正在保存 Agent 凭据…", "正在启动后台服务…", "连接完成，正在刷新状态…"}) {
    expected.push_back(login_progress(text));
  }
  EXPECT_EQ(channel_messages(*host, 1), expected);
  EXPECT_TRUE(channel_messages(*host, 2).empty());
  // Connection steps travel on the channel only; the installer's as events.
  EXPECT_TRUE(host->events("hub-auth-progress").empty());
  EXPECT_EQ(messages(*host, "runtime-progress"), kRuntimeTexts);

  // The code went to the hub with this sign-in's verifier; the session it gave (refreshed by
  // the connection) is in the credential store; the window came to the front.
  ASSERT_EQ(m_hub.requests(Hub::Token).size(), 1u);
  const Json exchange = Json::parse(m_hub.requests(Hub::Token)[0].body);
  EXPECT_EQ(exchange["code"], "browser-code");
  EXPECT_EQ(exchange["code_verifier"].get<std::string>().size(), 43u);
  EXPECT_EQ(Json::parse(*stored_session())["access_token"], HubFake::kRefreshedAccessToken);
  EXPECT_TRUE(host->wait_for([](const Json& line) { return line.value("window", "") == "focus"; }));
  EXPECT_TRUE(std::filesystem::exists(m_computer.access_key()));
}

TEST_F(FlowsTest, ABrowserTheOpenerRunsInTheForegroundOutlivesTheLinkAndTheSignInPage) {
  // Without a desktop, xdg-open runs the browser and waits for it for as long as it is open.
  const auto browser = m_browser.path() / "browser";
  const auto browsers = m_browser.path() / "browsers";
  write_all(browser,
            "#!/bin/sh\necho \"$PPID $$\" >> '" + browsers.string() + "'\nexec sleep 1000\n");
  write_all(m_opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + m_opened.string() + "'\n'" +
                          browser.string() + "' \"$1\"\n");
  std::filesystem::permissions(browser, std::filesystem::perms(0755));
  // The opener's 10 s run ten times faster.
  auto host = start({nullptr, std::nullopt, /*skip_autostart=*/true, "10"});

  // An announcement's link whose opener still runs at the limit has been handed over.
  const Json opened = host->call("open_announcement_link", {{"url", "https://velmo.example/news"}});
  EXPECT_EQ(opened["ok"], true) << opened;

  // The sign-in page's opener still runs at the limit too: the page counts as open, and the
  // user signs in there.
  const int id = host->send_command("begin_hub_login",
                                    {{"locale", "en"}, {"progress", {{"__velmoChannel", 1}}}});
  ASSERT_TRUE(host->wait_for([](const Json& line) {
    return line.contains("channel") && line["message"]["waitingForBrowser"];
  }));
  ASSERT_EQ(opened_links().size(), 2u);
  complete_browser_sign_in(*host, opened_links()[1]);
  ASSERT_TRUE(host->wait_for([id](const Json& line) { return line.value("id", -1) == id; }, 120s));
  ASSERT_EQ(m_hub.requests(Hub::Token).size(), 1u);
  EXPECT_EQ(Json::parse(m_hub.requests(Hub::Token)[0].body)["code"], "browser-code");

  // Both browsers are still open, each under its opener.
  ASSERT_TRUE(testing::poll_until([&] {
    const std::string lines = std::filesystem::exists(browsers) ? read_all(browsers) : "";
    return std::count(lines.begin(), lines.end(), '\n') == 2;
  }));
  std::istringstream pids(read_all(browsers));
  std::vector<pid_t> openers;
  for (pid_t opener = 0, shown = 0; pids >> opener >> shown;) {
    EXPECT_TRUE(testing::process_running(shown)) << "a browser was closed";
    EXPECT_TRUE(testing::process_running(opener));
    openers.push_back(opener);
    ::kill(shown, SIGTERM);
  }
  // Once the user closes them, the openers end and nothing of them is left behind.
  EXPECT_EQ(openers.size(), 2u);
  for (pid_t opener : openers)
    EXPECT_TRUE(testing::process_gone_eventually(opener));
}

TEST_F(FlowsTest, CancellingTheBrowserWaitAnswersFalse) {
  auto host = start({nullptr, std::nullopt, /*skip_autostart=*/true});
  // A language the page does not have is refused before anything happens, and frees the lock.
  const Json refused =
      host->call("begin_hub_login", {{"locale", "zh-CN"}, {"progress", {{"__velmoChannel", 3}}}});
  EXPECT_EQ(refused["error"], "Unsupported interface language.");
  EXPECT_TRUE(channel_messages(*host, 3).empty());

  const int id = host->send_command("begin_hub_login",
                                    {{"locale", "zh"}, {"progress", {{"__velmoChannel", 1}}}});
  ASSERT_TRUE(host->wait_for([](const Json& line) {
    return line.contains("channel") && line["message"]["waitingForBrowser"];
  }));
  // Signing out while a sign-in waits is refused at once.
  EXPECT_EQ(host->call("logout_account")["error"], kBusy);
  EXPECT_EQ(host->call("cancel_hub_login")["value"], true);
  auto answer = host->wait_for([id](const Json& line) { return line.value("id", -1) == id; });
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["value"], false);
  EXPECT_EQ(channel_messages(*host, 1),
            (std::vector<Json>{login_progress("正在打开 Velmo 登录页面…"),
                               login_progress(kWaiting, true)}));
  // Nothing is pending any more; a callback arriving late is dropped.
  EXPECT_EQ(host->call("cancel_hub_login")["value"], false);
  complete_browser_sign_in(*host, opened_links().at(0));
  EXPECT_EQ(host->call("get_overview")["value"]["hubSessionAvailable"], false);
  EXPECT_TRUE(m_hub.requests(Hub::Token).empty());
  EXPECT_FALSE(stored_session());
}

TEST_F(FlowsTest, SignInTriesTheStoredSessionFirst) {
  const std::vector<std::string> connecting = {"正在准备 Remote Agent…",
                                               "正在安装或升级远程服务组件…",
                                               "正在连接 Codex Desktop…", "正在验证 Velmo 登录…"};
  auto host = start({nullptr, std::nullopt, /*skip_autostart=*/true});

  // The hub no longer takes the stored session: the browser road follows the connection's
  // first steps.
  store_session(session_text("stored-access", "stored-refresh"));
  m_hub.enqueue(Hub::Refresh, Answer::json(R"({"message":"expired"})", 401));
  int id = host->send_command("begin_hub_login",
                              {{"locale", "en"}, {"progress", {{"__velmoChannel", 1}}}});
  ASSERT_TRUE(testing::poll_until([&] { return !opened_links().empty(); }));
  EXPECT_EQ(host->call("cancel_hub_login")["value"], true);
  ASSERT_TRUE(host->wait_for([id](const Json& line) { return line.value("id", -1) == id; }));
  std::vector<Json> expected;
  for (const std::string& text : connecting)
    expected.push_back(login_progress(text));
  expected.push_back(login_progress("正在打开 Velmo 登录页面…"));
  expected.push_back(login_progress(kWaiting, true));
  EXPECT_EQ(channel_messages(*host, 1), expected);
  EXPECT_FALSE(stored_session());  // the refused refresh cleared it

  // A session the hub accepts: connected without the browser and without this command's texts.
  store_session(session_text("stored-access", "stored-refresh"));
  host = start({nullptr, std::nullopt, /*skip_autostart=*/true});
  id = host->send_command("begin_hub_login",
                          {{"locale", "zh"}, {"progress", {{"__velmoChannel", 2}}}});
  auto answer = host->wait_for([id](const Json& line) { return line.value("id", -1) == id; });
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["value"], true) << *answer;
  EXPECT_EQ(opened_links().size(), 1u);
  const auto messages = channel_messages(*host, 2);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), login_progress("正在准备 Remote Agent…"));
  EXPECT_EQ(messages.back(), login_progress("连接完成，正在刷新状态…"));
  EXPECT_EQ(
      std::count(messages.begin(), messages.end(), login_progress("正在打开 Velmo 登录页面…")), 0);
}

TEST_F(FlowsTest, SignOutStopsTheServiceFirstAndBoundsTheHubLogout) {
  store_session(session_text("stored-access", "stored-refresh"));
  auto host = start();
  wait_for_startup(*host);
  ASSERT_EQ(host->events("hub-auth-error").size(), 0u) << host->events("hub-auth-error")[0];
  ASSERT_EQ(host->call("get_overview")["value"]["serviceState"], "running");

  // The hub never answers the logout: the sign-out goes on after its own limit, which this
  // host's clock runs through five times faster.
  host = start({nullptr, std::nullopt, /*skip_autostart=*/true, "5"});
  m_hub.answer(Hub::Logout, HubFake::data("null").after(testbed::kForever));
  const Json answer = host->call("logout_account");
  ASSERT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(messages(*host, "logout-progress"),
            (std::vector<std::string>{"正在确认后台服务状态…", "正在停止后台服务…",
                                      "正在确认后台服务已停止…", "后台服务已停止。",
                                      "正在移除本机 Agent 凭据…", "正在退出 Velmo 账户…",
                                      "正在清理本机登录会话…", "已退出 Velmo 登录。"}));
  EXPECT_EQ(answer["value"]["accountSignedOut"], true);
  EXPECT_EQ(answer["value"]["accountConnected"], false);
  EXPECT_EQ(answer["value"]["hubSessionAvailable"], false);
  EXPECT_EQ(answer["value"]["serviceState"], "stopped");
  EXPECT_EQ(answer["value"]["statusLine"], "请登录 Velmo 账户");

  ASSERT_EQ(m_hub.requests(Hub::Logout).size(), 1u);
  EXPECT_EQ(Json::parse(m_hub.requests(Hub::Logout)[0].body)["refresh_token"],
            HubFake::kRefreshedRefreshToken);
  EXPECT_FALSE(std::filesystem::exists(m_computer.access_key()));
  EXPECT_EQ(m_computer.user_variable("CODEX_CLI_PATH"), "");
  EXPECT_FALSE(stored_session());
  // The service stays installed, stopped.
  EXPECT_TRUE(std::filesystem::exists(m_computer.plist()));
  m_bed.release_delayed();
}

using FlowsSlowTest = FlowsTest;

TEST_F(FlowsSlowTest, KilledConnectionsAreCompletedByTheNextOne) {
  store_session(session_text("stored-access", "stored-refresh"));
  const testing::RandomSeed seed;
  std::mt19937 random(seed.value());
  const AppPaths paths = m_computer.paths();
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    // Every few rounds the connection has more to do: an outdated runtime, or a new identity.
    if (round % 5 == 1) {
      write_all(RuntimeManager(paths.runtime_dir).metadata_path(), "{}");
    } else if (round % 5 == 3) {
      forget_hub_credential();
      std::filesystem::remove(m_computer.access_key());
    }
    auto host = start();
    // Killed right after the k-th line it prints, somewhere in its start-up connection (or
    // once the connection has ended).
    const std::size_t k = std::uniform_int_distribution<std::size_t>(1, 20)(random);
    std::size_t seen = 0;
    host->wait_for(
        [&](const Json& line) {
          return ++seen >= k || line.value("event", "") == "hub-auth-changed";
        },
        60s);
    ::kill(host->pid(), SIGKILL);
    host.reset();
    // A key on disk is always a whole one.
    auto key = remote_agent::read_access_key(paths);
    EXPECT_TRUE(key.has_value()) << key.error().display();
  }

  auto host = start();
  wait_for_startup(*host);
  EXPECT_EQ(host->events("hub-auth-error"), std::vector<Json>{});
  const Json overview = host->call("get_overview")["value"];
  EXPECT_EQ(overview["statusLine"], "已连接 · 电脑在线");
  EXPECT_EQ(overview["runtimeState"], "ready");
  // The service runs the release that is there, with the key the hub keeps.
  const std::string plist = read_all(m_computer.plist());
  const auto launcher = RuntimeManager(paths.runtime_dir).executable();
  EXPECT_NE(plist.find(launcher.string()), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_regular_file(launcher));
  ASSERT_TRUE(hub_credential());
  EXPECT_EQ(Json::parse(read_all(m_computer.access_key())), Json::parse(*hub_credential()));
}

}  // namespace
}  // namespace velmo

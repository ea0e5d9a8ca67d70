/*
 * Checks how the desktop overview is assembled. status_line picks one line of text from account,
 * runtime, service, start-up and stored-session facts, taking the first rule that matches.
 * overview_from_known_state combines those facts with what it reads from the isolated and user
 * Codex homes and the stored hub session, producing the record sent to the page. A fixture clears
 * the global start-up flag after each test. overview is then checked to gather the service,
 * account and bridge state itself from an empty install.
 */
#include "desktop/overview.h"

#include <gtest/gtest.h>

#include "desktop_test_support.h"
#include "hub/auth.h"

namespace velmo {
namespace {

using desktop::StatusFacts;
using platform::Json;

// The number at the front of each case name is the rule it exercises. Each StatusFacts holds, in
// order: account status, runtime state, service state, the start-up flag, and whether a hub
// session is stored. Rules 2 and 4 take their text from the runtime: a ready runtime gives the
// connecting line, while a missing or wrong-version runtime gives the upgrade line.
TEST(OverviewTest, StatusLineTakesTheFirstRuleThatMatches) {
  const auto authenticated = AccountStatus::Authenticated;
  const auto signed_out = AccountStatus::SignedOut;
  const auto unknown = AccountStatus::Unknown;
  const auto ready = RuntimeState::Ready;
  const auto missing = RuntimeState::Missing;
  const auto wrong = RuntimeState::WrongVersion;
  const auto running = std::optional(ServiceState::Running);
  const auto stopped = std::optional(ServiceState::Stopped);
  // An empty optional stands for a service state never learnt; rule 3 gives it the same line as a
  // stopped service.
  const std::optional<ServiceState> not_learnt;
  struct Case {
    const char* name;
    StatusFacts facts;
    std::string_view line;
  };
  const Case cases[] = {
      {"1 connected, running (wins over the start-up flag)",
       {authenticated, ready, running, true, true},
       "已连接 · 电脑在线"},
      {"2 connected, starting, runtime ready",
       {authenticated, ready, stopped, true, true},
       "正在自动连接…"},
      {"2 connected, starting, runtime missing",
       {authenticated, missing, stopped, true, true},
       "正在自动升级远程服务组件…"},
      {"3 connected, service not running",
       {authenticated, ready, stopped, false, true},
       "已连接 · 后台未在线"},
      {"3 connected, service state not learnt",
       {authenticated, ready, not_learnt, false, true},
       "已连接 · 后台未在线"},
      {"4 signed out, starting", {signed_out, ready, running, true, false}, "正在自动连接…"},
      {"4 unknown, starting, runtime outdated",
       {unknown, wrong, running, true, true},
       "正在自动升级远程服务组件…"},
      {"5 unknown, runtime ready",
       {unknown, ready, running, false, false},
       "暂时连不上 Velmo · 登录已保留"},
      {"6 signed out, runtime ready",
       {signed_out, ready, running, false, true},
       "请登录 Velmo 账户"},
      {"7 runtime outdated, session stored",
       {signed_out, wrong, stopped, false, true},
       "请先安装远程服务组件"},
      {"7 unknown, runtime missing, session stored",
       {unknown, missing, stopped, false, true},
       "请先安装远程服务组件"},
      {"8 runtime missing, no session",
       {signed_out, missing, not_learnt, false, false},
       "请重新登录 Velmo · 登录后会自动升级组件"},
      {"8 unknown, runtime outdated, no session",
       {unknown, wrong, stopped, false, false},
       "请重新登录 Velmo · 登录后会自动升级组件"},
  };
  for (const Case& c : cases) {
    // Tags each failure with its case name, so a failing rule is identifiable inside the loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desktop::status_line(c.facts), c.line);
  }
}

class OverviewStateTest : public ::testing::Test {
 protected:
  // The start-up flag is process-wide, so it is reset here to keep a test that sets it from
  // changing what later tests see.
  ~OverviewStateTest() override { desktop::STARTUP_TASK_RUNNING = false; }

  testing::DesktopFixture f;
  const AppPaths& paths() { return f.state().app_paths; }
};

TEST_F(OverviewStateTest, WritesTheFifteenKeysInOrder) {
  // The isolated home has an applied key; the user's home has Codex state but no provider.
  testing::write_all(
      paths().codex_dir / ".velmo-provider.json",
      R"({"keyId": 9, "keyName": "laptop", "baseUrl": "https://api.velmo.example/v1",)"
      R"( "preserveOfficialLogin": false, "appliedAt": "2025-01-01T00:00:00Z"})");
  // An empty sessions folder under the user's .codex is the Codex state behind codexDetected
  // coming out true.
  std::filesystem::create_directories(f.home.path() / ".codex/sessions");
  ASSERT_OK(auth::save_session(HubSession{"a", "r", std::nullopt}));
  desktop::STARTUP_TASK_RUNNING = true;

  // With no service state passed, serviceState is written as "unknown". The bridge status has no
  // detail, so the written detail is the overview's own text for RestartRequired. Nothing is
  // installed, so the runtime is "missing", and with the start-up flag set, rule 4 yields the
  // upgrade line.
  auto o = desktop::overview_from_known_state(
      paths(), std::nullopt, AccountStatus::SignedOut,
      DesktopBridgeStatus{DesktopBridgeState::RestartRequired, std::nullopt, 7});
  ASSERT_OK(o);
  EXPECT_EQ(page::value(*o).dump(),
            Json::parse(R"({"accountConnected":false,"accountSignedOut":true,)"
                        R"("hubSessionAvailable":true,"runtimeState":"missing",)"
                        R"("serviceState":"unknown","codexDetected":true,)"
                        R"("codexVelmoConfigured":false,"codexStatus":"手机已配置，桌面未配置",)"
                        R"("currentKeyId":9,"currentKeyName":"laptop","hasBackup":false,)"
                        R"("statusLine":"正在自动升级远程服务组件…",)"
                        R"("desktopBridgeState":"restart_required",)"
                        R"("desktopBridgeDetail":"需要重启一次 Codex Desktop",)"
                        R"("startupTaskRunning":true})")
                .dump());
}

// The user's home selects the provider but the isolated home has no record, so
// codexVelmoConfigured stays false and codexStatus and the key fields are null rather than empty.
TEST_F(OverviewStateTest, NullsWithoutAnAppliedKeyAndTheBridgesOwnDetail) {
  // The user's home selects the application's provider, but the isolated home has no record.
  testing::write_all(f.home.path() / ".codex/config.toml",
                     "model_provider = \"velmo\"\n[model_providers.velmo]\n"
                     "base_url = \"https://api.velmo.example/v1\"\n");
  // An authenticated account with a running service matches rule 1. The bridge's own detail passes
  // through unchanged, and with no saved session, hubSessionAvailable is false.
  auto o = desktop::overview_from_known_state(
      paths(), ServiceState::Running, AccountStatus::Authenticated,
      DesktopBridgeStatus{DesktopBridgeState::Incompatible, "协议版本 1", 7});
  ASSERT_OK(o);
  const Json value = page::value(*o);
  EXPECT_EQ(value["codexStatus"], nullptr);
  EXPECT_EQ(value["currentKeyId"], nullptr);
  EXPECT_EQ(value["currentKeyName"], nullptr);
  EXPECT_EQ(value["codexVelmoConfigured"], false);
  EXPECT_EQ(value["accountConnected"], true);
  EXPECT_EQ(value["serviceState"], "running");
  EXPECT_EQ(value["statusLine"], "已连接 · 电脑在线");
  EXPECT_EQ(value["desktopBridgeDetail"], "协议版本 1");
  EXPECT_EQ(value["hubSessionAvailable"], false);
}

TEST_F(OverviewStateTest, AnUnsafeCodexHomeFailsTheRequest) {
  // A relative HOME gives a relative Codex home; the request fails with that path in the message
  // instead of returning an overview.
  testing::ScopedEnv home("HOME", "relative-home");
  auto o = desktop::overview_from_known_state(paths(), std::nullopt, AccountStatus::SignedOut,
                                              DesktopBridgeStatus{});
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().display(), "Codex 配置目录不安全：relative-home/.codex");
}

TEST_F(OverviewStateTest, GathersTheServiceTheAccountAndTheBridgeItself) {
  // Nothing installed: the bridge's resources are incomplete, no property list, no access key.
  auto o = desktop::overview(*f.ctx, paths(), f.resources.path());
  ASSERT_OK(o);
  EXPECT_EQ(o->service_state, desktop::OverviewServiceState::NotInstalled);
  EXPECT_TRUE(o->account_signed_out);
  EXPECT_EQ(o->desktop_bridge_state, DesktopBridgeState::Unavailable);
  EXPECT_EQ(o->desktop_bridge_detail, "Bridge 资源不完整");
  EXPECT_EQ(o->status_line, "请重新登录 Velmo · 登录后会自动升级组件");
}

}  // namespace
}  // namespace velmo

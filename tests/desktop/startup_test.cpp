#include "desktop/startup.h"

#include <gtest/gtest.h>

#include "desktop/app_state.h"
#include "desktop/deep_links.h"
#include "desktop_test_support.h"
#include "hub/auth.h"

namespace velmo {
namespace {

using desktop::StartupDecision;
using platform::Json;

TEST(StartupTest, TheDecisionFollowsTheVariableTheSessionAndTheMarker) {
  const RecoveryMarker resume{true, false};
  const RecoveryMarker keep_stopped{false, true};
  struct Case {
    const char* name;
    bool skip;
    bool session;
    std::optional<RecoveryMarker> marker;
    StartupDecision expected;
  };
  const Case cases[] = {
      {"skipped, no marker", true, true, std::nullopt, {false, false}},
      {"skipped, marker", true, true, resume, {true, false}},
      {"no session, no marker", false, false, std::nullopt, {false, false}},
      {"no session, marker", false, false, resume, {true, false}},
      {"session, no marker", false, true, std::nullopt, {false, true}},
      {"session, marker resumes the service", false, true, resume, {true, true}},
      {"session, marker keeps the service stopped", false, true, keep_stopped, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool looked_up = false;
    const auto decision = desktop::decide_startup(
        c.skip,
        [&] {
          looked_up = true;
          return c.session;
        },
        c.marker);
    EXPECT_EQ(decision, c.expected);
    // The session store is not asked when autostart is skipped.
    EXPECT_EQ(looked_up, !c.skip);
  }
}

struct SetupFixture {
  explicit SetupFixture(std::vector<std::string> links = {}, bool resources_complete = true)
      : shell(resources.path(), std::move(links)) {
    if (resources_complete) testing::write_bridge_resources(resources.path());
    desktop::ContextSettings settings;
    settings.clock = &clock;
    settings.keychain = &keychain;
    ctx = VELMO_MUST(desktop::Context::create(shell, std::move(settings)));
    // The old install's clean-up has been done on an earlier start.
    const auto data = home.path() / "Library/Application Support/VelmoDesktop";
    std::filesystem::create_directories(data);
    testing::write_all(data / "legacy-companion-cleanup.json", R"({"completedAt":1})");
  }

  testing::ScopedHome home;
  testing::TempDir resources;
  testing::CountingClock clock;
  testing::FakeKeychain keychain;
  testing::HeadlessShell shell;
  std::unique_ptr<desktop::Context> ctx;
};

TEST(StartupTest, SetupPublishesTheStateBuildsTheTrayAndHandlesTheLaunchLinks) {
  SetupFixture f({"velmodesktop://apply-key?key_id=12&client=codex"});
  testing::write_all(f.home.path() / "Library/Application Support/VelmoDesktop/ui-language", "en");
  // A stored session alone starts nothing yet, and the start-up flag stays false.
  ASSERT_OK(auth::save_session(HubSession{"a", "r", std::nullopt}));
  testing::ScopedEnv autostart(desktop::kSkipAutostartVariable, nullptr);

  ASSERT_OK(desktop::setup_app(*f.ctx, f.shell));
  ASSERT_NE(f.ctx->state(), nullptr);
  EXPECT_FALSE(desktop::STARTUP_TASK_RUNNING);
  const auto observed = f.shell.observations();
  ASSERT_GE(observed.size(), 2u);
  EXPECT_EQ(observed[0]["menu"][0]["label"], "Open Velmo Desktop");
  // The link was handled during setup, before the page could ask; the page takes it later.
  EXPECT_EQ(observed[1], (Json{{"event", "apply-key-request"}, {"payload", nullptr}}));
  EXPECT_EQ(desktop::take_apply_key_request(*f.ctx->state()),
            (ApplyKeyRequest{12, ApplyKeyClient::Codex}));

  // Links that arrive later reach the same handler.
  f.shell.deliver_open_urls({"velmodesktop://apply-key?key_id=13&client=claude"});
  EXPECT_EQ(desktop::take_apply_key_request(*f.ctx->state()),
            (ApplyKeyRequest{13, ApplyKeyClient::Claude}));
  // Both loops have run their first pass and sleep; the clean-up loop found its marker and
  // ended, so only the mirror sleeps.
  ASSERT_TRUE(f.clock.wait_for_sleeps(1));
}

TEST(StartupTest, SetupStopsWhenTheBundleLacksTheBridgeExecutables) {
  SetupFixture f({}, /*resources_complete=*/false);
  auto setup = desktop::setup_app(*f.ctx, f.shell);
  ASSERT_FALSE(setup.has_value());
  EXPECT_EQ(setup.error().display(), "Codex Desktop 连接组件不完整。");
  EXPECT_EQ(f.ctx->state(), nullptr);
}

TEST(AppStateTest, ADataFolderThatCannotBeCreatedStopsCreation) {
  testing::ScopedHome home;
  testing::TempDir resources;
  testing::write_bridge_resources(resources.path());
  testing::HeadlessShell shell(resources.path());
  auto ctx = VELMO_MUST(desktop::Context::create(shell));
  // A file where the data folder should be.
  std::filesystem::create_directories(home.path() / "Library/Application Support");
  testing::write_all(home.path() / "Library/Application Support/VelmoDesktop", "");
  auto state = desktop::AppState::create(*ctx, resources.path());
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().kind(), AppError::Kind::Io);
}

}  // namespace
}  // namespace velmo

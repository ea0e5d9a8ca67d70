// A process killed at any point of applying a key to Claude or switching it back: the retry a
// user would make ends where an uninterrupted apply and switch back end, and no moment leaves a
// program without a way to sign in.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/claude_config.h"
#include "claude_test_support.h"
#include "core/json.h"
#include "support/test_support.h"

namespace velmo::claude_config {
namespace {

using claude_test::ClaudeFiles;
using claude_test::ClaudeHomeTest;
using codex_test::Fault;
using codex_test::Flush;
using codex_test::killed;
using codex_test::killed_at;
using codex_test::StepFailingOps;
using velmo::testing::write_all;

constexpr std::string_view kUserKey = "sk-user";

class ClaudeKillSlowTest : public ClaudeHomeTest {
 protected:
  std::filesystem::path user_profile() const { return desktop() / "configLibrary" / "mine.json"; }

  void start_with_settings() {
    write_all(settings(),
              "{\"model\":\"velmo-claude-opus\",\"apiKeyHelper\":\"/bin/key\",\"env\":{"
              "\"ANTHROPIC_API_KEY\":\"sk-user\",\"FOO\":\"1\",\"CLAUDE_CODE_USE_VERTEX\":\"1\","
              "\"BAR\":\"2\"},\"theme\":\"dark\"}");
  }
  void start_with_the_users_own_gateway() {
    write_all(settings(),
              "{\"env\":{\"ANTHROPIC_API_KEY\":\"sk-user\",\"ANTHROPIC_MODEL\":\"m\","
              "\"CLAUDE_CODE_USE_BEDROCK\":\"1\"}}");
    write_all(desktop_config(), "{\"deploymentMode\":\"3p\",\"keep\":true}");
    write_all(meta(), "{\"entries\":[{\"id\":\"mine\",\"name\":\"Mine\"}],\"appliedId\":\"mine\"}");
    write_all(user_profile(), "{\"inferenceGatewayBaseUrl\":\"https://gw.mine.test\"}");
  }
  // Start 0: the user's settings; 1: the user's own gateway; 2: the same with ten older
  // backups, so that every change also prunes one.
  void fresh(int start) {
    for (const auto& [folder, as] : folders())
      std::filesystem::remove_all(folder);
    if (start == 0) {
      start_with_settings();
    } else {
      start_with_the_users_own_gateway();
    }
    if (start == 2) {
      for (int i = 0; i < 10; ++i) {
        tick();
        ASSERT_OK(manager().create_backup());
      }
    }
    m_start_settings = VELMO_MUST(read_existing_object(settings()));
  }

  // The operations a user retries with; they flush nothing, like the killed ones (a kill does
  // not lose what was written).
  fs::FileOps& unflushed() {
    m_unflushed = StepFailingOps(std::nullopt, Fault::Fail, Flush::Skip);
    return m_unflushed;
  }
  Result<void> apply_with(fs::FileOps& ops) {
    auto applied = apply(ops);
    if (!applied.has_value()) return applied.error();
    return ok();
  }

  // Whatever moment the kill hit: Claude Code on the gateway has its token and no road to the
  // user's own key or cloud provider, and off it has the user's own key, key helper and cloud
  // switches; Claude Desktop in 3p mode names a profile that exists.
  void expect_usable() {
    const json::ordered_json code = read_object(settings()).value_or(json::ordered_json::object());
    const json::ordered_json env = code.value("env", json::ordered_json::object());
    const json::ordered_json start_env =
        m_start_settings.value("env", json::ordered_json::object());
    const auto member = [](const json::ordered_json& object, std::string_view name) {
      auto found = object.find(name);
      return found == object.end() ? std::optional<json::ordered_json>() : *found;
    };
    if (is_velmo_url(env.value("ANTHROPIC_BASE_URL", ""))) {
      EXPECT_EQ(env.value("ANTHROPIC_AUTH_TOKEN", ""), "sk-velmo");
      EXPECT_EQ(member(env, "ANTHROPIC_API_KEY"), json::ordered_json(""));
      EXPECT_FALSE(code.contains("apiKeyHelper"));
      for (std::string_view variable : kCloudProviderVariables)
        EXPECT_FALSE(env.contains(variable)) << variable;
    } else {
      EXPECT_EQ(env.value("ANTHROPIC_API_KEY", ""), kUserKey);
      EXPECT_EQ(member(code, "apiKeyHelper"), member(m_start_settings, "apiKeyHelper"));
      for (std::string_view variable : kCloudProviderVariables)
        EXPECT_EQ(member(env, variable), member(start_env, variable)) << variable;
    }
    const json::ordered_json config =
        read_object(desktop_config()).value_or(json::ordered_json::object());
    const json::ordered_json library = read_object(meta()).value_or(json::ordered_json::object());
    if (config.value("deploymentMode", "") == "3p" && library.contains("appliedId")) {
      const std::string id = library.value("appliedId", "");
      EXPECT_TRUE(std::filesystem::exists(desktop() / "configLibrary" / (id + ".json"))) << id;
    }
  }

  // Files of a write that never got renamed.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (const auto& [folder, as] : folders()) {
      if (!std::filesystem::exists(folder)) continue;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.path().filename().string().find(".tmp-") != std::string::npos) {
          found.push_back(entry.path().string());
        }
      }
    }
    return found;
  }

  // What an apply and a switch back that nobody interrupted leave, from each start.
  ClaudeFiles reference(int start) {
    fresh(start);
    tick();
    EXPECT_OK(apply_with(unflushed()));
    tick();
    EXPECT_OK(switch_back(unflushed()));
    const ClaudeFiles files = snapshot();
    // The user's own key and gateway are back.
    EXPECT_NE(files.settings->find("\"ANTHROPIC_API_KEY\": \"sk-user\""), std::string::npos);
    EXPECT_EQ(files.profile, std::nullopt);
    EXPECT_EQ(files.applied, std::nullopt);
    return files;
  }

  void expect_reference(const ClaudeFiles& expected) {
    EXPECT_EQ(snapshot(), expected);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    if (std::filesystem::exists(user_profile())) {
      EXPECT_EQ(velmo::testing::read_all(user_profile()),
                "{\"inferenceGatewayBaseUrl\":\"https://gw.mine.test\"}");
    }
  }

  // From each start, apply killed before each of its file-changing steps, then `after_kill`,
  // then the retry a user would make: apply again and switch back, which ends where an
  // uninterrupted apply and switch back end.
  void each_killed_apply(const std::function<void()>& after_kill) {
    for (int start : {0, 1, 2}) {
      SCOPED_TRACE(start);
      const ClaudeFiles expected = reference(start);
      fresh(start);
      save("start");
      int step = 1;
      for (;; ++step) {
        SCOPED_TRACE(step);
        load("start");
        tick();
        if (!killed_at(step, [&](fs::FileOps& ops) { return apply_with(ops); })) break;
        after_kill();
        tick();
        ASSERT_OK(apply_with(unflushed()));
        tick();
        ASSERT_OK(switch_back(unflushed()));
        expect_reference(expected);
      }
      EXPECT_GT(step, 15);
    }
  }

  StepFailingOps m_unflushed;
  json::ordered_json m_start_settings;
};

// A kill before any file-changing step of apply; the user applies again and then switches back.
TEST_F(ClaudeKillSlowTest, KilledApplyIsUndoneByApplyingAgainAndSwitchingBack) {
  each_killed_apply([&] { expect_usable(); });
}

// A kill before any file-changing step of apply; the user switches back at once, which is
// refused when the kill came before the first file took its place. Either way nothing the killed
// writes left holds the hub's key any more, and a later apply and switch back end as usual.
TEST_F(ClaudeKillSlowTest, KilledApplyThenSwitchBackLeavesNoTemporaries) {
  each_killed_apply([&] {
    tick();
    if (auto back = switch_back(unflushed()); !back.has_value()) {
      EXPECT_EQ(back.error().display(), "Claude 当前没有使用 Velmo。");
    }
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    expect_usable();
    const ClaudeConfigStatus status = manager().status();
    EXPECT_FALSE(status.current || status.desktop.is_velmo || status.code.is_velmo);
  });
}

// A kill before any file-changing step of switching back; the user switches back again, or
// applies again and then switches back.
TEST_F(ClaudeKillSlowTest, KilledSwitchBackIsCompletedByEitherRetry) {
  for (int start : {0, 1, 2}) {
    SCOPED_TRACE(start);
    const ClaudeFiles expected = reference(start);
    fresh(start);
    tick();
    ASSERT_OK(apply_with(unflushed()));
    save("applied");
    int step = 1;
    for (;; ++step) {
      SCOPED_TRACE(step);
      load("applied");
      tick();
      if (!killed_at(step, [&](fs::FileOps& ops) { return switch_back(ops); })) break;
      expect_usable();
      save("killed");

      tick();
      if (auto again = switch_back(unflushed()); !again.has_value()) {
        EXPECT_EQ(again.error().display(), "Claude 当前没有使用 Velmo。");
      }
      expect_reference(expected);

      load("killed");
      tick();
      ASSERT_OK(apply_with(unflushed()));
      tick();
      ASSERT_OK(switch_back(unflushed()));
      expect_reference(expected);
    }
    EXPECT_GT(step, 10);
  }
}

// The last step of an apply fails, after every file was written, and the rollback that follows
// is killed before each of its own steps: the retry still ends where it should.
TEST_F(ClaudeKillSlowTest, KilledRollbackOfAFailedApplyIsRecoverable) {
  const ClaudeFiles expected = reference(1);
  fresh(1);
  // Ten backups already there, so that the last step, the pruning, comes after every file
  // was written.
  for (int i = 0; i < 10; ++i) {
    tick();
    ASSERT_OK(manager().create_backup());
  }
  save("start");
  StepFailingOps counting(std::nullopt, Fault::Fail, Flush::Skip);
  tick();
  ASSERT_OK(apply_with(counting));
  const int last = counting.steps();
  int step = last + 1;
  for (;; ++step) {
    SCOPED_TRACE(step);
    load("start");
    tick();
    StepFailingOps ops = StepFailingOps(last, Fault::Fail, Flush::Skip);
    ops.kill_at(step);
    if (!killed(
            ops, [&](fs::FileOps& o) { return apply_with(o); }, false))
      break;
    expect_usable();
    tick();
    ASSERT_OK(apply_with(unflushed()));
    tick();
    ASSERT_OK(switch_back(unflushed()));
    expect_reference(expected);
  }
  EXPECT_GT(step, last + 5);
}

}  // namespace
}  // namespace velmo::claude_config

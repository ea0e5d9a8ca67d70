/*
 * Tests run_diagnostics. The first test sets up a saved hub session, a provider record in the
 * isolated Codex directory, a key applied to the user's ~/.codex, and a runtime release of another
 * version. It then expects exactly ten lines in a fixed order, each marked ✓ or ⚠. The second test
 * shows that an unsafe Codex home makes the whole call fail.
 */
#include "desktop/commands/diagnostics_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/codex_config.h"
#include "desktop_test_support.h"
#include "hub/auth.h"

namespace velmo {
namespace {

class DiagnosticsTest : public ::testing::Test {
 protected:
  // Clears the session so one saved by a test does not carry into the next.
  ~DiagnosticsTest() override { auth::clear_session(); }

  testing::DesktopFixture f;
  const AppPaths& paths() { return f.state().app_paths; }
};

TEST_F(DiagnosticsTest, ReportsWhatIsInPlaceAndWhatNeedsAttention) {
  // A session, a key applied to both Codex homes, a runtime release of another version, and a
  // bridge whose resources are incomplete.
  ASSERT_OK(auth::save_session(HubSession{"a", "r", std::nullopt}));
  // The provider record gives the Remote Agent Codex line, which names the key by its keyName.
  testing::write_all(
      paths().codex_dir / ".velmo-provider.json",
      R"({"keyId": 9, "keyName": "laptop", "baseUrl": "https://api.velmo.example/v1",)"
      R"( "preserveOfficialLogin": false, "appliedAt": "2025-01-01T00:00:00Z"})");
  // Applying key 9 to the user's own Codex home gives the Codex Desktop line.
  auto user = CodexConfigManager::create(f.home.path() / ".codex");
  ASSERT_OK(user);
  ASSERT_OK(user->apply(ApiKey{9, "sk-9", "laptop", "active", 0, 0, std::nullopt},
                        "https://api.velmo.example/v1", codex_config::OfficialLogin::Preserve,
                        codex_config::CodexCatalogScope::All));
  // A release directory named for another version yields the warning for the remote service
  // component.
  testing::write_all(paths().runtime_dir / "releases/kestrin-v0.2.12-darwin-arm64/velmo-kestrin",
                     "not this build's release");

  auto lines = desktop::run_diagnostics(*f.ctx, f.state());
  ASSERT_OK(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{
                        "✓ Velmo 数据目录：" + paths().root.string(),
                        "✓ Codex 隔离目录：" + paths().codex_dir.string(),
                        "✓ Velmo 服务数据目录：" + paths().kestrin_dir.string(),
                        "⚠ Velmo 远程服务组件：需要升级或修复",
                        "⚠ 后台服务：尚未安装",
                        "⚠ Velmo Agent 账户：未连接",
                        "✓ Velmo Hub 会话：macOS 钥匙串中可用",
                        "⚠ Codex Desktop 连接：组件不可用",
                        "✓ Remote Agent Codex：已配置 Velmo · laptop",
                        "✓ Codex Desktop：Velmo API 已应用到本机 Codex 配置",
                    }));
}

TEST_F(DiagnosticsTest, AnUnsafeCodexHomeFailsWithoutALine) {
  // A relative HOME makes the Codex directory relative, and the error names that path.
  testing::ScopedEnv home("HOME", "relative-home");
  auto lines = desktop::run_diagnostics(*f.ctx, f.state());
  ASSERT_FALSE(lines.has_value());
  EXPECT_EQ(lines.error().display(), "Codex 配置目录不安全：relative-home/.codex");
}

}  // namespace
}  // namespace velmo

/*
 * Builds the diagnostics report as a list of text lines, one per check, each drawn from a query on
 * the paths, runtime, service, hub session, bridge and the two Codex configuration homes. Small
 * helpers turn each enum state into its line, with a return after each switch so that a value
 * matching no case still yields the warning line. The only failures come from creating the two
 * CodexConfigManager objects or resolving the user's Codex home; everything else is reported as a
 * line.
 */
#include "desktop/commands/diagnostics_commands.h"

#include <filesystem>

#include "agents/codex_config.h"
#include "core/paths.h"
#include "core/text.h"
#include "desktop/app_state.h"
#include "desktop/context.h"
#include "desktop/managers.h"
#include "hub/auth.h"

namespace velmo::desktop {

namespace {

// The lossy conversion keeps a path with invalid UTF-8 in the report instead of failing it.
std::string path_text(const std::filesystem::path& path) {
  return text::from_utf8_lossy(path.native());
}

std::string runtime_line(RuntimeState state) {
  switch (state) {
    case RuntimeState::Ready:
      return "✓ Velmo 远程服务组件：" + runtime::bundled_pins().version;
    case RuntimeState::WrongVersion:
      return "⚠ Velmo 远程服务组件：需要升级或修复";
    case RuntimeState::Missing:
      break;
  }
  return "⚠ Velmo 远程服务组件：尚未安装";
}

std::string service_line(ServiceState state) {
  switch (state) {
    case ServiceState::Running:
      return "✓ 后台服务：正在运行";
    case ServiceState::Stopped:
      return "⚠ 后台服务：已安装但未运行";
    case ServiceState::NotInstalled:
      break;
  }
  return "⚠ 后台服务：尚未安装";
}

std::string bridge_line(const DesktopBridgeStatus& bridge) {
  switch (bridge.state) {
    case DesktopBridgeState::Ready:
      return "✓ Codex Desktop 连接：已同步";
    case DesktopBridgeState::Unavailable:
      return "⚠ Codex Desktop 连接：组件不可用";
    case DesktopBridgeState::ChatgptNotRunning:
      return "⚠ Codex Desktop 连接：Codex 尚未运行";
    case DesktopBridgeState::RestartRequired:
      // RestartRequired shows the bridge's own detail when it has one, and otherwise a default
      // text.
      return "⚠ Codex Desktop 连接：" + bridge.detail.value_or("尚未加载 Bridge");
    case DesktopBridgeState::Incompatible:
      break;
  }
  return "⚠ Codex Desktop 连接：版本不兼容";
}

}  // namespace

Result<std::vector<std::string>> run_diagnostics(Context& ctx, AppState& state) {
  const AppPaths& paths = state.app_paths;
  const RuntimeManager runtime = runtime_manager(ctx, state.app_paths);
  const ServiceController service = service_controller(ctx, state.app_paths);
  const CodexConfigManager isolated =
      VELMO_TRY(CodexConfigManager::create(paths.codex_dir, ctx.clock(), ctx.files()));
  // A failure to locate the user's Codex home ends the report with that error instead of a line.
  const std::filesystem::path user_home = VELMO_TRY(paths::desktop_codex_home());
  const CodexConfigManager user =
      VELMO_TRY(CodexConfigManager::create(user_home, ctx.clock(), ctx.files()));
  // The bridge is asked first, before any other query.
  const DesktopBridgeStatus bridge =
      bridge_manager(ctx, state.app_paths, state.resource_dir).status();

  // Lines go in a fixed order: the folders, runtime, service, account, session and bridge, then
  // the two Codex homes.
  std::vector<std::string> lines;
  lines.push_back("✓ Velmo 数据目录：" + path_text(paths.root));
  lines.push_back("✓ Codex 隔离目录：" + path_text(paths.codex_dir));
  lines.push_back("✓ Velmo 服务数据目录：" + path_text(paths.kestrin_dir));
  lines.push_back(runtime_line(runtime.inspect()));
  lines.push_back(service_line(service.status()));
  lines.push_back(service.account_connected() ? "✓ Velmo Agent 账户：已连接"
                                              : "⚠ Velmo Agent 账户：未连接");
  lines.push_back(auth::load_session().has_value() ? "✓ Velmo Hub 会话：macOS 钥匙串中可用"
                                                   : "⚠ Velmo Hub 会话：未登录");
  lines.push_back(bridge_line(bridge));
  // The isolated home's current() names the applied key, while the user's home only reports
  // whether a Velmo provider is active.
  if (const auto applied = isolated.current()) {
    lines.push_back("✓ Remote Agent Codex：已配置 Velmo · " + applied->key_name);
  } else {
    lines.push_back("⚠ Remote Agent Codex：尚未应用 Velmo API Key");
  }
  lines.push_back(user.active_velmo_provider_id().has_value()
                      ? "✓ Codex Desktop：Velmo API 已应用到本机 Codex 配置"
                      : "⚠ Codex Desktop：Velmo API 尚未应用到本机 Codex 配置");
  return lines;
}

}  // namespace velmo::desktop

/*
 * Assembles the page's Overview record from the runtime state, the Codex configuration status, the
 * stored session, the startup flag, the service and account states and the bridge status, and
 * picks one status line from those facts. overview reads the service and account states through
 * child processes on the blocking pool, so the two reads overlap. overview_with_bridge reads them
 * on the calling thread, with a bridge status already in hand. Both end in
 * overview_from_known_state, whose only failure is a failed Codex status read.
 */
#include "desktop/overview.h"

#include <utility>

#include "agents/codex_config.h"
#include "desktop/app_state.h"
#include "desktop/context.h"
#include "desktop/managers.h"
#include "hub/auth.h"

namespace velmo::desktop {

// No value maps to Unknown, and so does any ServiceState outside the three named ones, through the
// return after the switch.
OverviewServiceState overview_service_state(std::optional<ServiceState> state) {
  if (!state) return OverviewServiceState::Unknown;
  switch (*state) {
    case ServiceState::NotInstalled:
      return OverviewServiceState::NotInstalled;
    case ServiceState::Stopped:
      return OverviewServiceState::Stopped;
    case ServiceState::Running:
      return OverviewServiceState::Running;
  }
  return OverviewServiceState::Unknown;
}

// Priority is an authenticated account first, then a running startup task, then runtime readiness.
// Example: authenticated, service stopped and startup task running gives the starting text, whose
// wording depends on whether the runtime is Ready.
std::string_view status_line(const StatusFacts& facts) {
  const bool ready = facts.runtime == RuntimeState::Ready;
  const std::string_view starting = ready ? "正在自动连接…" : "正在自动升级远程服务组件…";
  if (facts.account == AccountStatus::Authenticated) {
    if (facts.service == ServiceState::Running) return "已连接 · 电脑在线";
    if (facts.startup_task_running) return starting;
    return "已连接 · 后台未在线";
  }
  if (facts.startup_task_running) return starting;
  // With the runtime ready, an Unknown account gets its own text, distinct from the login request
  // shown for SignedOut.
  if (ready) {
    return facts.account == AccountStatus::Unknown ? "暂时连不上 Velmo · 登录已保留"
                                                   : "请登录 Velmo 账户";
  }
  // With the runtime not ready, a stored session asks only for the component install; no stored
  // session asks for a new login first.
  return facts.session_stored ? "请先安装远程服务组件" : "请重新登录 Velmo · 登录后会自动升级组件";
}

Result<Overview> overview_from_known_state(const AppPaths& paths,
                                           std::optional<ServiceState> service,
                                           AccountStatus account, DesktopBridgeStatus bridge) {
  Overview o;
  // Built straight from the runtime folder, without the context's process table and file
  // operations.
  o.runtime_state = RuntimeManager(paths.runtime_dir).inspect();
  const codex_config::CodexStatus codex = VELMO_TRY(codex_config::codex_status(paths));
  o.startup_task_running = STARTUP_TASK_RUNNING.load(std::memory_order_acquire);
  o.hub_session_available = auth::load_session().has_value();

  // The status line below is derived from these same values, so the line and the fields shown
  // beside it agree.
  o.account_connected = account == AccountStatus::Authenticated;
  o.account_signed_out = account == AccountStatus::SignedOut;
  o.service_state = overview_service_state(service);
  o.status_line = std::string(status_line(
      {account, o.runtime_state, service, o.startup_task_running, o.hub_session_available}));

  o.codex_detected = codex.detected;
  o.codex_velmo_configured = codex.configured;
  o.codex_status = codex.status_text;
  // The key id and name stay empty when no key is applied.
  if (codex.applied) {
    o.current_key_id = codex.applied->key_id;
    o.current_key_name = codex.applied->key_name;
  }
  o.has_backup = codex.has_backup;

  o.desktop_bridge_state = bridge.state;
  // A bridge status without its own detail gets the default text for its state.
  o.desktop_bridge_detail = bridge.detail
                                ? std::move(*bridge.detail)
                                : std::string(desktop_bridge::default_bridge_detail(bridge.state));
  return o;
}

Result<Overview> overview(Context& ctx, const AppPaths& paths,
                          const std::filesystem::path& resource_dir) {
  // The bridge status is read on the calling thread, before the two blocking reads start.
  DesktopBridgeStatus bridge = bridge_manager(ctx, paths, resource_dir).status();

  const ServiceController controller = service_controller(ctx, paths);
  // Both reads block on child processes (launchctl, and the runtime for up to 20 s); on the
  // blocking pool they overlap, and a caller holding the operation lock never waits for a task.
  tasks::TaskHandle<ServiceState> service =
      ctx.blocking_pool().submit([controller] { return controller.status(); });
  // The service read is submitted first so that it runs alongside this one; an account read the
  // pool could not run counts as Unknown.
  const AccountStatus account =
      ctx.run_blocking([&controller] { return controller.account_status(); })
          .value_or(AccountStatus::Unknown);
  std::optional<ServiceState> state;
  // An empty receive leaves the service state empty, which becomes Unknown on the page.
  if (auto read = service.recv(); read.has_value()) state = *read;

  return overview_from_known_state(paths, state, account, std::move(bridge));
}

Result<Overview> overview_with_bridge(Context& ctx, const AppPaths& paths,
                                      DesktopBridgeStatus bridge) {
  const ServiceController controller = service_controller(ctx, paths);
  // Here both reads run in turn on the calling thread, and the service state always has a value.
  const ServiceState state = controller.status();
  const AccountStatus account = controller.account_status();
  return overview_from_known_state(paths, state, account, std::move(bridge));
}

Result<Overview> get_overview(Context& ctx, AppState& state) {
  return overview(ctx, state.app_paths, state.resource_dir);
}

}  // namespace velmo::desktop

namespace velmo::page {

// Running, Stopped and NotInstalled reuse service_state_name's texts, so only Unknown has text of
// its own.
std::string_view Names<desktop::OverviewServiceState>::text(desktop::OverviewServiceState state) {
  switch (state) {
    case desktop::OverviewServiceState::NotInstalled:
      return service_state_name(ServiceState::NotInstalled);
    case desktop::OverviewServiceState::Stopped:
      return service_state_name(ServiceState::Stopped);
    case desktop::OverviewServiceState::Running:
      return service_state_name(ServiceState::Running);
    case desktop::OverviewServiceState::Unknown:
      break;
  }
  return "unknown";
}

}  // namespace velmo::page

#include "desktop/connection.h"

#include <mutex>
#include <utility>

#include "desktop/app_state.h"
#include "desktop/context.h"
#include "desktop/events.h"
#include "desktop/hub_session.h"
#include "desktop/managers.h"
#include "runtime/remote_agent.h"

namespace velmo::desktop {

namespace {

// Brings the runtime release up to this build's. A running service is stopped first and, once
// the new release is in, installed afresh for it (answering true); an installation that fails
// puts a service that was installed back as it was and answers the installation's error.
Result<bool> runtime_step(Context& ctx, AppState& state, const ProgressSink& progress) {
  const RuntimeManager runtime = runtime_manager(ctx, state.app_paths);
  if (runtime.inspect() == RuntimeState::Ready) return false;

  const ServiceController controller = service_controller(ctx, state.app_paths);
  const ServiceState before = controller.status();
  const bool service_installed = before != ServiceState::NotInstalled;
  if (before == ServiceState::Running) {
    progress("正在停止后台服务以安全升级组件…");
    VELMO_TRY(controller.perform(ServiceAction::Stop));
  }

  progress("正在安装或升级远程服务组件…");
  platform::AppHandle& app = ctx.app();
  auto installed = runtime.install_from_bundle(
      state.resource_dir, [&app](std::string_view text) { emit_runtime_progress(app, text); });
  if (!installed.has_value()) {
    if (service_installed) static_cast<void>(controller.restore_existing_installation());
    return installed.error();
  }
  if (!service_installed) return false;

  progress("正在恢复后台服务…");
  VELMO_TRY(service_controller(ctx, state.app_paths).perform(ServiceAction::Install));
  return true;
}

}  // namespace

ProgressSink auth_progress_sink(Context& ctx) {
  return [&app = ctx.app()](std::string_view text) { emit_auth_progress(app, text); };
}

Result<void> connect_remote_agent(Context& ctx, AppState& state, const ProgressSink& progress) {
  std::scoped_lock lock(state.operation_lock);
  progress("正在准备 Remote Agent…");

  const bool service_reinstalled = VELMO_TRY(runtime_step(ctx, state, progress));

  progress("正在连接 Codex Desktop…");
  VELMO_TRY(bridge_manager(ctx, state.app_paths, state.resource_dir).enable_for_future_launches());

  progress("正在验证 Velmo 登录…");
  const HubSession session = VELMO_TRY(current_hub_session(state.hub_client));

  const Addresses& addresses = ctx.addresses();
  VELMO_TRY(remote_agent::credential_step(
      state.app_paths, state.hub_client, session, progress,
      ctx.client_options(remote_agent::kRelayTimeLimit),
      remote_agent::RelayAddresses{addresses.relay, addresses.sign_in_page}));

  return service_controller(ctx, state.app_paths)
      .connect_service_step(service_reinstalled, progress);
}

}  // namespace velmo::desktop

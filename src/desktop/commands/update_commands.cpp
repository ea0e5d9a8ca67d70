#include "desktop/commands/update_commands.h"

#include "desktop/app_state.h"
#include "desktop/context.h"
#include "desktop/managers.h"
#include "desktop/startup.h"
#include "runtime/app_update.h"

namespace velmo::desktop {

Result<void> prepare_app_update(Context& ctx, AppState& state) {
  const ServiceController service = service_controller(ctx, state.app_paths);
  const bool bridge_enabled =
      bridge_manager(ctx, state.app_paths, state.resource_dir).enabled_for_future_launches();
  const bool running = service.status() == ServiceState::Running;
  // Written before the stop, so that an application quit while stopping still brings the
  // service back at its next start. A preparation retried after one that stopped the service
  // finds it stopped: the earlier marker's `true` keeps it to be resumed.
  VELMO_TRY(app_update::mark_for_recovery(state.app_paths, running, bridge_enabled,
                                          app_update::ExistingMarker::KeepTrueValues, ctx.files()));
  if (!running) return ok();
  if (auto stopped = service.perform(ServiceAction::Stop); !stopped.has_value()) {
    static_cast<void>(service.restore_existing_installation());
    static_cast<void>(app_update::clear_recovery(state.app_paths, ctx.files()));
    return AppError::desktop_app("后台服务未能安全停止，更新尚未安装：" +
                                 stopped.error().display());
  }
  return ok();
}

Result<void> cancel_app_update(Context& ctx, AppState& state) {
  return restore_after_app_update(ctx, state.app_paths, state.resource_dir);
}

}  // namespace velmo::desktop

#include "desktop/commands/runtime_commands.h"

#include <string_view>

#include "desktop/app_state.h"
#include "desktop/context.h"
#include "desktop/events.h"
#include "desktop/managers.h"

namespace velmo::desktop {

Result<Overview> install_runtime(Context& ctx, AppState& state) {
  platform::AppHandle& app = ctx.app();
  const ServiceController service = service_controller(ctx, state.app_paths);
  const bool was_running = service.status() == ServiceState::Running;
  if (was_running) {
    emit_service_progress(app, "正在停止后台服务以安全升级组件…");
    VELMO_TRY(service.perform(ServiceAction::Stop));
  }

  const Result<void> installed =
      runtime_manager(ctx, state.app_paths)
          .install_from_bundle(state.resource_dir, [&app](std::string_view message) {
            emit_runtime_progress(app, message);
          });
  if (!installed.has_value()) {
    // Whatever the restore meets, the page is told why the install failed.
    if (was_running) static_cast<void>(service.restore_existing_installation());
    return installed.error();
  }
  if (was_running) {
    emit_service_progress(app, "正在恢复后台服务…");
    // Installed afresh, so that the property list names the release just installed.
    VELMO_TRY(service_controller(ctx, state.app_paths).perform(ServiceAction::Install));
  }
  return overview(ctx, state.app_paths, state.resource_dir);
}

}  // namespace velmo::desktop

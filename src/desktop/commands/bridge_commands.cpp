/*
 * Two page commands that change the desktop bridge and answer with a fresh status overview. Each
 * step's first failure is returned before the overview is built.
 */
#include "desktop/commands/bridge_commands.h"

#include <utility>

#include "desktop/app_state.h"
#include "desktop/context.h"
#include "desktop/managers.h"

namespace velmo::desktop {

Result<Overview> enable_desktop_bridge(Context& ctx, AppState& state) {
  VELMO_TRY(bridge_manager(ctx, state.app_paths, state.resource_dir).enable_for_future_launches());
  const ServiceController service = service_controller(ctx, state.app_paths);
  // Only a running service is restarted after the bridge is enabled. A stopped service stays
  // stopped.
  if (service.status() == ServiceState::Running) {
    VELMO_TRY(service.perform(ServiceAction::Restart));
  }
  return overview(ctx, state.app_paths, state.resource_dir);
}

Result<Overview> open_chatgpt_with_bridge(Context& ctx, AppState& state) {
  DesktopBridgeStatus bridge =
      VELMO_TRY(bridge_manager(ctx, state.app_paths, state.resource_dir).open_with_bridge());
  // A Ready status is passed into the overview as it is. Any other state builds the overview
  // through the general path.
  if (bridge.state == DesktopBridgeState::Ready) {
    return overview_with_bridge(ctx, state.app_paths, std::move(bridge));
  }
  return overview(ctx, state.app_paths, state.resource_dir);
}

}  // namespace velmo::desktop

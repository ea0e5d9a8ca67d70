#include "desktop/commands/service_commands.h"

#include <string_view>

#include "desktop/app_state.h"
#include "desktop/context.h"
#include "desktop/events.h"
#include "desktop/managers.h"

namespace velmo::desktop {

namespace {

ProgressCallback service_progress(Context& ctx) {
  return [&app = ctx.app()](std::string_view message) { emit_service_progress(app, message); };
}

}  // namespace

Result<Overview> service_action(Context& ctx, AppState& state, std::string action) {
  const ServiceController service = service_controller(ctx, state.app_paths);
  if (action == "repair") {
    VELMO_TRY(service.repair_with_progress(service_progress(ctx)));
  } else {
    const ServiceAction parsed = VELMO_TRY(ServiceAction::parse(action));
    VELMO_TRY(service.perform_with_progress(parsed, service_progress(ctx)));
  }
  return overview(ctx, state.app_paths, state.resource_dir);
}

Result<Overview> uninstall_background_service(Context& ctx, AppState& state) {
  VELMO_TRY(service_controller(ctx, state.app_paths)
                .perform_with_progress(ServiceAction::Uninstall, service_progress(ctx)));
  return overview(ctx, state.app_paths, state.resource_dir);
}

ServicePlan background_service_plan(const AppPaths& paths) {
  return ServiceController(paths.clone()).plan();
}

Result<ServicePlan> background_service_plan_command(Context&, AppState& state) {
  return background_service_plan(state.app_paths);
}

}  // namespace velmo::desktop

#include "desktop/commands/service_commands.h"

#include "desktop/app_state.h"
#include "desktop/context.h"

namespace velmo::desktop {

ServicePlan background_service_plan(const AppPaths& paths) {
  return ServiceController(paths.clone()).plan();
}

Result<ServicePlan> background_service_plan_command(Context&, AppState& state) {
  return background_service_plan(state.app_paths);
}

}  // namespace velmo::desktop

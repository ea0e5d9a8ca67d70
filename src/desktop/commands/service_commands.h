#pragma once

// The background service commands: the page's service actions with their progress, and the
// plan the page shows before the user repairs or removes the service.

#include "core/error.h"
#include "core/paths.h"
#include "runtime/service.h"

namespace velmo::desktop {

class AppState;
class Context;

// What the service is and does, for these folders; reads nothing, never fails.
ServicePlan background_service_plan(const AppPaths& paths);

Result<ServicePlan> background_service_plan_command(Context& ctx, AppState& state);

}  // namespace velmo::desktop

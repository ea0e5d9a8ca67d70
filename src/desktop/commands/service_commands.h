#pragma once

// The background service commands: the page's service actions, each step sent as
// "service-progress", and the plan the page shows before the user repairs or removes the
// service.

#include <string>

#include "core/error.h"
#include "core/paths.h"
#include "desktop/overview.h"
#include "runtime/service.h"

namespace velmo::desktop {

class AppState;
class Context;

// "install", "start", "stop", "restart" or "uninstall", or "repair" (which installs afresh),
// then a fresh overview. Any other text is Invalid "未知后台服务操作：" and the text, and sends
// nothing. The caller holds the operation lock.
Result<Overview> service_action(Context& ctx, AppState& state, std::string action);

// The uninstall action: the service's job and property list go; the runtime, its home and the
// configuration stay. The caller holds the operation lock.
Result<Overview> uninstall_background_service(Context& ctx, AppState& state);

// What the service is and does, for these folders; reads nothing, never fails.
ServicePlan background_service_plan(const AppPaths& paths);

Result<ServicePlan> background_service_plan_command(Context& ctx, AppState& state);

}  // namespace velmo::desktop

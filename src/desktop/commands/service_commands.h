#pragma once

// The background service commands: the page's service actions, each step sent as
// "service-progress", and the plan the page shows before the user repairs or removes the
// service.

#include <array>
#include <string_view>

#include "core/error.h"
#include "core/paths.h"
#include "desktop/overview.h"
#include "platform/page_types.h"
#include "runtime/service.h"

namespace velmo::desktop {

class AppState;
class Context;

// What the page may ask of the background service: the service's own actions, and "repair",
// which installs it afresh.
enum class ServiceCommandAction { Install, Start, Stop, Restart, Uninstall, Repair };

std::string_view service_command_action_name(ServiceCommandAction action);

}  // namespace velmo::desktop

namespace velmo::page {

template <>
struct Names<desktop::ServiceCommandAction> {
  using A = desktop::ServiceCommandAction;
  static constexpr std::string_view kName = "ServiceAction";
  static constexpr std::array kValues{A::Install, A::Start,     A::Stop,
                                      A::Restart, A::Uninstall, A::Repair};
  static std::string_view text(A action) { return desktop::service_command_action_name(action); }
};

}  // namespace velmo::page

namespace velmo::desktop {

// "install", "start", "stop", "restart" or "uninstall", or "repair", then a fresh overview. Any
// other text is Invalid "未知后台服务操作：" and the text, and sends nothing; it is refused
// here, so only once the caller holds the operation lock.
Result<Overview> service_action(Context& ctx, AppState& state,
                                page::Unchecked<ServiceCommandAction> action);

// The uninstall action: the service's job and property list go; the runtime, its home and the
// configuration stay. The caller holds the operation lock.
Result<Overview> uninstall_background_service(Context& ctx, AppState& state);

// What the service is and does, for these folders; reads nothing, never fails.
ServicePlan background_service_plan(const AppPaths& paths);

Result<ServicePlan> background_service_plan_command(Context& ctx, AppState& state);

}  // namespace velmo::desktop

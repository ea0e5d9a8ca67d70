/*
 * Turns the page's background-service requests into calls on a ServiceController built for the
 * state's folders. Each step text goes out as a service-progress event, and each successful action
 * answers a fresh overview. Repair takes the controller's own repair path, and the other actions
 * are parsed and performed. The plan comes from a clone of the folders.
 */
#include "desktop/commands/service_commands.h"

#include <string_view>

#include "desktop/app_state.h"
#include "desktop/context.h"
#include "desktop/events.h"
#include "desktop/managers.h"

namespace velmo::desktop {

namespace {

ProgressCallback service_progress(Context& ctx) {
  // The lambda holds the application handle by reference, so that handle must outlive every
  // callback passed to the controller.
  return [&app = ctx.app()](std::string_view message) { emit_service_progress(app, message); };
}

}  // namespace

std::string_view service_command_action_name(ServiceCommandAction action) {
  switch (action) {
    case ServiceCommandAction::Install:
      return ServiceAction(ServiceAction::Install).name();
    case ServiceCommandAction::Start:
      return ServiceAction(ServiceAction::Start).name();
    case ServiceCommandAction::Stop:
      return ServiceAction(ServiceAction::Stop).name();
    case ServiceCommandAction::Restart:
      return ServiceAction(ServiceAction::Restart).name();
    case ServiceCommandAction::Uninstall:
      return ServiceAction(ServiceAction::Uninstall).name();
    case ServiceCommandAction::Repair:
      // Repair has no ServiceAction of its own, so its text is written here.
      return "repair";
  }
  return {};
}

Result<Overview> service_action(Context& ctx, AppState& state,
                                page::Unchecked<ServiceCommandAction> action) {
  const ServiceController service = service_controller(ctx, state.app_paths);
  // Only a known Repair takes this branch. Every other value, and any text naming no value, is
  // parsed below from action.text.
  if (action.known() == ServiceCommandAction::Repair) {
    VELMO_TRY(service.repair_with_progress(service_progress(ctx)));
  } else {
    // The service's own parse refuses every other text with its message.
    const ServiceAction parsed = VELMO_TRY(ServiceAction::parse(action.text));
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

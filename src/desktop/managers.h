#pragma once

// The plain managers an operation builds for itself from the shared state, on the context's
// clock, process table and file operations, so that tests and the test build reach every
// wait and file of the operation in one place.

#include "desktop/app_state.h"
#include "desktop/context.h"
#include "desktop_apps/desktop_bridge.h"
#include "runtime/runtime.h"
#include "runtime/service.h"

namespace velmo::desktop {

inline ServiceController service_controller(const Context& ctx, const AppState& state) {
  return ServiceController(state.app_paths.clone(), ServiceController::default_links(),
                           ctx.clock());
}

inline DesktopBridgeManager bridge_manager(const Context& ctx, const AppState& state) {
  return DesktopBridgeManager(state.app_paths.clone(), state.resource_dir, ctx.clock());
}

inline RuntimeManager runtime_manager(const Context& ctx, const AppState& state) {
  RuntimeManager::Dependencies deps;
  deps.processes = &ctx.processes();
  deps.ops = &ctx.files();
  return RuntimeManager(state.app_paths.runtime_dir, deps);
}

}  // namespace velmo::desktop

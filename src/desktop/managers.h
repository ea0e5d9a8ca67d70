#pragma once

// The plain managers an operation builds for itself, on the context's clock, process table and
// file operations, so that tests and the test build reach every wait and file of the operation
// in one place.

#include <filesystem>

#include "core/paths.h"
#include "desktop/context.h"
#include "desktop_apps/desktop_bridge.h"
#include "runtime/runtime.h"
#include "runtime/service.h"

namespace velmo::desktop {

inline ServiceController service_controller(const Context& ctx, const AppPaths& paths) {
  return ServiceController(paths.clone(), ServiceController::default_links(), ctx.clock());
}

inline DesktopBridgeManager bridge_manager(const Context& ctx, const AppPaths& paths,
                                           const std::filesystem::path& resource_dir) {
  return DesktopBridgeManager(paths.clone(), resource_dir, ctx.clock());
}

inline RuntimeManager runtime_manager(const Context& ctx, const AppPaths& paths) {
  RuntimeManager::Dependencies deps;
  deps.processes = &ctx.processes();
  deps.ops = &ctx.files();
  return RuntimeManager(paths.runtime_dir, deps);
}

}  // namespace velmo::desktop

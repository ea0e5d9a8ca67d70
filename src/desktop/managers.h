#pragma once

// The plain managers an operation builds for itself, on the context's clock, process table and
// file operations, so that tests and the test build reach every wait and file of the operation
// in one place.

#include <filesystem>

#include "core/paths.h"
#include "desktop_apps/desktop_bridge.h"
#include "runtime/runtime.h"
#include "runtime/service.h"

namespace velmo::desktop {

class Context;

ServiceController service_controller(const Context& ctx, const AppPaths& paths);
RuntimeManager runtime_manager(const Context& ctx, const AppPaths& paths);
DesktopBridgeManager bridge_manager(const Context& ctx, const AppPaths& paths,
                                    const std::filesystem::path& resource_dir);

}  // namespace velmo::desktop

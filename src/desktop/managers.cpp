/*
 * Builds the service, runtime and bridge managers from the context's clock, process table and file
 * operations. Each manager gets its own copy of the app paths, or just the part it uses.
 */
#include "desktop/managers.h"

#include "desktop/context.h"

namespace velmo::desktop {

ServiceController service_controller(const Context& ctx, const AppPaths& paths) {
  return ServiceController(paths.clone(), ServiceController::default_links(), ctx.clock());
}

RuntimeManager runtime_manager(const Context& ctx, const AppPaths& paths) {
  RuntimeManager::Dependencies deps;
  deps.processes = &ctx.processes();
  deps.ops = &ctx.files();
  // The runtime manager receives only the runtime folder, not the whole set of paths.
  return RuntimeManager(paths.runtime_dir, deps);
}

DesktopBridgeManager bridge_manager(const Context& ctx, const AppPaths& paths,
                                    const std::filesystem::path& resource_dir) {
  return DesktopBridgeManager(paths.clone(), resource_dir, ctx.clock());
}

}  // namespace velmo::desktop

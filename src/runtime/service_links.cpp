// Where the controller meets the rest of the application.

#include <optional>

#include "agents/codex_probe.h"
#include "desktop_apps/claude_handoff.h"
#include "desktop_apps/desktop_bridge.h"
#include "platform/own_executable.h"
#include "runtime/service.h"

namespace velmo {

// Binds each hook in Links to its production function, so the controller reaches binary lookup,
// engine resolution, launcher script text, bridge proxy path and its own executable path only
// through these members.
ServiceController::Links ServiceController::default_links() {
  Links links;
  links.resolve_codex_binary = codex_probe::resolve_codex_binary;
  links.resolve_claude_engine = claude_handoff::resolve_engine;
  links.claude_launcher_script = codex_probe::claude_launcher_script;
  links.bridge_proxy_path = desktop_bridge::proxy_path_for_current_build;
  links.current_executable = platform::own_executable;
  return links;
}

}  // namespace velmo

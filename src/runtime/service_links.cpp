// Where the controller meets the rest of the application.

#include <optional>

#include "desktop_apps/desktop_bridge.h"
#include "runtime/service.h"

namespace velmo {
namespace {

Result<std::filesystem::path> running_executable() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return AppError::io(ec);
  return self;
}

}  // namespace

ServiceController::Links ServiceController::default_links() {
  Links links;
  // TODO: connect codex_probe::resolve_codex_binary, claude_handoff::resolve_engine and
  // codex_probe::claude_launcher_script here once the agents and desktop-app libraries provide
  // them.
  links.resolve_codex_binary = [] { return std::optional<std::filesystem::path>(); };
  links.resolve_claude_engine = [] { return std::optional<std::filesystem::path>(); };
  links.claude_launcher_script = [](const std::filesystem::path&) { return std::string(); };
  links.bridge_proxy_path = desktop_bridge::proxy_path_for_current_build;
  links.current_executable = running_executable;
  return links;
}

}  // namespace velmo

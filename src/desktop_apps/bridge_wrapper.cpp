#include "desktop_apps/bridge_wrapper.h"

#include <string>
#include <string_view>
#include <vector>

#include "desktop_apps/claude_handoff.h"

namespace velmo::bridge_wrapper {

std::optional<int> run_if_needed(int argc, char** argv) {
  // Looked at first and alone: the desktop start builds nothing of launcher mode's.
  if (argc < 2 || std::string_view(argv[1]) != claude_handoff::kLauncherFlag) return std::nullopt;
  const std::vector<std::string> args(argv, argv + argc);
  return claude_handoff::run_if_requested(args);
}

}  // namespace velmo::bridge_wrapper

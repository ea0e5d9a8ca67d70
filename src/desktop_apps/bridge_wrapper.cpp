#include "desktop_apps/bridge_wrapper.h"

#include <string>
#include <vector>

#include "desktop_apps/claude_handoff.h"

namespace velmo::bridge_wrapper {

std::optional<int> run_if_needed(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return claude_handoff::run_if_requested(args);
}

}  // namespace velmo::bridge_wrapper

#pragma once

// The very first thing the program's entry does: launcher mode, when asked for.

#include <optional>

namespace velmo::bridge_wrapper {

// When the first argument is "--velmo-claude-launcher", runs launcher mode to its end and
// answers its exit code, which the process exits with at once; otherwise answers none without
// doing anything, and the desktop application starts.
std::optional<int> run_if_needed(int argc, char** argv);

}  // namespace velmo::bridge_wrapper

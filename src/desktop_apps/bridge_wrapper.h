#pragma once

// The entry's first question: is this start launcher mode? Asked before anything of the
// desktop application exists.

#include <cstdint>
#include <optional>

namespace velmo::bridge_wrapper {

// The exit code when this start was launcher mode, which has then run to its end; none when
// the desktop application is to start. `argv` is the process's own (program name first).
std::optional<std::int32_t> run_if_needed(int argc, char** argv);

}  // namespace velmo::bridge_wrapper

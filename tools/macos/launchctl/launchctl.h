#pragma once

// The `launchctl` stand-in: a table of verbs over the per-user state of launchd_state.h.
//
// Verbs: `setenv <key> <value>`, `unsetenv <key>`, `getenv <key>` on the user environment that
// applications launched later receive (the `open` stand-in applies it); `bootstrap`, `bootout`,
// `enable`, `kickstart` and `print` on the user's agents (launchd_jobs.h).
// A new verb is one function and one row of the table in launchctl.cpp.

#include <span>
#include <string>

namespace velmo::launchctl {

// What one invocation printed and how it ends.
struct Outcome {
  int exit_code = 0;
  std::string out;
  std::string err;
  // Block until killed after printing (a fault switch asked for a tool that never answers).
  bool hang = false;
};

// Runs one invocation; `arguments` excludes the program name.
Outcome run(std::span<const std::string> arguments);

}  // namespace velmo::launchctl

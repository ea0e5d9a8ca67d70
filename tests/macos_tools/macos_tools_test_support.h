#pragma once

// Runs a built stand-in the way the application does: an argument vector, standard input from
// the null device, both outputs captured, with a private launchd state folder.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/process.h"
#include "core/tasks.h"
#include "support/test_support.h"

namespace velmo::testing {

inline const std::filesystem::path kMacosToolsDir = VELMO_MACOS_TOOLS_DIR;

struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline process::Command tool_command(std::string_view tool, const std::filesystem::path& root,
                                     const std::vector<std::string>& args) {
  process::Command command;
  command.argv = {(kMacosToolsDir / tool).string()};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env.set("VELMO_LAUNCHD_ROOT", root.string());
  return command;
}

inline ToolRun run_tool(std::string_view tool, const std::filesystem::path& root,
                        const std::vector<std::string>& args) {
  const process::Completion done = VELMO_MUST(process::run(tool_command(tool, root, args)));
  return ToolRun{done.exit_code.value_or(-1), done.stdout_bytes, done.stderr_bytes};
}

}  // namespace velmo::testing

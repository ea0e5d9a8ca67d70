#pragma once

// Runs a built stand-in of a macOS tool the way the application does: an argument vector, no
// input, both outputs captured.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/process.h"

namespace velmo::testing {

inline std::filesystem::path stand_in(const std::string& name) {
  return std::filesystem::path(VELMO_MACOS_TOOLS_DIR) / name;
}

inline process::Completion run_stand_in(const std::string& name, std::vector<std::string> args) {
  process::Command command;
  command.argv.push_back(stand_in(name).string());
  for (std::string& arg : args)
    command.argv.push_back(std::move(arg));
  Result<process::Completion> done = process::run(command);
  if (!done.has_value()) {
    ADD_FAILURE() << name << " did not start: " << done.error().display();
    return {};
  }
  return std::move(*done);
}

}  // namespace velmo::testing

#pragma once

// Reading a job's property list (XML or binary) with libplist.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmo::launchd {

struct JobDefinition {
  std::string label;
  std::string plist_path;
  std::string program;                 // Program, else the first of ProgramArguments
  std::vector<std::string> arguments;  // ProgramArguments; empty: the program alone
  std::vector<std::pair<std::string, std::string>> environment;  // EnvironmentVariables
  std::optional<std::string> stdout_path;
  std::optional<std::string> stderr_path;
  bool run_at_load = false;
  bool keep_alive = false;
};

// The definition in the property list at `path`, or why it is not a job.
std::expected<JobDefinition, std::string> read_job_definition(const std::filesystem::path& path);

// The same from the property list's bytes. Pure: reads nothing but its arguments.
std::expected<JobDefinition, std::string> parse_job_definition(const std::string& bytes,
                                                               const std::string& path);

}  // namespace velmo::launchd

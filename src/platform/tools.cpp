#include "platform/tools.h"

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "core/fs.h"
#include "core/text.h"
#include "platform/own_executable.h"

namespace velmo::platform::tools {
namespace {

struct Entry {
  std::string_view mac_path;
  // The stand-in's file name in the bundle's `macos-tools` folder; empty for a tool that Linux
  // has at its macOS path.
  std::string_view stand_in;
};

// `Ps` must stay the last enumerator of `Tool`, since the table's size is derived from it and
// `entry` indexes by the enum's value.
constexpr std::size_t kToolCount = static_cast<std::size_t>(Tool::Ps) + 1;

// In the order of `Tool`.
constexpr std::array<Entry, kToolCount> kTable = {{
    {"/bin/launchctl", "launchctl"},
    {"/usr/bin/hdiutil", "hdiutil"},
    {"/usr/bin/codesign", "codesign"},
    {"/usr/libexec/PlistBuddy", "PlistBuddy"},
    {"/usr/bin/plutil", "plutil"},
    {"/usr/bin/open", "open"},
    {"/bin/ps", ""},
}};

constexpr std::string_view kApplicationsRoot = "/Applications";
constexpr std::string_view kStandInFolder = "macos-tools";

const Entry& entry(Tool tool) {
  return kTable[static_cast<std::size_t>(tool)];
}

// Read once: the link names the file this process was started from, and the stand-ins sit
// beside it for as long as the bundle is installed.
const std::filesystem::path& executable_dir() {
  static const std::filesystem::path dir = [] {
    const Result<std::filesystem::path> exe = own_executable();
    return exe.has_value() ? exe->parent_path() : std::filesystem::path();
  }();
  return dir;
}

struct Overrides {
  std::mutex mutex;
  std::array<std::optional<std::filesystem::path>, kToolCount> tools;
  std::optional<std::filesystem::path> applications_root;
};

Overrides& overrides() {
  static Overrides instance;
  return instance;
}

}  // namespace

std::string_view mac_path(Tool tool) {
  return entry(tool).mac_path;
}

std::filesystem::path resolve(Tool tool) {
  {
    Overrides& o = overrides();
    std::scoped_lock lock(o.mutex);
    // The override lock is dropped at the end of this block, so the one-time executable lookup
    // below never runs under the mutex.
    if (const auto& path = o.tools[static_cast<std::size_t>(tool)]) return *path;
  }
  const Entry& e = entry(tool);
  if (e.stand_in.empty() || executable_dir().empty()) return std::filesystem::path(e.mac_path);
  return executable_dir() / kStandInFolder / e.stand_in;
}

std::filesystem::path applications_root() {
  Overrides& o = overrides();
  std::scoped_lock lock(o.mutex);
  if (o.applications_root) return *o.applications_root;
  return std::filesystem::path(kApplicationsRoot);
}

Result<process::Completion> run(Tool tool, std::vector<std::string> args,
                                std::optional<tasks::Clock::Duration> limit, tasks::Clock& clock,
                                process::Environment env) {
  process::Command command;
  command.argv.reserve(args.size() + 1);
  command.argv.push_back(resolve(tool).string());
  for (std::string& arg : args)
    command.argv.push_back(std::move(arg));
  command.env = std::move(env);
  command.stdin_mode = process::Stdin::Null;
  command.stdout_mode = process::Stream::Capture;
  command.stderr_mode = process::Stream::Capture;
  command.group = process::ProcessGroup::New;
  // Only lowers the limit: none or 60 s becomes 30 s, while 5 s stays 5 s.
  if (tool == Tool::Launchctl && (!limit || *limit > kLaunchctlLimit)) limit = kLaunchctlLimit;
  return process::run(command, limit, clock);
}

VersionProbe probe_version(const std::filesystem::path& info_plist) {
  if (!fs::regular_file_at(info_plist)) return {VersionProbe::Outcome::NoFile, {}};
  const Result<process::Completion> printed =
      run(Tool::PlistBuddy, {"-c", "Print :CFBundleShortVersionString", info_plist.string()});
  if (!printed.has_value()) return {VersionProbe::Outcome::CannotStart, {}};
  if (!printed->success()) return {VersionProbe::Outcome::NoVersion, {}};
  // Output is decoded lossily and trimmed, so "1.2\n" yields "1.2", and output that is only white
  // space falls through to `NoVersion`.
  std::string version(text::trim(text::from_utf8_lossy(printed->stdout_bytes)));
  if (version.empty()) return {VersionProbe::Outcome::NoVersion, {}};
  return {VersionProbe::Outcome::Found, std::move(version)};
}

void set_override_for_testing(Tool tool, std::filesystem::path path) {
  Overrides& o = overrides();
  std::scoped_lock lock(o.mutex);
  o.tools[static_cast<std::size_t>(tool)] = std::move(path);
}

void set_applications_root_for_testing(std::filesystem::path root) {
  Overrides& o = overrides();
  std::scoped_lock lock(o.mutex);
  o.applications_root = std::move(root);
}

void reset_for_testing() {
  Overrides& o = overrides();
  std::scoped_lock lock(o.mutex);
  for (auto& path : o.tools)
    path.reset();
  o.applications_root.reset();
}

}  // namespace velmo::platform::tools

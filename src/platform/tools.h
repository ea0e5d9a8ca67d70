#pragma once

// The macOS command-line tools the application runs, and what runs in their place here.
//
// The application names each tool by its macOS path. `/bin/ps` is the real Debian tool at that
// same path. The others are our stand-ins, which ship inside the application's own bundle: next
// to the executable (`Velmo Desktop.app/Contents/MacOS/`), in the folder `macos-tools`, under
// the tool's file name. The folder that holds applications is "/Applications".
//
// Nothing here reads the environment or any file but `own_executable`: a release build cannot
// be redirected from outside. Tests, and the test build's hooks, redirect entries through the
// `_for_testing` functions, which are safe to call from any thread.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/process.h"
#include "core/tasks.h"

namespace velmo::platform::tools {

enum class Tool {
  Launchctl,
  Hdiutil,
  Codesign,
  PlistBuddy,
  Plutil,
  Open,
  Ps,
};

// The tool's documented macOS path ("/bin/launchctl"), for messages.
std::string_view mac_path(Tool tool);

// The program to start for `tool`. When the running executable's own location cannot be read,
// a stand-in resolves to its macOS path, which does not exist here: starting it then fails the
// way a missing tool does.
std::filesystem::path resolve(Tool tool);

// The folder that holds installed applications.
std::filesystem::path applications_root();

// launchctl answers at once, or once a job it stops has ended (launchd gives a job 20 s after
// SIGTERM). One that has not answered by this limit never will: every launchctl run is killed
// there, so that neither a status poll nor an action holding the operation lock waits on it for
// ever.
inline constexpr std::chrono::seconds kLaunchctlLimit{30};

// Runs `tool` with `args` and waits for it: standard input the null device (no tool reads it,
// and none may stop on a terminal), both outputs captured, in a process group of its own, so
// that a run killed past its limit takes what it started along. `limit` on `clock` is the
// caller's own; launchctl is also killed past `kLaunchctlLimit` (a completion that timed out),
// other tools have no limit but the caller's. `env` changes the application's environment for
// the tool. Errors as `process::run`'s.
Result<process::Completion> run(Tool tool, std::vector<std::string> args,
                                std::optional<tasks::Clock::Duration> limit = std::nullopt,
                                tasks::Clock& clock = tasks::real_clock(),
                                process::Environment env = {});

// What asking an Info.plist for its short version string (CFBundleShortVersionString) found.
struct VersionProbe {
  enum class Outcome {
    NoFile,       // not an existing regular file
    CannotStart,  // the property tool could not be started
    NoVersion,    // the tool failed or printed only white space
    Found,
  };
  Outcome outcome = Outcome::NoFile;
  std::string version;
};

VersionProbe probe_version(const std::filesystem::path& info_plist);

// Redirects `tool` until `reset_for_testing`.
void set_override_for_testing(Tool tool, std::filesystem::path path);
// Redirects the applications folder until `reset_for_testing`.
void set_applications_root_for_testing(std::filesystem::path root);
// Drops every redirection.
void reset_for_testing();

}  // namespace velmo::platform::tools

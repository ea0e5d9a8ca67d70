#pragma once

// The macOS command-line tools the application runs, and what runs in their place here.
//
// The application names each tool by its macOS path. `/bin/ps` and `/bin/kill` are the real
// Debian tools at those same paths. The others are our stand-ins, which ship inside the
// application's own bundle: next to the executable (`Velmo Desktop.app/Contents/MacOS/`), in
// the folder `macos-tools`, under the tool's file name. The folder that holds applications is
// "/Applications".
//
// Nothing here reads the environment or any file but /proc/self/exe: a release build cannot
// be redirected from outside. Tests, and the test build's hooks, redirect entries through the
// `_for_testing` functions, which are safe to call from any thread.

#include <filesystem>
#include <string_view>

namespace velmo::platform::tools {

enum class Tool {
  Launchctl,
  Hdiutil,
  Codesign,
  PlistBuddy,
  Plutil,
  Open,
  Ps,
  Kill,
};

// The tool's documented macOS path ("/bin/launchctl"), for messages.
std::string_view mac_path(Tool tool);

// The program to start for `tool`. When the running executable's own location cannot be read,
// a stand-in resolves to its macOS path, which does not exist here: starting it then fails the
// way a missing tool does.
std::filesystem::path resolve(Tool tool);

// The folder that holds installed applications.
std::filesystem::path applications_root();

// Redirects `tool` until `reset_for_testing`.
void set_override_for_testing(Tool tool, std::filesystem::path path);
// Redirects the applications folder until `reset_for_testing`.
void set_applications_root_for_testing(std::filesystem::path root);
// Drops every redirection.
void reset_for_testing();

}  // namespace velmo::platform::tools

#pragma once

// The window's libraries (GTK, WebKitGTK, AppIndicator and what they pull in) cost tens of
// milliseconds to load and resolve. The shell is therefore a library of its own inside the
// bundle, `Contents/Frameworks/libvelmo-shell.so`, loaded only once this process is the one that
// shows the window: a later launch that hands its arguments over, and launcher mode, never map
// any of it.
//
// The library and the program come from one build and are used together only: the library
// names the interface revision it was built for, and a mismatch is refused.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/shell/webview_shell.h"
#include "platform/single_instance.h"

namespace velmo::platform {

inline constexpr const char* kShellLibraryFile = "libvelmo-shell.so";
// The one symbol the library exports: a `ShellLibraryEntry`.
inline constexpr const char* kShellLibrarySymbol = "velmo_shell_library";
// Raised whenever DesktopShell, ShellConfig or the entry below change shape.
inline constexpr unsigned kShellLibraryRevision = 1;

using CreateShell = Result<std::unique_ptr<DesktopShell>> (*)(ShellConfig config,
                                                              SingleInstance instance,
                                                              std::vector<std::string> args);

struct ShellLibraryEntry {
  unsigned revision;
  // WebviewShell::create.
  CreateShell create;
};

// `<bundle>/Contents/Frameworks/libvelmo-shell.so` of the running program, found from
// /proc/self/exe so that nothing outside the bundle (the environment, the working folder) can
// put another library in its place.
Result<std::filesystem::path> bundled_shell_library();

// Loads the library at `path` (once per process; it stays loaded) and answers its entry.
Result<CreateShell> load_shell_library(const std::filesystem::path& path);

}  // namespace velmo::platform

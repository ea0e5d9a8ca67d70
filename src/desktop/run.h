#pragma once

// The start of the desktop application, as far as the program itself takes it: the
// single-instance guard (a later launch hands its arguments to the running instance and ends
// here), then the application library from the bundle (desktop/application_library.h), which
// runs the desktop application for the rest of the process's life.
//
// The program links only this start and launcher mode, so that a later launch and launcher mode
// load nothing of the application: its context, its page and the page's decoding, the window
// and everything the application comes to use live in the library.
//
// The application's entry, its test build, the window tests and the start-up benchmark all
// start through `run`, so that what they exercise is what users start; the others add what
// `RunOptions` lets them add, and the application adds nothing.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/shell/webview_shell.h"

namespace velmo::desktop {

struct ContextSettings;

struct RunOptions {
  // The application library; without it, the one in the running program's bundle.
  std::optional<std::filesystem::path> application_library;
  // Adjusts the shell's settings before the window is built (another page, extra scripts).
  std::function<void(platform::ShellConfig&)> configure;
  // Called once the shell exists, before its loop runs: extra commands, or handlers that
  // observe the application's own (desktop/application.h) and then call them.
  std::function<void(platform::DesktopShell&)> attach;
  // Adjusts the settings of the process's context (desktop/context.h) before it is built: the
  // test build's redirections.
  std::function<void(ContextSettings&)> context;
  // Runs on the main thread once the loop runs, in place of the application's own setup.
  std::function<Result<void>(platform::AppHandle&)> setup;
};

// Starts the desktop application with the process's arguments (without the program name); the
// process ends with the exit code once its loop ends. A later launch returns 0 once the running
// instance has its arguments. Failures before the loop runs are written to standard error and
// returned as 1.
int run(std::vector<std::string> args, RunOptions options = {});

}  // namespace velmo::desktop

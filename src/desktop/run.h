#pragma once

// The start of the desktop application: the compiled-in context, the single-instance guard
// (a later launch hands its arguments to the running instance and ends here), then the window
// shell, loaded from the bundle only now, with the application's handlers, and its event loop.
//
// The application's entry, the window tests and the start-up benchmark all start through
// `run`, so that what they exercise is what users start; the last two add what `RunOptions`
// lets them add, and the application adds nothing.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "desktop/app_config.h"
#include "platform/shell/webview_shell.h"

namespace velmo::desktop {

struct RunOptions {
  // The shell's library; without it, the one in the running program's bundle.
  std::optional<std::filesystem::path> shell_library;
  // Adjusts the shell's settings before the window is built (another page, extra scripts).
  std::function<void(platform::ShellConfig&)> configure;
  // Called once the shell exists, before its loop runs: extra commands, or handlers that
  // observe the application's own (below) and then call them.
  std::function<void(platform::DesktopShell&)> attach;
  // Runs on the main thread once the loop runs.
  std::function<Result<void>(platform::AppHandle&)> setup;
};

// Starts the desktop application with the process's arguments (without the program name) and
// returns the exit code once its loop ends; a later launch returns 0 once the running instance
// has its arguments. Failures before the loop runs are written to standard error.
int run(std::vector<std::string> args, RunOptions options = {});

// The shell settings of the context: the window, the deep-link scheme, the icon, the page served
// from the embedded assets, the page's permissions and the web view's storage under `data_root`.
platform::ShellConfig shell_config(const AppConfig& app, const std::filesystem::path& data_root);

// The application's handlers, as `run` installs them.
// A close request of the main window hides it (the process keeps running); others close.
platform::CloseAction on_close_requested(platform::AppHandle& app, std::string_view label);
// A later launch shows the main window.
void on_second_instance(platform::AppHandle& app, const platform::LaunchRequest& launch);

// Shows, unminimises and focuses the main window; the first failure ends it.
void show_main(platform::AppHandle& app);

}  // namespace velmo::desktop

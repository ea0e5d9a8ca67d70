#pragma once

// The desktop application in the running instance, inside the application library
// (desktop/application_library.h): the compiled-in context, built first on its own thread; the
// window shell with the embedded page and the application's handlers; and the event loop, which
// owns the main thread for the rest of the process's life.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "desktop/app_config.h"
#include "desktop/run.h"
#include "platform/shell/webview_shell.h"
#include "platform/single_instance.h"

namespace velmo::desktop {

// Builds the window shell (WebviewShell::create in the library).
using CreateShell = Result<std::unique_ptr<platform::DesktopShell>> (*)(
    platform::ShellConfig config, platform::SingleInstance instance, std::vector<std::string> args);

// Runs the application with the guard that makes this process the running instance and the
// process's arguments (without the program name): the compiled-in context, the shell, the
// process's `Context` with the command table, the handlers, and setup once the loop runs.
// When the loop ends the process ends with its exit code at once: tasks may still be inside a
// blocking step, so nothing that they share is destroyed and no pool is joined. Failures before
// the loop runs are written to standard error and answered as exit code 1.
int run_application(CreateShell create_shell, platform::SingleInstance instance,
                    std::vector<std::string> args, RunOptions options);

// The part of `run_application` once the shell exists; a window-less shell of a test tool runs
// the application through it too.
int run_in_shell(platform::DesktopShell& shell, RunOptions options);

// The shell settings of the context: the window, the deep-link scheme, the icon, the page served
// from the embedded assets (a development build's from its development server), the page's
// permissions and the web view's storage under `data_root`. Downloads the page offers are saved
// where the user chooses in the system's save dialog.
platform::ShellConfig shell_config(const AppConfig& app, const std::filesystem::path& data_root);

// The application's handlers, as `run_application` installs them.
// A close request of the main window hides it (the process keeps running); others close.
platform::CloseAction on_close_requested(platform::AppHandle& app, std::string_view label);
// A later launch shows the main window.
void on_second_instance(platform::AppHandle& app, const platform::LaunchRequest& launch);

}  // namespace velmo::desktop

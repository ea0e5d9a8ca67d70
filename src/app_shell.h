#pragma once

// The glue between the compiled-in application context and the window shell, shared by the
// application's entry and the window tests and benchmark, so all of them start the same shell.

#include <filesystem>
#include <string>

#include "desktop/app_config.h"
#include "platform/shell/webview_shell.h"

namespace velmo::app_shell {

// Builds the compiled-in context on its own thread with an 8 MiB stack. A value that does not
// parse ends the process there with exit code 101, before anything else of the application
// exists.
const desktop::AppConfig& build_context();

// The shell settings of the context: the window, the deep-link scheme, the icon, the page served
// from the embedded assets, the page's permissions and the web view's storage under `data_root`.
platform::ShellConfig shell_config(const desktop::AppConfig& app,
                                   const std::filesystem::path& data_root);

// Shows, unminimises and focuses a window; the first failure ends it.
void show_main(platform::AppHandle& app, const std::string& label);

}  // namespace velmo::app_shell

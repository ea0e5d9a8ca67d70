#pragma once

// WebDriver automation of the test build's window, through WebKitGTK's own driver
// (WebKitWebDriver). Linked only into `velmo-desktop-testable`; the shipped program and library
// contain none of it.
//
//   VELMO_TEST_AUTOMATION=1   the window's view may be automated
//
// The driver starts the program itself (its capabilities name the program) with the address
// of its inspector server in the environment; with the variable set, the web context allows
// automation and each automation session the driver starts is handed the window's one view, so
// the driver drives the application's real page and bridge rather than a browser window of its
// own.

#include "platform/shell/webview_shell.h"

namespace velmo::test_hooks {

// Sets `config` up for automation when the environment asks for it; otherwise leaves it alone.
void allow_automation_if_asked(platform::ShellConfig& config);

}  // namespace velmo::test_hooks

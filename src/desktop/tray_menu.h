#pragma once

// The tray icon and its menu in the interface language, the routine that brings the main
// window to the front, the interface language command and the two ways to quit: the tray item,
// which takes no lock, and the page's command, which waits for the operation lock. Quitting
// is the one place the application stops the background service on its own.

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/ui_language.h"
#include "platform/shell_app.h"

namespace velmo::desktop {

class AppState;
class Context;

inline constexpr std::string_view kTrayId = "main-tray";

// Shows, unminimises and focuses window `main`, in that order. A missing window or the first
// step that fails is StateUnavailable; the later steps are not tried.
Result<void> show_main(platform::AppHandle& app);

// The menu in `language`: show, refresh, a separator, quit.
platform::TrayMenu tray_menu(Language language);

// Builds the tray icon with the menu in the saved language.
Result<void> build_tray(Context& ctx, AppState& state);

// What the tray's menu items do: `show` shows the window; `refresh` shows it and tells the page
// to reload its status; `quit` starts `quit_from_tray` and returns at once.
void on_tray_menu_event(Context& ctx, std::string_view item_id);

// Ends the process with code 0 once a running background service is stopped. Takes no lock:
// it may stop the service while another operation holds the operation lock. When the stop
// fails, the page hears "无法退出：后台服务停止失败：" and the error, the window comes to the
// front, and the application keeps running.
void quit_from_tray(Context& ctx);

// Command bodies.
//
// Relabels the tray and saves the language; an unknown code is Invalid "Unsupported interface
// language." and changes nothing.
Result<void> set_ui_language(Context& ctx, AppState& state, std::string locale);
Result<void> show_main_window(Context& ctx);
// Runs under the operation lock: stops a running service. Its success is the page's answer
// null, after which the command's row ends the process with exit code 0; when the stop fails the
// answer is its error and the application keeps running.
Result<void> quit_app(Context& ctx, AppState& state);

}  // namespace velmo::desktop

#pragma once

// What the page asks the native side as it starts for a signed-in user, shared by the two sides
// of the overview mark: the benchmark build of the application asks the running demo these
// commands again once its overview has rendered and reports the answers, and the driver gives
// them to the stand-in native side it injects into the page chromium shows, so both render the
// same overview from the same records.

#include <array>
#include <string_view>

namespace velmo::bench {

// Asked again and reported as they were answered: they only read. The shell's own command for
// the version is among them.
inline constexpr std::array<std::string_view, 10> kReadCommands = {
    "get_overview",         "account_profile",       "list_announcements",    "codex_version",
    "claude_code_info",     "claude_config_status",  "check_chatgpt_desktop", "check_claude_desktop",
    "take_apply_key_request", "app:version",
};

// Answered null without asking: they change the native side and show nothing (the language, the
// window's theme, an announcement read), or they would ask the update feed on the internet
// ("updater:check", whose null is "no update": what the page shows when the check fails too).
inline constexpr std::array<std::string_view, 4> kNullCommands = {
    "set_ui_language", "window:set_theme", "mark_announcement_read", "updater:check"};

}  // namespace velmo::bench

/*
 * Holds the compile-time table of every page command as Row values and hands it out as a span for
 * the dispatcher to register. Each row pairs a name with how it runs, which lock it takes, and a
 * bind<> of its body to the page keys of its arguments; bind checks at compile time that the key
 * count matches the body's parameters. A static_assert keeps the rows' numbers strictly increasing
 * within 0 to 35, so the table's order stays the page's interface order.
 */
#include "desktop/commands/command_table.h"

#include <iterator>

#include "desktop/commands/account_commands.h"
#include "desktop/commands/bridge_commands.h"
#include "desktop/commands/claude_commands.h"
#include "desktop/commands/codex_commands.h"
#include "desktop/commands/desktop_app_commands.h"
#include "desktop/commands/diagnostics_commands.h"
#include "desktop/commands/keys_commands.h"
#include "desktop/commands/probe_commands.h"
#include "desktop/commands/runtime_commands.h"
#include "desktop/commands/service_commands.h"
#include "desktop/commands/update_commands.h"
#include "desktop/deep_links.h"
#include "desktop/overview.h"
#include "desktop/sign_in.h"
#include "desktop/tray_menu.h"

namespace velmo::desktop::commands {

namespace {

// The rows are constexpr so that numbered_in_order can inspect them at compile time. The quoted
// keys are the page's argument names in the body's parameter order; for example, apply_api_key
// reads key, apiBaseUrl, preserveOfficialLogin and catalogScope into its four parameters after
// Context and AppState. quit_app is the only row that ends the process after a successful answer,
// and it keeps the operation lock it holds.
constexpr Row kRows[] = {
    {0, "get_overview", Runs::Task, Lock::None, bind<&get_overview>()},
    {1, "check_chatgpt_desktop", Runs::Task, Lock::None, bind<&check_chatgpt_desktop>()},
    {2, "download_chatgpt_desktop", Runs::Task, Lock::None, bind<&download_chatgpt_desktop>()},
    {3, "check_claude_desktop", Runs::Task, Lock::None, bind<&check_claude_desktop>()},
    {4, "download_claude_desktop", Runs::Task, Lock::None, bind<&download_claude_desktop>()},
    {5, "begin_hub_login", Runs::Task, Lock::LoginTried,
     bind<&begin_hub_login>("locale", "progress")},
    {6, "cancel_hub_login", Runs::Inline, Lock::None, bind<&cancel_hub_login>()},
    {7, "set_ui_language", Runs::Inline, Lock::None, bind<&set_ui_language>("locale")},
    {8, "logout_account", Runs::Task, Lock::LoginTriedThenOperation, bind<&logout_account>()},
    {9, "account_profile", Runs::Task, Lock::None, bind<&account_profile>()},
    {10, "list_announcements", Runs::Task, Lock::None, bind<&list_announcements>()},
    {11, "mark_announcement_read", Runs::Task, Lock::None, bind<&mark_announcement_read>("id")},
    // Answered from the blocking pool: a slow system opener must never hold up the window.
    {12, "open_announcement_link", Runs::Blocking, Lock::None,
     bind<&open_announcement_link>("url")},
    {13, "list_api_keys", Runs::Task, Lock::None, bind<&list_api_keys>()},
    {14, "key_catalog_scope", Runs::Task, Lock::Operation, bind<&key_catalog_scope>("client")},
    {15, "key_models", Runs::Task, Lock::None, bind<&key_models>("key", "apiBaseUrl", "target")},
    {16, "test_api_key", Runs::Task, Lock::None,
     bind<&test_api_key>("key", "apiBaseUrl", "target", "model")},
    {17, "apply_api_key", Runs::Task, Lock::Operation,
     bind<&apply_api_key>("key", "apiBaseUrl", "preserveOfficialLogin", "catalogScope")},
    {18, "switch_codex_to_official", Runs::Task, Lock::Operation,
     bind<&switch_codex_to_official>()},
    {19, "install_runtime", Runs::Task, Lock::Operation, bind<&install_runtime>()},
    {20, "service_action", Runs::Task, Lock::Operation, bind<&service_action>("action")},
    {21, "prepare_app_update", Runs::Task, Lock::Operation, bind<&prepare_app_update>()},
    {22, "cancel_app_update", Runs::Task, Lock::Operation, bind<&cancel_app_update>()},
    {23, "enable_desktop_bridge", Runs::Task, Lock::Operation, bind<&enable_desktop_bridge>()},
    {24, "open_chatgpt_with_bridge", Runs::Task, Lock::Operation,
     bind<&open_chatgpt_with_bridge>()},
    {25, "run_diagnostics", Runs::Task, Lock::None, bind<&run_diagnostics>()},
    {26, "codex_version", Runs::Task, Lock::None, bind<&codex_version>()},
    {27, "claude_code_info", Runs::Task, Lock::None, bind<&claude_code_info>()},
    {28, "claude_config_status", Runs::Task, Lock::None, bind<&claude_config_status>()},
    {29, "apply_claude_key", Runs::Task, Lock::Operation,
     bind<&apply_claude_key>("key", "apiBaseUrl", "catalogScope")},
    {30, "switch_claude_to_official", Runs::Task, Lock::Operation,
     bind<&switch_claude_to_official>()},
    {31, "uninstall_background_service", Runs::Task, Lock::Operation,
     bind<&uninstall_background_service>()},
    {32, "background_service_plan", Runs::Inline, Lock::None,
     bind<&background_service_plan_command>()},
    {33, "show_main_window", Runs::Inline, Lock::None, bind<&show_main_window>()},
    {34, "take_apply_key_request", Runs::Inline, Lock::None,
     bind<&take_apply_key_request_command>()},
    {35, "quit_app", Runs::Task, Lock::Operation, bind<&quit_app>(), After::ExitOnSuccess},
};

// Strict increase is checked pairwise, so both duplicate and out-of-order numbers fail; for
// example, numbers 0, 1, 1 fail at i = 2 because 1 <= 1. The numbers need not be contiguous: the
// first must be at least 0 and the last at most 35.
constexpr bool numbered_in_order() {
  for (std::size_t i = 1; i < std::size(kRows); ++i) {
    if (kRows[i].number <= kRows[i - 1].number) return false;
  }
  return kRows[0].number >= 0 && kRows[std::size(kRows) - 1].number <= 35;
}
static_assert(numbered_in_order(), "rows go in the order of their numbers, #0 to #35");

}  // namespace

// Returns a view over the static array, so the span stays valid for the program's lifetime, as
// register_rows requires.
std::span<const Row> command_table() {
  return kRows;
}

}  // namespace velmo::desktop::commands

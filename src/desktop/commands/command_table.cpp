#include "desktop/commands/command_table.h"

#include <iterator>

#include "desktop/commands/bridge_commands.h"
#include "desktop/commands/desktop_app_commands.h"
#include "desktop/commands/diagnostics_commands.h"
#include "desktop/commands/runtime_commands.h"
#include "desktop/commands/service_commands.h"
#include "desktop/commands/update_commands.h"
#include "desktop/deep_links.h"
#include "desktop/overview.h"
#include "desktop/tray_menu.h"

namespace velmo::desktop::commands {

namespace {

constexpr Row kRows[] = {
    {0, "get_overview", Runs::Task, Lock::None, bind<&get_overview>()},
    {1, "check_chatgpt_desktop", Runs::Task, Lock::None, bind<&check_chatgpt_desktop>()},
    {2, "download_chatgpt_desktop", Runs::Task, Lock::None, bind<&download_chatgpt_desktop>()},
    {3, "check_claude_desktop", Runs::Task, Lock::None, bind<&check_claude_desktop>()},
    {4, "download_claude_desktop", Runs::Task, Lock::None, bind<&download_claude_desktop>()},
    {7, "set_ui_language", Runs::Inline, Lock::None, bind<&set_ui_language>("locale")},
    // Answered from the blocking pool: a slow system opener must never hold up the window.
    {12, "open_announcement_link", Runs::Blocking, Lock::None,
     bind<&open_announcement_link>("url")},
    {19, "install_runtime", Runs::Task, Lock::Operation, bind<&install_runtime>()},
    {20, "service_action", Runs::Task, Lock::Operation, bind<&service_action>("action")},
    {21, "prepare_app_update", Runs::Task, Lock::Operation, bind<&prepare_app_update>()},
    {23, "enable_desktop_bridge", Runs::Task, Lock::Operation, bind<&enable_desktop_bridge>()},
    {24, "open_chatgpt_with_bridge", Runs::Task, Lock::Operation,
     bind<&open_chatgpt_with_bridge>()},
    {25, "run_diagnostics", Runs::Task, Lock::None, bind<&run_diagnostics>()},
    {31, "uninstall_background_service", Runs::Task, Lock::Operation,
     bind<&uninstall_background_service>()},
    {32, "background_service_plan", Runs::Inline, Lock::None,
     bind<&background_service_plan_command>()},
    {33, "show_main_window", Runs::Inline, Lock::None, bind<&show_main_window>()},
    {34, "take_apply_key_request", Runs::Inline, Lock::None,
     bind<&take_apply_key_request_command>()},
    {35, "quit_app", Runs::Task, Lock::Operation, bind<&quit_app>()},
};

constexpr bool numbered_in_order() {
  for (std::size_t i = 1; i < std::size(kRows); ++i) {
    if (kRows[i].number <= kRows[i - 1].number) return false;
  }
  return kRows[0].number >= 0 && kRows[std::size(kRows) - 1].number <= 35;
}
static_assert(numbered_in_order(), "rows go in the order of their numbers, #0 to #35");

}  // namespace

std::span<const Row> command_table() {
  return kRows;
}

}  // namespace velmo::desktop::commands

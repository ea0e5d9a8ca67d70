#include "desktop/commands/command_table.h"

#include <iterator>

#include "desktop/deep_links.h"
#include "desktop/overview.h"
#include "desktop/tray_menu.h"

namespace velmo::desktop::commands {

namespace {

constexpr Row kRows[] = {
    {0, "get_overview", Runs::Task, Lock::None, bind<&get_overview>()},
    {7, "set_ui_language", Runs::Inline, Lock::None, bind<&set_ui_language>("locale")},
    // Answered from the blocking pool: a slow system opener must never hold up the window.
    {12, "open_announcement_link", Runs::Blocking, Lock::None,
     bind<&open_announcement_link>("url")},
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

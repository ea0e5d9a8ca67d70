#include "platform/shell_rows.h"

#include <utility>

namespace velmo::platform {

namespace {

Result<std::string> app_version(ShellCommandTarget& target) {
  return target.version;
}

Result<void> set_window_theme(ShellCommandTarget& target, WindowTheme theme) {
  return target.app.set_window_theme(target.window, theme);
}

Result<void> restart_process(ShellCommandTarget& target) {
  return target.app.restart();
}

constexpr page::Row<ShellCommandTarget> kRows[] = {
    {"app:version", page::Runs::Here, page::bind<&app_version>()},
    {"window:set_theme", page::Runs::Here, page::bind<&set_window_theme>("theme")},
    // The restart replaces the process, so the call is answered only when it fails.
    {"process:restart", page::Runs::Here, page::bind<&restart_process>()},
};

}  // namespace

std::span<const page::Row<ShellCommandTarget>> shell_command_table() {
  return kRows;
}

void register_shell_commands(CommandRegistry& registry, std::shared_ptr<ShellCommandTarget> target,
                             page::Permission permitted) {
  // Every row runs on the thread that delivers the call, so no executor is needed; a row that
  // runs away is the program's own fault and stops the start.
  VELMO_MUST(page::register_rows(registry, shell_command_table(), std::move(target),
                                 std::move(permitted), nullptr));
}

}  // namespace velmo::platform

namespace velmo::page {

Result<platform::WindowTheme> Form<platform::WindowTheme>::read(const Json& v) {
  if (v.is_null()) return platform::WindowTheme::System;
  if (v == "light") return platform::WindowTheme::Light;
  if (v == "dark") return platform::WindowTheme::Dark;
  return AppError::json(R"(expected "light", "dark" or null)");
}

Json Form<platform::WindowTheme>::value(platform::WindowTheme theme) {
  switch (theme) {
    case platform::WindowTheme::Light:
      return "light";
    case platform::WindowTheme::Dark:
      return "dark";
    case platform::WindowTheme::System:
      break;
  }
  return nullptr;
}

}  // namespace velmo::page

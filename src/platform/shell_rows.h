#pragma once

// The shell's own commands for the page, beside the application's. Each is answered only when
// the window's permissions grant it to the calling window:
//   "app:version" {} -> the application's version text
//   "window:set_theme" {"theme": "light" | "dark" | null} -> null; null follows the system. It
//       acts on the page's window, the one window there is.
//   "process:restart" {} -> starts the application again; answers only when that fails
// And its own events for the page, beside the application's (desktop/events.h):
//   "download-failed" <string>: a file the page offered was not saved where the user chose; the
//       error's display text.
// Nothing here touches GTK: the webview shell registers the rows over its application handle,
// and the page's TypeScript is generated from the rows and the events.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error.h"
#include "platform/page_commands.h"
#include "platform/shell_app.h"
#include "platform/shell_commands.h"

namespace velmo::platform {

// What the shell's commands act on. The handle must outlive the registry's use of it.
struct ShellCommandTarget {
  AppHandle& app;
  std::string version;
  // The label of the window the page lives in.
  std::string window;
};

std::span<const page::Row<ShellCommandTarget>> shell_command_table();

// One of the shell's events: the name the page listens to and the type of its payload.
template <typename Payload>
struct ShellEvent {
  using Type = Payload;
  std::string_view name;
};

inline constexpr ShellEvent<std::string> kDownloadFailed{"download-failed"};

// Every event of the shell's own, in the order of the page's list.
inline constexpr std::tuple kShellEvents{kDownloadFailed};

// Registers the table's rows; `permitted` is asked first on every call.
void register_shell_commands(CommandRegistry& registry, std::shared_ptr<ShellCommandTarget> target,
                             page::Permission permitted);

}  // namespace velmo::platform

namespace velmo::page {

// The theme the page sets: "light", "dark", or null to follow the system.
template <>
struct Form<platform::WindowTheme> {
  static constexpr std::string_view kName = "WindowTheme";
  static constexpr std::string_view kTypeScript = R"("light" | "dark" | null)";
  static Result<platform::WindowTheme> read(const Json& v);
  static Json value(platform::WindowTheme theme);
};

}  // namespace velmo::page

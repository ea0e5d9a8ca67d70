#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app_shell.h"
#include "core/paths.h"
#include "desktop_apps/bridge_wrapper.h"
#include "platform/single_instance.h"

using namespace velmo;

int main(int argc, char** argv) {
  if (auto code = bridge_wrapper::run_if_needed(argc, argv)) return *code;
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto& app = app_shell::build_context();

  auto dir = platform::instance_dir(app.identifier);
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  auto instance = dir.has_value() ? platform::SingleInstance::acquire(*dir, {args, cwd.string()})
                                  : Result<platform::SingleInstance>(dir.error());
  if (!instance.has_value()) {
    std::fprintf(stderr, "%s\n", instance.error().display().c_str());
    return 1;
  }
  // The running instance has the arguments now and shows its window.
  if (!instance->primary()) return 0;

  auto paths = AppPaths::discover();
  if (!paths.has_value()) {
    std::fprintf(stderr, "%s\n", paths.error().display().c_str());
    return 1;
  }
  auto shell = platform::WebviewShell::create(app_shell::shell_config(app, paths->root),
                                              std::move(*instance), args);
  if (!shell.has_value()) {
    std::fprintf(stderr, "failed to build Velmo Desktop: %s\n", shell.error().display().c_str());
    return 1;
  }
  auto& s = **shell;
  const std::string main_label = app.window.label;
  s.on_close_requested([&s, main_label](std::string_view label) {
    if (label != main_label) return platform::CloseAction::Close;
    (void)s.hide_window(label);
    return platform::CloseAction::Prevent;
  });
  s.on_second_instance(
      [&s, main_label](const platform::LaunchRequest&) { app_shell::show_main(s, main_label); });
  return s.run();
}

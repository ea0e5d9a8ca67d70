#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/paths.h"
#include "desktop/app_config.h"
#include "desktop/page_assets.h"
#include "platform/shell/webview_shell.h"
#include "platform/shell_context_thread.h"
#include "platform/single_instance.h"

namespace {

using namespace velmo;

// Builds the compiled-in context on its own thread with a large stack. A value that does not
// parse ends the process there, before anything else of the application exists.
const desktop::AppConfig& build_context() {
  const desktop::AppConfig* config = nullptr;
  platform::run_on_context_thread([&config] {
    if (auto built = desktop::build_app_context(); !built.has_value()) {
      std::fprintf(stderr, "creating the generated application context panicked: %s\n",
                   built.error().display().c_str());
      std::fflush(stderr);
      std::_Exit(101);
    }
    config = &desktop::app_config();
  });
  return *config;
}

platform::ShellConfig shell_config(const desktop::AppConfig& app,
                                   const std::filesystem::path& data_root) {
  platform::ShellConfig config;
  config.identifier = app.identifier;
  config.version = app.version;
  const auto& w = app.window;
  config.window = {w.label,      w.title,  w.width,   w.height, w.min_width,
                   w.min_height, w.center, w.visible, w.focus,  w.resizable};
  config.developer_tools = w.developer_tools;
  config.deep_link_scheme = app.deep_link_scheme;
  config.window_icon = platform::RgbaImage{app.icon.width, app.icon.height, app.icon.rgba};
  config.serve_page = [](std::string_view path) -> std::optional<platform::ServedResource> {
    auto asset = desktop::serve_page_asset(path == "/" ? "/index.html" : path);
    if (!asset.has_value()) return std::nullopt;
    return platform::ServedResource{std::move(asset->body), std::move(asset->content_type),
                                    std::move(asset->content_security_policy)};
  };
  config.may_call_shell_command = [&app](std::string_view window, std::string_view command) {
    return desktop::page_may_call(app.permissions, window, command);
  };
  config.data_dir = data_root / "webview";
  return config;
}

void show_main(platform::AppHandle& app, const std::string& label) {
  // Show, then unminimise, then focus; the first failure ends it.
  if (!app.show_window(label).has_value()) return;
  if (!app.unminimize_window(label).has_value()) return;
  (void)app.focus_window(label);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto& app = build_context();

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
  auto shell =
      platform::WebviewShell::create(shell_config(app, paths->root), std::move(*instance), args);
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
      [&s, main_label](const platform::LaunchRequest&) { show_main(s, main_label); });
  return s.run();
}

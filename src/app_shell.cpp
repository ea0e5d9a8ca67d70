/*
 * Bridges the compiled-in application context to the window shell: build_context yields the
 * AppConfig, shell_config turns it into a platform::ShellConfig with callbacks for serving pages
 * and checking permissions, and show_main brings a window forward.
 */
#include "app_shell.h"

#include <cstdio>
#include <cstdlib>

#include "desktop/page_assets.h"
#include "platform/shell_context_thread.h"

namespace velmo::app_shell {

const desktop::AppConfig& build_context() {
  const desktop::AppConfig* config = nullptr;
  platform::run_on_context_thread([&config] {
    if (auto built = desktop::build_app_context(); !built.has_value()) {
      std::fprintf(stderr, "creating the generated application context panicked: %s\n",
                   built.error().display().c_str());
      // std::_Exit skips stream flushing and exit handlers, so stderr is flushed by hand first or
      // the message could be lost.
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
  // A request for "/" is served as "/index.html"; any other path goes to the embedded assets
  // unchanged, and an unknown one yields no resource.
  config.serve_page = [](std::string_view path) -> std::optional<platform::ServedResource> {
    auto asset = desktop::serve_page_asset(path == "/" ? "/index.html" : path);
    if (!asset.has_value()) return std::nullopt;
    return platform::ServedResource{std::move(asset->body), std::move(asset->content_type),
                                    std::move(asset->content_security_policy)};
  };
  // The lambda keeps a reference to app, so app must outlive the returned config.
  config.may_call_shell_command = [&app](std::string_view window, std::string_view command) {
    return desktop::page_may_call(app.permissions, window, command);
  };
  config.data_dir = data_root / "webview";
  return config;
}

void show_main(platform::AppHandle& app, const std::string& label) {
  // Each step runs only if the one before succeeded; the focus result is ignored.
  if (!app.show_window(label).has_value()) return;
  if (!app.unminimize_window(label).has_value()) return;
  (void)app.focus_window(label);
}

}  // namespace velmo::app_shell

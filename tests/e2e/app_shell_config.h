#pragma once

// The shell configuration of the application, as the test and benchmark builds start it: the
// same mapping of the compiled-in context as the application's entry, with the page server
// left to the caller.

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "desktop/app_config.h"
#include "platform/shell/webview_shell.h"
#include "platform/shell_context_thread.h"

namespace velmo::e2e {

inline const desktop::AppConfig& build_context() {
  const desktop::AppConfig* config = nullptr;
  platform::run_on_context_thread([&config] {
    if (auto built = desktop::build_app_context(); !built.has_value()) {
      std::fprintf(stderr, "%s\n", built.error().display().c_str());
      std::_Exit(101);
    }
    config = &desktop::app_config();
  });
  return *config;
}

inline platform::ShellConfig shell_config(const desktop::AppConfig& app,
                                          const std::filesystem::path& data_root) {
  platform::ShellConfig config;
  config.identifier = app.identifier;
  config.version = app.version;
  const auto& w = app.window;
  config.window = {w.label,      w.title,  w.width,   w.height, w.min_width,
                   w.min_height, w.center, w.visible, w.focus,  w.resizable};
  config.deep_link_scheme = app.deep_link_scheme;
  config.window_icon = platform::RgbaImage{app.icon.width, app.icon.height, app.icon.rgba};
  config.may_call_shell_command = [&app](std::string_view window, std::string_view command) {
    return desktop::page_may_call(app.permissions, window, command);
  };
  config.data_dir = data_root / "webview";
  return config;
}

inline void show_main(platform::AppHandle& app, const std::string& label) {
  if (!app.show_window(label).has_value()) return;
  if (!app.unminimize_window(label).has_value()) return;
  (void)app.focus_window(label);
}

}  // namespace velmo::e2e

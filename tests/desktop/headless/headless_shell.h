#pragma once

// A desktop shell without a window system, for tests and the command host: everything the
// application asks of the shell (events, window and tray calls, exit) is recorded as one JSON
// observation and handed to an optional sink; the test (or the host's input) plays the window
// system's side: tray clicks, links, later launches, close requests.
//
// Observations:
//   {"event": <name>, "payload": <JSON>}
//   {"window": "show" | "unminimize" | "focus" | "hide", "label": <label>}
//   {"tray": <id>, "menu": [{"id": <id>, "label": <label>} or null for a separator, ...]}
//   {"channel": <id>, "message": <JSON>}
//   {"exit": <code>}
//
// `run` runs setup, then whatever is posted, on the calling thread (the shell's main thread)
// until `exit`.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/webview_shell.h"

namespace velmo::testing {

class HeadlessShell final : public platform::DesktopShell {
 public:
  using Json = platform::Json;
  using Sink = std::function<void(const Json& observation)>;

  // The window `main` exists and is shown from the start.
  explicit HeadlessShell(std::filesystem::path resources,
                         std::vector<std::string> launch_links = {});

  // Every later observation also goes to `sink` (on the thread that made it).
  void set_sink(Sink sink);

  std::vector<Json> observations() const;
  // The payloads of `event`, oldest first.
  std::vector<Json> payloads(std::string_view event) const;
  // Waits until `done` holds for the observations; `limit` only guards against a hung test.
  bool wait_until(const std::function<bool(const std::vector<Json>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // The window system's side.
  // Window calls fail from now on (show, unminimise, focus, hide); so do tray menu changes.
  void fail_window_calls();
  void fail_tray_menu_changes();
  bool window_visible() const;
  std::optional<platform::TrayMenu> tray_menu_of(std::string_view tray_id) const;
  // Runs the item's handler as a click would, on the calling thread; false without such an item.
  bool click_tray_item(std::string_view tray_id, std::string_view item_id);
  void deliver_open_urls(const std::vector<std::string>& links);
  void deliver_second_launch(const platform::LaunchRequest& launch);
  platform::CloseAction deliver_close_request(std::string_view label);
  std::optional<int> exit_code() const;

  // Runs `task` on the thread inside `run`, after every task posted before it.
  void post(std::move_only_function<void()> task);
  // The opener of a call's progress channels: messages become observations.
  platform::CommandCall::ChannelOpener channel_opener();

  // DesktopShell.
  platform::CommandRegistry& commands() override { return m_commands; }
  void on_close_requested(
      std::function<platform::CloseAction(std::string_view label)> handler) override;
  void on_second_instance(std::function<void(const platform::LaunchRequest&)> handler) override;
  void on_open_urls(std::function<void(const std::vector<std::string>&)> handler) override;
  std::vector<std::string> launch_urls() const override { return m_launch_links; }
  Result<std::filesystem::path> resource_dir() const override { return m_resources; }
  int run(std::function<Result<void>(platform::AppHandle&)> setup) override;
  bool activate_tray_item_for_testing(std::string_view tray_id, std::string_view item_id) override {
    return click_tray_item(tray_id, item_id);
  }

  // AppHandle.
  void emit(std::string_view event, const Json& payload) override;
  Result<void> show_window(std::string_view label) override;
  Result<void> unminimize_window(std::string_view label) override;
  Result<void> focus_window(std::string_view label) override;
  Result<void> hide_window(std::string_view label) override;
  Result<void> set_window_theme(std::string_view label, platform::WindowTheme theme) override;
  Result<void> add_tray(platform::TraySpec spec) override;
  Result<void> set_tray_menu(std::string_view tray_id, platform::TrayMenu menu) override;
  bool has_tray(std::string_view tray_id) override;
  void exit(int code) override;
  Result<void> restart() override;

 private:
  void observe(Json observation);
  Result<void> window_call(std::string_view label, std::string_view call);
  static Json menu_json(const platform::TrayMenu& menu);

  std::filesystem::path m_resources;
  std::vector<std::string> m_launch_links;
  platform::CommandRegistry m_commands;

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  Sink m_sink;
  std::vector<Json> m_observations;
  bool m_window_fails = false;
  bool m_tray_fails = false;
  bool m_visible = true;
  std::map<std::string, platform::TraySpec, std::less<>> m_trays;
  std::optional<int> m_exit;
  bool m_exit_told = false;
  std::deque<std::move_only_function<void()>> m_tasks;

  std::function<platform::CloseAction(std::string_view)> m_close_handler;
  std::function<void(const platform::LaunchRequest&)> m_second_instance_handler;
  std::function<void(const std::vector<std::string>&)> m_open_urls_handler;
};

}  // namespace velmo::testing

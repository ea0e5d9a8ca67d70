#pragma once

// The status record of the page's main screen, computed afresh for every request from the live
// sources: the runtime release, launchd, the runtime's own account query, the bridge, the two
// Codex homes, the stored hub session and the start-up flag. Nothing here takes the login or
// the operation lock, so a status request is answered while a long operation runs and may show
// its intermediate state.
//
// Three builders: `overview` gathers everything; `overview_with_bridge` is for a caller that
// already holds a fresh bridge status; `overview_from_known_state` is the core both end in, and
// what sign-out calls with the states it has just learnt.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error.h"
#include "core/paths.h"
#include "desktop/page_records.h"
#include "desktop_apps/desktop_bridge.h"
#include "runtime/runtime.h"
#include "runtime/service.h"

namespace velmo::desktop {

class AppState;
class Context;

// The service as the page sees it: launchd's state, or unknown when it could not be learnt.
enum class OverviewServiceState { NotInstalled, Stopped, Running, Unknown };

OverviewServiceState overview_service_state(std::optional<ServiceState> state);

struct Overview {
  bool account_connected = false;
  bool account_signed_out = false;
  bool hub_session_available = false;
  RuntimeState runtime_state = RuntimeState::Missing;
  OverviewServiceState service_state = OverviewServiceState::Unknown;
  bool codex_detected = false;
  bool codex_velmo_configured = false;
  std::optional<std::string> codex_status;
  std::optional<std::int64_t> current_key_id;
  std::optional<std::string> current_key_name;
  bool has_backup = false;
  std::string status_line;
  DesktopBridgeState desktop_bridge_state = DesktopBridgeState::Unavailable;
  std::string desktop_bridge_detail;
  bool startup_task_running = false;

  friend bool operator==(const Overview&, const Overview&) = default;
};

// What `statusLine` reads.
struct StatusFacts {
  AccountStatus account = AccountStatus::Unknown;
  RuntimeState runtime = RuntimeState::Missing;
  // None: the service state could not be learnt, which counts as not running.
  std::optional<ServiceState> service;
  bool startup_task_running = false;
  bool session_stored = false;
};

// The one sentence that sums the status up; the page translates it by its exact text.
std::string_view status_line(const StatusFacts& facts);

// The synchronous core: the runtime state, the two Codex homes, the start-up flag and the stored
// session, with the states the caller passes in. Fails only on the Codex homes: Invalid
// "无法确定当前用户的 Codex 配置目录。" without a home folder, "Codex 配置目录不安全：" and the
// path for a home that is not absolute or has no parent.
Result<Overview> overview_from_known_state(const AppPaths& paths,
                                           std::optional<ServiceState> service,
                                           AccountStatus account, DesktopBridgeStatus bridge);

// Reads the bridge first and alone, then the service (launchctl) and the runtime's account
// (up to 20 s) side by side on the blocking pool; a service read that never ran counts as
// unknown. Safe for a caller holding the operation lock: it waits for the blocking pool only.
Result<Overview> overview(Context& ctx, const AppPaths& paths,
                          const std::filesystem::path& resource_dir);

// With a bridge status the caller has just read: the service and the account one after the
// other on the calling thread, so the service state is always known.
Result<Overview> overview_with_bridge(Context& ctx, const AppPaths& paths,
                                      DesktopBridgeStatus bridge);

// Command body.
Result<Overview> get_overview(Context& ctx, AppState& state);

}  // namespace velmo::desktop

namespace velmo::page {

template <>
struct Names<RuntimeState> {
  static constexpr std::string_view kName = "RuntimeState";
  static constexpr std::array kValues{RuntimeState::Missing, RuntimeState::WrongVersion,
                                      RuntimeState::Ready};
  static std::string_view text(RuntimeState state) { return runtime_state_name(state); }
};

template <>
struct Names<desktop::OverviewServiceState> {
  static constexpr std::string_view kName = "OverviewServiceState";
  static constexpr std::array kValues{
      desktop::OverviewServiceState::NotInstalled, desktop::OverviewServiceState::Stopped,
      desktop::OverviewServiceState::Running, desktop::OverviewServiceState::Unknown};
  static std::string_view text(desktop::OverviewServiceState state);
};

template <>
struct Names<DesktopBridgeState> {
  static constexpr std::string_view kName = "DesktopBridgeState";
  static constexpr std::array kValues{DesktopBridgeState::Unavailable,
                                      DesktopBridgeState::ChatgptNotRunning,
                                      DesktopBridgeState::RestartRequired,
                                      DesktopBridgeState::Ready, DesktopBridgeState::Incompatible};
  static std::string_view text(DesktopBridgeState state) {
    return desktop_bridge::state_name(state);
  }
};

template <>
struct Fields<desktop::Overview> {
  using O = desktop::Overview;
  static constexpr std::string_view kName = "Overview";
  static constexpr std::tuple kFields{
      field("accountConnected", &O::account_connected),
      field("accountSignedOut", &O::account_signed_out),
      field("hubSessionAvailable", &O::hub_session_available),
      field("runtimeState", &O::runtime_state),
      field("serviceState", &O::service_state),
      field("codexDetected", &O::codex_detected),
      field("codexVelmoConfigured", &O::codex_velmo_configured),
      field("codexStatus", &O::codex_status),
      field("currentKeyId", &O::current_key_id),
      field("currentKeyName", &O::current_key_name),
      field("hasBackup", &O::has_backup),
      field("statusLine", &O::status_line),
      field("desktopBridgeState", &O::desktop_bridge_state),
      field("desktopBridgeDetail", &O::desktop_bridge_detail),
      field("startupTaskRunning", &O::startup_task_running),
  };
};

}  // namespace velmo::page

#pragma once

// The background service: the runtime run as a per-user launchd agent.
//
// The controller writes the agent's property list (the launcher with its arguments, the
// runtime's whole environment, start at load, keep alive, two log files), drives launchd with
// `/bin/launchctl` (boot out, bootstrap, enable, kickstart, print), reads the service's state
// and waits for the state an action wants, on an injectable clock. It also asks the runtime
// whether it holds an account, and compares the installed property list with the current
// installation.
//
// The property list is written from one fixed template and never parsed: readers search it for
// the entries the writer puts in it. Every path in it is text (invalid UTF-8 replaced) escaped
// for XML.
//
// A plain value built for one operation; the state lives in the property list and in launchd.
// Every caller that changes anything holds the application's operation lock.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/tasks.h"
#include "runtime/remote_agent.h"
#include "runtime/runtime.h"

namespace velmo {

enum class ServiceState { NotInstalled, Stopped, Running };

// "not_installed", "stopped", "running".
std::string_view service_state_name(ServiceState state);

// An action on the service. "repair" is an action of the page's command, not one of these.
class ServiceAction {
 public:
  enum Value { Install, Start, Stop, Restart, Uninstall };

  constexpr ServiceAction(Value value) : m_value(value) {}  // NOLINT: implicit, like an enum
  constexpr operator Value() const { return m_value; }      // NOLINT: switch on it

  // Exactly "install", "start", "stop", "restart" or "uninstall"; anything else is Invalid
  // "未知后台服务操作：" and the text as received.
  static Result<ServiceAction> parse(std::string_view text);
  std::string_view name() const;

 private:
  Value m_value;
};

// Whether the runtime holds an account.
enum class AccountStatus { Authenticated, SignedOut, Unknown };

// What the page shows of the service before the user repairs or removes it.
struct ServicePlan {
  std::string task_name;
  std::string runtime_executable;
  std::string isolated_codex_home;
  std::string isolated_sqlite_home;
  std::string relay_url;
  std::vector<std::string> actions;

  // {taskName, runtimeExecutable, isolatedCodexHome, isolatedSqliteHome, relayUrl, actions}.
  json::ordered_json to_json() const;

  friend bool operator==(const ServicePlan&, const ServicePlan&) = default;
};

namespace service {

// The service's label in launchd and the property list's file name.
inline constexpr std::string_view kLabel = "app.velmo.desktop.agent";
// The relay the runtime serves: the one the relay sign-in pairs with.
using remote_agent::kRelayBaseUrl;

inline constexpr std::chrono::seconds kAccountQueryLimit{20};
inline constexpr std::chrono::seconds kBootoutLimit{10};
inline constexpr std::chrono::milliseconds kBootoutPoll{100};
inline constexpr std::chrono::seconds kStateWaitLimit{45};
inline constexpr std::chrono::seconds kStateWaitPoll{1};

// `<home>/Library/LaunchAgents/<label>.plist` ("/" standing in for an unknown home).
std::filesystem::path macos_plist_path();
// `<home>/Library/Application Support/VelmoDesktop/kestrin/claude-launcher`; none without a
// home folder.
std::optional<std::filesystem::path> claude_launcher_path();

// "gui/<uid>/<label>" and "gui/<uid>" for the real user id of this process.
std::string service_target();
std::string domain_target();

// & < > " ' as entities, the ampersand first.
std::string xml_escape(std::string_view text);

// The one atomic replacement of a file the application owns.
using fs::atomic_write;

// Environment overrides naming the executables the runtime starts, by variable name.
using Overrides = std::map<std::string, std::string>;
void insert_codex_binary_overrides(Overrides& overrides,
                                   const std::optional<std::filesystem::path>& codex);
void insert_claude_binary_override(Overrides& overrides,
                                   const std::optional<std::filesystem::path>& script);

// What goes into the property list besides the fixed values.
struct PlistValues {
  std::filesystem::path launcher;
  std::filesystem::path kestrin_dir;
  std::filesystem::path codex_dir;
  std::filesystem::path codex_sqlite_dir;
  std::filesystem::path bridge_proxy;
  std::filesystem::path desktop_bridge_dir;
  Overrides overrides;
};
// The property list's text.
std::string render_macos_plist(const PlistValues& values);

// Whether the property list's text names this launcher, Codex executable, Claude launcher
// script (or, for none, no Claude entry at all) and bridge folder.
bool macos_plist_matches_current_installation(
    std::string_view plist, const std::filesystem::path& launcher,
    const std::filesystem::path& codex, const std::optional<std::filesystem::path>& claude_script,
    const std::filesystem::path& desktop_bridge_dir);

// The last line of `text` that is one whole JSON value.
std::optional<json::ordered_json> last_json(std::string_view text);
AccountStatus account_status_from(const json::ordered_json& value);

// The first 8 lines, each line holding a bearer token replaced by "[敏感信息已隐藏]".
std::string redact(std::string_view text);

// The state a `launchctl print` output shows: running when it holds "state = running" or a
// "pid = ", else stopped. Pure: reads nothing but its argument.
ServiceState state_from_print(std::string_view output);

// The action the service step of the remote-agent connection takes, from what it finds in this
// order: whether the installed property list points to the current installation, whether its
// bridge proxy is stale, the service's state, and (only for a running, current service)
// whether the runtime holds an account. None leaves the service alone.
std::optional<ServiceAction> service_step_action(bool points_to_runtime, bool proxy_stale,
                                                 ServiceState state,
                                                 const std::function<bool()>& account_connected);

// Every launchctl run below is killed past `platform::tools::kLaunchctlLimit` on `clock`.
//
// Runs `launchctl print` on the target: loaded exactly when it exits with status 0.
bool macos_service_loaded(std::string_view target, tasks::Clock& clock = tasks::real_clock());
// Runs launchctl with these arguments: Io when it cannot be started, Service with its redacted
// standard error when it exits with another status than 0, Service "Velmo 后台服务操作超时。"
// when it runs past its limit.
Result<void> launchctl_success(const std::vector<std::string>& arguments,
                               tasks::Clock& clock = tasks::real_clock());
// Boots the service out and polls every 100 ms, for up to 10 s on `clock`, until launchd no
// longer holds it. A bootout past its limit fails as a time-out: whether it unloaded anything
// is unknown.
Result<void> bootout_macos_service(std::string_view target,
                                   tasks::Clock& clock = tasks::real_clock());

}  // namespace service

class ServiceController {
 public:
  // How the controller asks the rest of the application: the Codex executable, the Claude Code
  // engine, the Claude launcher script for an executable, the bridge proxy of this build and
  // the running executable's own path. Tests give their own answers.
  struct Links {
    std::function<std::optional<std::filesystem::path>()> resolve_codex_binary;
    std::function<std::optional<std::filesystem::path>()> resolve_claude_engine;
    std::function<std::string(const std::filesystem::path& desktop_app)> claude_launcher_script;
    std::function<Result<std::filesystem::path>()> bridge_proxy_path;
    std::function<Result<std::filesystem::path>()> current_executable;
  };
  static Links default_links();

  explicit ServiceController(AppPaths paths);
  ServiceController(AppPaths paths, Links links, tasks::Clock& clock);

  const AppPaths& paths() const { return m_paths; }
  // The runtime launcher of the current release.
  const std::filesystem::path& executable() const { return m_executable; }

  // Writes (or deletes) the Claude launcher script and the property list.
  Result<void> write_macos_plist() const;

  // The environment of direct runtime runs, besides the application's own.
  std::map<std::string, std::string> environment() const;
  // Runs the launcher with `arguments` under `time_limit` (killed past it) and answers its
  // standard output.
  Result<std::string> run_kestrin(const std::vector<std::string>& arguments,
                                  tasks::Clock::Duration time_limit) const;
  AccountStatus account_status() const;
  bool account_connected() const;

  bool installation_points_to_runtime() const;
  bool bridge_proxy_is_current() const;
  ServicePlan plan() const;

  ServiceState status() const;
  Result<ServiceState> wait_for_action(ServiceAction action) const;
  Result<ServiceState> perform(ServiceAction action) const;
  Result<ServiceState> perform_with_progress(ServiceAction action,
                                             const ProgressCallback& progress) const;
  Result<ServiceState> repair_with_progress(const ProgressCallback& progress) const;
  Result<void> restore_existing_installation() const;

  // The last step of the remote-agent connection: brings the service to the current
  // installation unless the runtime step has just reinstalled it. Reports "正在启动后台服务…"
  // first and "连接完成，正在刷新状态…" last; an action's error ends it.
  Result<void> connect_service_step(bool service_reinstalled,
                                    const ProgressCallback& progress) const;

 private:
  std::filesystem::path access_key_path() const;

  AppPaths m_paths;
  std::filesystem::path m_executable;
  Links m_links;
  tasks::Clock* m_clock;
};

}  // namespace velmo

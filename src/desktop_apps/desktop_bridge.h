#pragma once

// The ChatGPT desktop bridge, which its messages call the "Codex Desktop" connection.
//
// ChatGPT runs as its Codex whatever executable `CODEX_CLI_PATH` names when it starts. The
// application ships a bridge in its resource folder (`DesktopBridge`: two executables and five
// scripts); once ChatGPT runs the bridge executable, the bridge runs the real Codex as its child
// and registers itself with a small JSON file in the registry folder (`instances` in the data
// folder's `desktop-bridge`), so that the runtime can reach the Codex that ChatGPT is running.
//
// This module reads that setup (resources, registry, the running ChatGPT, the proxy's answer)
// into a `DesktopBridgeStatus`, and changes it: `CODEX_CLI_PATH` in the user's launchd session
// for future launches, and a launch of ChatGPT with the bridge in its environment.
//
// Every tool runs through platform/tools' runner, and the bridge's proxy is made with
// `hidden_command`; every time limit and pause reads the clock the manager was built with. The
// operations block their thread and run on the task pool; the ones that change the user's launchd
// environment or start ChatGPT expect their caller to hold the operation lock, the status reads do
// not.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/tasks.h"

namespace velmo {

// In the documented order; `desktop_bridge::state_name` gives the name the page receives.
enum class DesktopBridgeState {
  Unavailable,
  ChatgptNotRunning,
  RestartRequired,
  Ready,
  Incompatible,
};

struct DesktopBridgeStatus {
  DesktopBridgeState state = DesktopBridgeState::Unavailable;
  // Shown in place of the state's default detail when present.
  std::optional<std::string> detail;
  // The running ChatGPT; present in every state but `Unavailable` and `ChatgptNotRunning`.
  std::optional<std::uint32_t> chatgpt_pid;

  friend bool operator==(const DesktopBridgeStatus&, const DesktopBridgeStatus&) = default;
};

namespace desktop_bridge {

inline constexpr std::string_view kResourceFolder = "DesktopBridge";
inline constexpr std::string_view kBridgeExecutable = "velmo-codex-bridge";
inline constexpr std::string_view kProxyExecutable = "velmo-codex-app-server-proxy";
// Checked in this order; the first two are the executables.
inline constexpr std::array<std::string_view, 7> kResources = {
    kBridgeExecutable,
    kProxyExecutable,
    "velmo-codex-bridge.mjs",
    "velmo-codex-app-server-proxy.mjs",
    "velmo-codex-bridge-bootstrap.mjs",
    "velmo-codex-turn-identity.mjs",
    "velmo-codex-history-edit.mjs",
};

inline constexpr std::uint32_t kProtocolVersion = 2;
inline constexpr std::string_view kCodexCliPath = "CODEX_CLI_PATH";
inline constexpr std::string_view kBridgeActiveVariable = "VELMO_CODEX_BRIDGE_ACTIVE";
// Every inherited variable with this prefix is cleared when this application starts ChatGPT.
inline constexpr std::string_view kBridgeVariablePrefix = "VELMO_CODEX_BRIDGE_";

inline constexpr std::chrono::seconds kProcessListTimeLimit{5};
inline constexpr std::chrono::seconds kProxyTimeLimit{5};
inline constexpr std::chrono::seconds kLaunchctlTimeLimit{10};
inline constexpr std::chrono::seconds kOpenTimeLimit{15};
inline constexpr std::chrono::seconds kLaunchWait{45};
inline constexpr std::chrono::milliseconds kPollInterval{250};
inline constexpr int kConfirmReads = 8;

// "unavailable", "chatgpt_not_running", "restart_required", "ready", "incompatible".
std::string_view state_name(DesktopBridgeState state);
// The detail shown for a status that carries none of its own.
std::string_view default_bridge_detail(DesktopBridgeState state);

// One registry file. The token is a secret: it is used only to tell a live bridge and is never
// shown.
struct Registry {
  std::uint32_t protocol_version = 0;
  std::uint32_t pid = 0;
  std::uint32_t child_pid = 0;
  std::uint32_t parent_pid = 0;
  std::string socket_path;
  std::string auth_token;
  std::optional<std::string> actual_binary;

  friend bool operator==(const Registry&, const Registry&) = default;
};

// Reads a registry file: exactly one JSON object (white space around it allowed), other keys
// ignored; a required key missing, any key of the record given twice, or a value of the wrong
// type (a process id that is negative, above 4294967295, a fraction or a string) is an error.
Result<Registry> parse_registry(std::string_view text);

// A child process for `program`: standard input from the null device, standard output and
// error captured.
process::Command hidden_command(const std::filesystem::path& program);

// ChatGPT.app in the applications folder, and the executable that identifies its process.
std::filesystem::path chatgpt_app();
std::filesystem::path chatgpt_executable();

// The pid of the first line of a `ps -xo pid=,command=` listing whose command is exactly
// `executable`; none when such a line's pid does not parse, or when an empty line or a line
// without white space comes first.
std::optional<std::uint32_t> find_chatgpt_pid(std::string_view listing,
                                              std::string_view executable);
// This user's running ChatGPT, from the list of this user's processes (5 s); none on any
// failure.
std::optional<std::uint32_t> chatgpt_pid(tasks::Clock& clock);

// What the bridge reads of this user's processes. The system's answers come from `ps`, whose
// every run lists the whole table: tests that poll on a fake clock put a table of their own in
// its place.
class Processes {
 public:
  virtual ~Processes() = default;
  // This user's running ChatGPT (`chatgpt_pid`).
  virtual std::optional<std::uint32_t> chatgpt(tasks::Clock& clock) = 0;
  // The command line of `pid` followed by its environment, as `ps eww -o command=` prints them;
  // empty on any failure.
  virtual std::string command_and_environment(std::uint32_t pid) = 0;
};
Processes& system_processes();

// Whether signal 0 reaches `pid` (what `/bin/kill -0 <pid>` tells); false without asking for 0
// and for ids above the kernel's signed range, which kill would take for process groups.
bool process_alive(std::uint32_t pid);

// The value of `name` in a process's command line followed by its environment, as
// `ps eww -o command=` prints them: after the first " <name>=", up to the first space that is
// followed by something like "OTHER=" (so a value with spaces is read whole), trimmed.
std::optional<std::string> process_environment_value(std::string_view text, std::string_view name);

// Paths compared component by component: repeated and trailing separators and "." components
// make no difference; ".." is compared as it stands.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether `path` is `folder` or lies below it, component by component.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// The proxy of the bundle whose executable (in its Contents/MacOS) is `executable`:
// Contents/Resources/DesktopBridge/velmo-codex-app-server-proxy. Component
// "无法定位 Codex Desktop 连接组件。" when the executable has no grandparent folder.
Result<std::filesystem::path> proxy_path_for_executable(const std::filesystem::path& executable);
// The same for the running executable (Io when its path cannot be read). Whether the file
// exists is not checked.
Result<std::filesystem::path> proxy_path_for_current_build();

// Sets (or, without a value, removes) a variable of the user's launchd session with
// `launchctl setenv`/`unsetenv`, within 10 s. Component "更新 Codex Desktop 连接超时。" past the
// limit (the tool is then killed), Io when it cannot be started, Component
// "无法更新当前用户的 Codex Desktop 连接。" for any other failure (its output is not shown).
Result<void> set_user_environment(std::string_view name, std::optional<std::string_view> value,
                                  tasks::Clock& clock = tasks::real_clock());

// The arguments of `/usr/bin/open` that start ChatGPT with `CODEX_CLI_PATH` naming `bridge`
// (as text, invalid UTF-8 replaced) and with every bridge variable cleared: the four the bridge
// sets and every name in `environment_names` with the bridge prefix, once each, in byte order.
std::vector<std::string> desktop_launch_arguments(const std::filesystem::path& bridge,
                                                  std::span<const std::string> environment_names);
// The names of this process's environment variables.
std::vector<std::string> environment_names();

}  // namespace desktop_bridge

// The bridge's setup for one operation: a plain value; its state lives in the resource folder,
// the registry files, the running processes and the user's launchd session. The clock and the
// process table must outlive it.
class DesktopBridgeManager {
 public:
  DesktopBridgeManager(AppPaths paths, std::filesystem::path resource_dir,
                       tasks::Clock& clock = tasks::real_clock(),
                       desktop_bridge::Processes& processes = desktop_bridge::system_processes());

  const AppPaths& paths() const { return m_paths; }
  const std::filesystem::path& resource_dir() const { return m_resource_dir; }
  // <resource folder>/DesktopBridge/velmo-codex-bridge, the value of `CODEX_CLI_PATH`.
  std::filesystem::path bridge_executable() const;
  std::filesystem::path proxy_executable() const;

  // Gives the two executables mode 0755; one that has it already is left as it is, whoever owns
  // it. A symbolic link counts when it leads to a regular file, whose mode is then the one read
  // and set. Component "Codex Desktop 连接组件不完整。" for the first one that is not a regular
  // file (the proxy is not looked at when the bridge is missing); Io when a mode cannot be read
  // or set.
  Result<void> prepare_resources() const;
  // Whether all seven resources are regular files (a link to one counts).
  bool resources_ready() const;

  // The bridge as it is now; never fails: every failure below it becomes one of the states.
  DesktopBridgeStatus status() const;
  // The registry files of bridges started by the ChatGPT `chatgpt_pid` whose bridge and Codex
  // both run, in the folder's listing order. Unreadable folders and files are skipped, and so
  // is whatever cannot be a registry: anything but a regular file, or one above 64 KiB.
  std::vector<desktop_bridge::Registry> live_registries(std::uint32_t chatgpt_pid) const;

  // Makes future launches of ChatGPT run the bridge: prepares the resources, requires all seven
  // (Component "Codex Desktop 连接组件不完整，请修复 Velmo Desktop。"), then sets
  // `CODEX_CLI_PATH` to the bridge executable. Running ChatGPT processes keep their setting.
  Result<void> enable_for_future_launches() const;
  // Removes `CODEX_CLI_PATH` from the user's launchd session.
  Result<void> disable_for_future_launches() const;
  // Whether `CODEX_CLI_PATH` names the bridge executable or lies in the data folder's
  // desktop-bridge/binaries; false on any failure.
  bool enabled_for_future_launches() const;

  // When ChatGPT already runs, its status, and nothing is started. Otherwise starts ChatGPT with
  // the bridge (`open`, 15 s: Component "打开 Codex Desktop 超时。", Io, Component
  // "无法打开 Codex Desktop。") and reads the status every 250 ms until it is ready or
  // incompatible, or 45 s have passed (then the last status, without an error). A triggered
  // `stop` ends the wait early with the last status.
  Result<DesktopBridgeStatus> open_chatgpt_and_wait(std::stop_token stop = {}) const;

  // What the command that opens ChatGPT with the bridge carries out: enables the bridge, opens
  // and waits; a ready status is then confirmed by up to 8 more reads, 250 ms apart. The answer
  // is the first of those reads that is ready, or else the status of the wait. A status that is
  // not ready means the caller shows a freshly read status instead.
  Result<DesktopBridgeStatus> open_with_bridge(std::stop_token stop = {}) const;

 private:
  // Whether the proxy's "bridge-status" answer names this registry's bridge and Codex.
  bool proxy_confirms(const desktop_bridge::Registry& registry) const;
  // The status of a ChatGPT without a live bridge, from its environment.
  DesktopBridgeStatus status_without_bridge(std::uint32_t chatgpt_pid) const;

  AppPaths m_paths;
  std::filesystem::path m_resource_dir;
  tasks::Clock* m_clock;
  desktop_bridge::Processes* m_processes;
};

}  // namespace velmo

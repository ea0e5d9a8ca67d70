// Driving launchd: the service's state, the five actions and repair, and the waits.

#include <unistd.h>

#include <utility>

#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"
#include "platform/tools.h"
#include "runtime/service.h"

namespace velmo {
namespace {

// Only a launchctl that cannot be started comes back as an error; a nonzero exit or a time-out
// still arrives as a completion, so callers check `success()` and `timed_out` themselves.
Result<process::Completion> run_launchctl(std::vector<std::string> arguments, tasks::Clock& clock) {
  return platform::tools::run(platform::tools::Tool::Launchctl, std::move(arguments), std::nullopt,
                              clock);
}

// The time-out is checked first, so a killed run reports the fixed time-out text and not whatever
// partial standard error it left. Otherwise standard error is decoded lossily and cut by `redact`
// to at most 8 lines.
AppError failed_step(const process::Completion& done) {
  if (done.timed_out) return AppError::service("Velmo 后台服务操作超时。");
  return AppError::service(service::redact(text::from_utf8_lossy(done.stderr_bytes)));
}

// Stop also accepts NotInstalled because `status()` reports NotInstalled whenever the property
// list file is missing. Uninstall accepts only NotInstalled, so its wait ends only once the file
// has been removed.
bool wanted(ServiceAction action, ServiceState state) {
  switch (action) {
    case ServiceAction::Install:
    case ServiceAction::Start:
    case ServiceAction::Restart:
      return state == ServiceState::Running;
    case ServiceAction::Stop:
      return state == ServiceState::Stopped || state == ServiceState::NotInstalled;
    case ServiceAction::Uninstall:
      return state == ServiceState::NotInstalled;
  }
  std::unreachable();
}

// Stop and Uninstall get the "did not stop" text. Install, Start and Restart get the "did not
// start, run diagnostics" text.
std::string_view timeout_text(ServiceAction action) {
  bool stopping = action == ServiceAction::Stop || action == ServiceAction::Uninstall;
  return stopping ? "后台服务未能在预期时间内停止。" : "后台服务未能在预期时间内启动，请运行诊断。";
}

std::string_view action_text(ServiceAction action) {
  switch (action) {
    case ServiceAction::Install:
      return "正在安装后台服务…";
    case ServiceAction::Start:
      return "正在启动后台服务…";
    case ServiceAction::Stop:
      return "正在停止后台服务…";
    case ServiceAction::Restart:
      return "正在重启后台服务…";
    case ServiceAction::Uninstall:
      return "正在卸载后台服务…";
  }
  std::unreachable();
}

std::string_view state_text(ServiceState state) {
  switch (state) {
    case ServiceState::NotInstalled:
      return "后台服务尚未安装。";
    case ServiceState::Stopped:
      return "后台服务已停止。";
    case ServiceState::Running:
      return "后台服务已启动。";
  }
  std::unreachable();
}

// A null callback is allowed: `perform` passes `nullptr`, and then nothing is reported.
void report(const ProgressCallback& progress, std::string_view message) {
  if (progress) progress(message);
}

// Loads the property list at `macos_plist_path()` into the user's gui domain. The file must
// already exist: Install and Restart write it first, and Start writes it only when it is missing.
Result<void> bootstrap(tasks::Clock& clock) {
  return service::launchctl_success(
      {"bootstrap", service::domain_target(), service::macos_plist_path().string()}, clock);
}

// Before any bootstrap: launchd refuses to load a service it holds as disabled, so enabling
// only after loading could never bring such a service back.
Result<void> enable(tasks::Clock& clock) {
  return service::launchctl_success({"enable", service::service_target()}, clock);
}

// `-k` kills a running instance before starting it again, so Restart really restarts, and Start of
// a loaded but idle service launches it.
Result<void> kickstart(tasks::Clock& clock) {
  return service::launchctl_success({"kickstart", "-k", service::service_target()}, clock);
}

}  // namespace

std::string_view service_state_name(ServiceState state) {
  switch (state) {
    case ServiceState::NotInstalled:
      return "not_installed";
    case ServiceState::Stopped:
      return "stopped";
    case ServiceState::Running:
      return "running";
  }
  std::unreachable();
}

// Matching goes through `name()`, so the five spellings live in one switch. The comparison is
// exact and case-sensitive: "Start" or " start" is rejected as Invalid.
Result<ServiceAction> ServiceAction::parse(std::string_view text) {
  for (Value value : {Install, Start, Stop, Restart, Uninstall}) {
    if (ServiceAction(value).name() == text) return ServiceAction(value);
  }
  return AppError::invalid("未知后台服务操作：" + std::string(text));
}

std::string_view ServiceAction::name() const {
  switch (m_value) {
    case Install:
      return "install";
    case Start:
      return "start";
    case Stop:
      return "stop";
    case Restart:
      return "restart";
    case Uninstall:
      return "uninstall";
  }
  std::unreachable();
}

namespace service {

// For real user id 501 this gives "gui/501/app.velmo.desktop.agent".
std::string service_target() {
  return domain_target() + "/" + std::string(kLabel);
}

std::string domain_target() {
  return "gui/" + std::to_string(::getuid());
}

// Hidden lines still count toward the 8. A trailing CR is stripped from each line. Empty lines are
// kept. For example, "ok\r\nBearer abc\n" gives "ok\n[敏感信息已隐藏]"; the final newline adds no empty
// line because the loop stops on empty remaining text.
std::string redact(std::string_view text) {
  std::string out;
  int kept = 0;
  while (!text.empty() && kept < 8) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    bool secret = line.find("Bearer ") != std::string_view::npos ||
                  line.find("experimental_bearer_token") != std::string_view::npos;
    if (kept > 0) out += "\n";
    out += secret ? std::string_view("[敏感信息已隐藏]") : line;
    ++kept;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Any "pid = " anywhere in the output counts as running. NotInstalled never comes from here;
// `status()` decides that from the file.
ServiceState state_from_print(std::string_view output) {
  bool running = output.find("state = running") != std::string_view::npos ||
                 output.find("pid = ") != std::string_view::npos;
  return running ? ServiceState::Running : ServiceState::Stopped;
}

// A property list that does not point to the runtime means Install whatever the state. The account
// callback runs only for a running service whose proxy is current, because `||` short-circuits.
// For example, (true, true, Running) gives Restart without querying the account.
std::optional<ServiceAction> service_step_action(bool points_to_runtime, bool proxy_stale,
                                                 ServiceState state,
                                                 const std::function<bool()>& account_connected) {
  if (!points_to_runtime) return ServiceAction::Install;
  switch (state) {
    case ServiceState::NotInstalled:
      return ServiceAction::Install;
    case ServiceState::Stopped:
      return ServiceAction::Start;
    case ServiceState::Running:
      if (proxy_stale || !account_connected()) return ServiceAction::Restart;
      return std::nullopt;
  }
  std::unreachable();
}

// A launchctl that cannot start or that times out reads as not loaded, the same as a nonzero exit.
bool macos_service_loaded(std::string_view target, tasks::Clock& clock) {
  auto done = run_launchctl({"print", std::string(target)}, clock);
  return done.has_value() && done->success();
}

Result<void> launchctl_success(const std::vector<std::string>& arguments, tasks::Clock& clock) {
  process::Completion done = VELMO_TRY(run_launchctl(arguments, clock));
  if (!done.success()) return failed_step(done);
  return ok();
}

Result<void> bootout_macos_service(std::string_view target, tasks::Clock& clock) {
  process::Completion done = VELMO_TRY(run_launchctl({"bootout", std::string(target)}, clock));
  // A bootout that never answered unloaded nothing anyone saw; asking print, which may be stuck
  // the same way and then reads as "not loaded", could pass a stop that never happened as done.
  if (done.timed_out) return failed_step(done);
  // A nonzero bootout exit is accepted when print then shows nothing loaded, as for a service that
  // was never loaded. It fails only while the service is still there.
  if (!done.success() && macos_service_loaded(target, clock)) return failed_step(done);
  // The first check comes before any sleep, so an already unloaded service returns at once.
  // Otherwise it polls about 100 times within the 10 s limit.
  const auto deadline = clock.now() + kBootoutLimit;
  for (;;) {
    if (!macos_service_loaded(target, clock)) return ok();
    if (clock.now() >= deadline) {
      return AppError::service("后台服务未能在预期时间内完成停止。");
    }
    tasks::sleep_for(clock, kBootoutPoll);
  }
}

}  // namespace service

ServiceController::ServiceController(AppPaths paths)
    : ServiceController(std::move(paths), default_links(), tasks::real_clock()) {}

// `m_executable` reads `m_paths`, which works only because `m_paths` is declared before it in the
// class. The moved-from `paths` argument must not be used here.
ServiceController::ServiceController(AppPaths paths, Links links, tasks::Clock& clock)
    : m_paths(std::move(paths)),
      m_executable(RuntimeManager(m_paths.runtime_dir).executable()),
      m_links(std::move(links)),
      m_clock(&clock) {}

// A missing property list means NotInstalled even if launchd still holds the service. A failing or
// timed-out print means Stopped.
ServiceState ServiceController::status() const {
  if (!fs::regular_file_at(service::macos_plist_path())) return ServiceState::NotInstalled;
  auto done = run_launchctl({"print", service::service_target()}, *m_clock);
  if (!done.has_value() || !done->success()) return ServiceState::Stopped;
  return service::state_from_print(text::from_utf8_lossy(done->stdout_bytes));
}

// The state is read before the deadline is checked, so a state already reached returns without
// sleeping, and one last reading happens after 45 s.
Result<ServiceState> ServiceController::wait_for_action(ServiceAction action) const {
  const auto deadline = m_clock->now() + service::kStateWaitLimit;
  for (;;) {
    ServiceState state = status();
    if (wanted(action, state)) return state;
    if (m_clock->now() >= deadline) return AppError::service(std::string(timeout_text(action)));
    tasks::sleep_for(*m_clock, service::kStateWaitPoll);
  }
}

Result<ServiceState> ServiceController::perform(ServiceAction action) const {
  return perform_with_progress(action, nullptr);
}

Result<ServiceState> ServiceController::perform_with_progress(
    ServiceAction action, const ProgressCallback& progress) const {
  bool starts = action == ServiceAction::Install || action == ServiceAction::Start ||
                action == ServiceAction::Restart;
  // Only the starting actions need the launcher file; Stop and Uninstall work without a runtime.
  if (starts && !fs::regular_file_at(m_executable)) {
    return AppError::component("请先安装 Velmo 远程服务组件。");
  }
  report(progress, action_text(action));

  const std::string target = service::service_target();
  const std::filesystem::path plist = service::macos_plist_path();
  switch (action) {
    case ServiceAction::Install:
    case ServiceAction::Restart:
      // Booting out first makes launchd load the rewritten property list, not keep the old one. An
      // unloaded service passes this step.
      VELMO_TRY(service::bootout_macos_service(target, *m_clock));
      VELMO_TRY(write_macos_plist());
      VELMO_TRY(enable(*m_clock));
      VELMO_TRY(bootstrap(*m_clock));
      VELMO_TRY(kickstart(*m_clock));
      break;
    case ServiceAction::Start:
      // An existing property list is left as it is. A loaded service skips bootstrap and goes
      // straight to kickstart.
      if (!fs::regular_file_at(plist)) VELMO_TRY(write_macos_plist());
      VELMO_TRY(enable(*m_clock));
      if (!service::macos_service_loaded(target, *m_clock)) VELMO_TRY(bootstrap(*m_clock));
      VELMO_TRY(kickstart(*m_clock));
      break;
    case ServiceAction::Stop:
      VELMO_TRY(service::bootout_macos_service(target, *m_clock));
      break;
    case ServiceAction::Uninstall:
      VELMO_TRY(service::bootout_macos_service(target, *m_clock));
      // Removing the file after bootout is what lets the wait see NotInstalled.
      if (fs::regular_file_at(plist)) VELMO_TRY(fs::system_file_ops().remove_file(plist));
      break;
  }

  bool stopping = action == ServiceAction::Stop || action == ServiceAction::Uninstall;
  report(progress, stopping ? "正在确认后台服务已停止…" : "正在等待后台服务上线…");
  ServiceState reached = VELMO_TRY(wait_for_action(action));
  report(progress, state_text(reached));
  return reached;
}

// Repair is a full Install: boot out, rewrite the property list, enable, load and start.
Result<ServiceState> ServiceController::repair_with_progress(
    const ProgressCallback& progress) const {
  return perform_with_progress(ServiceAction::Install, progress);
}

// Without a property list there is nothing to restore and it succeeds. The existing file is reused
// as it is, and the wait requires Running.
Result<void> ServiceController::restore_existing_installation() const {
  if (!fs::regular_file_at(service::macos_plist_path())) return ok();
  VELMO_TRY(enable(*m_clock));
  if (!service::macos_service_loaded(service::service_target(), *m_clock)) {
    VELMO_TRY(bootstrap(*m_clock));
  }
  VELMO_TRY(kickstart(*m_clock));
  if (auto reached = wait_for_action(ServiceAction::Start); !reached.has_value()) {
    return reached.error();
  }
  return ok();
}

Result<void> ServiceController::connect_service_step(bool service_reinstalled,
                                                     const ProgressCallback& progress) const {
  report(progress, "正在启动后台服务…");
  // After a reinstall by the runtime step, only the two progress messages are reported. When the
  // installation does not point to the runtime, Install is chosen without reading the service
  // state.
  if (!service_reinstalled) {
    std::optional<ServiceAction> action;
    if (!installation_points_to_runtime()) {
      action = ServiceAction::Install;
    } else {
      bool stale = !bridge_proxy_is_current();
      action = service::service_step_action(true, stale, status(),
                                            [this] { return account_connected(); });
    }
    if (action) {
      if (auto reached = perform(*action); !reached.has_value()) return reached.error();
    }
  }
  report(progress, "连接完成，正在刷新状态…");
  return ok();
}

}  // namespace velmo

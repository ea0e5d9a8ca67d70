/*
 * Runs the desktop application's setup once the shell's loop runs. `setup_app` creates and
 * publishes the application state, builds the tray, starts the background loops and handles deep
 * links. It then decides, from the update marker, the stored session and the skip variable,
 * whether to restore after an update and whether to connect. When there is something to do,
 * `start_startup_task` sets the start-up flag and spawns `startup_task`, which restores under the
 * operation lock, connects, clears the flag and tells the page.
 */
#include "desktop/startup.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "desktop/app_state.h"
#include "desktop/connection.h"
#include "desktop/context.h"
#include "desktop/deep_links.h"
#include "desktop/events.h"
#include "desktop/loops.h"
#include "desktop/managers.h"
#include "desktop/tray_menu.h"
#include "hub/auth.h"
#include "platform/shell/webview_shell.h"

namespace velmo::desktop {

// Restore is chosen whenever a marker exists. Connect needs no skip request, a stored session, and
// a marker that asks to resume the service if there is one. A marker with `resume_service` false
// gives restore without connect. `has_session` is not called when autostart is skipped.
StartupDecision decide_startup(bool skip_autostart, const std::function<bool()>& has_session,
                               const std::optional<RecoveryMarker>& marker) {
  StartupDecision decision;
  decision.restore = marker.has_value();
  decision.connect = !skip_autostart && has_session() && (!marker || marker->resume_service);
  return decision;
}

Result<void> restore_after_app_update(Context& ctx, const AppPaths& paths,
                                      const std::filesystem::path& resource_dir) {
  const std::optional<RecoveryMarker> marker = app_update::recovery_marker(paths.updater_dir);
  if (!marker) return ok();
  if (marker->resume_service) {
    // After installing the service, the marker is rewritten without the service request, keeping
    // the bridge request. A failure in the bridge step below then leaves a marker that does not
    // install the service again on the next start.
    if (auto installed = service_controller(ctx, paths).perform(ServiceAction::Install);
        !installed.has_value()) {
      return AppError::desktop_app("应用已更新，但后台服务恢复失败：" +
                                   installed.error().display());
    }
    VELMO_TRY(app_update::mark_for_recovery(paths, false, marker->restore_desktop_bridge,
                                            app_update::ExistingMarker::Replace, ctx.files()));
  }
  if (marker->restore_desktop_bridge) {
    if (auto enabled = bridge_manager(ctx, paths, resource_dir).enable_for_future_launches();
        !enabled.has_value()) {
      return AppError::desktop_app("应用已更新，但 Codex Desktop 连接恢复失败：" +
                                   enabled.error().display());
    }
  }
  // The marker goes only after every requested step has succeeded; any earlier failure returns
  // with it still in place.
  return app_update::clear_recovery(paths, ctx.files());
}

void startup_task(Context& ctx, StartupDecision decision) {
  platform::AppHandle& app = ctx.app();
  AppState& state = *ctx.state();
  if (decision.restore) {
    // The lock is held only for the restore. Its scope ends before connecting, which takes the
    // operation lock itself.
    std::scoped_lock lock(state.operation_lock);
    if (auto restored = restore_after_app_update(ctx, state.app_paths, state.resource_dir);
        !restored.has_value()) {
      emit<Event::HubAuthError>(app, restored.error().display());
    }
  }
  if (decision.connect) {
    auto connected = connect_remote_agent(ctx, state, auth_progress_sink(ctx));
    // The flag is cleared before the events below, so a status request made in response to them
    // sees the start-up as over.
    STARTUP_TASK_RUNNING.store(false, std::memory_order_release);
    if (!connected.has_value()) emit<Event::HubAuthError>(app, connected.error().display());
  } else {
    STARTUP_TASK_RUNNING.store(false, std::memory_order_release);
  }
  // Sent in both branches and after failures too, so the page refreshes whatever the outcome.
  emit<Event::HubAuthChanged>(app, nullptr);
}

void start_startup_task(Context& ctx, StartupDecision decision) {
  // The flag is set before spawning, so a status request made before the task starts already sees
  // start-up running.
  STARTUP_TASK_RUNNING.store(true, std::memory_order_release);
  ctx.spawn([&ctx, decision] { startup_task(ctx, decision); });
}

Result<void> setup_app(Context& ctx, platform::DesktopShell& shell) {
  std::filesystem::path resource_dir = VELMO_TRY(shell.resource_dir());
  auto created = AppState::create(ctx, std::move(resource_dir));
  if (!created.has_value()) return created.error();
  // The state is published before anything below reads it through `ctx.state()`.
  ctx.publish(std::move(*created));
  AppState& state = *ctx.state();

  VELMO_TRY(build_tray(ctx, state));
  ctx.spawn([&ctx](std::stop_token stop) { legacy_cleanup_loop(ctx, std::move(stop)); });

  shell.on_open_urls(
      [&ctx](const std::vector<std::string>& links) { handle_deep_links(ctx, links); });
  // The open handler is registered before the launch links are handled.
  if (auto links = shell.launch_urls(); !links.empty()) handle_deep_links(ctx, links);

  const std::optional<RecoveryMarker> marker =
      app_update::recovery_marker(state.app_paths.updater_dir);
  ctx.spawn([&ctx](std::stop_token stop) { desktop_config_sync_loop(ctx, std::move(stop)); });

  const StartupDecision decision = decide_startup(
      std::getenv(kSkipAutostartVariable) != nullptr,
      [] { return auth::load_session().has_value(); }, marker);
  if (decision.runs()) start_startup_task(ctx, decision);
  return ok();
}

}  // namespace velmo::desktop

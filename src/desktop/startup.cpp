#include "desktop/startup.h"

#include <cstdlib>
#include <utility>

#include "desktop/app_state.h"
#include "desktop/context.h"
#include "desktop/deep_links.h"
#include "desktop/loops.h"
#include "desktop/tray_menu.h"
#include "hub/auth.h"
#include "platform/shell/webview_shell.h"

namespace velmo::desktop {

StartupDecision decide_startup(bool skip_autostart, const std::function<bool()>& has_session,
                               const std::optional<RecoveryMarker>& marker) {
  StartupDecision decision;
  decision.restore = marker.has_value();
  decision.connect = !skip_autostart && has_session() && (!marker || marker->resume_service);
  return decision;
}

void start_startup_task(Context&, StartupDecision) {}

Result<void> setup_app(Context& ctx, platform::DesktopShell& shell) {
  std::filesystem::path resource_dir = VELMO_TRY(shell.resource_dir());
  auto created = AppState::create(ctx, std::move(resource_dir));
  if (!created.has_value()) return created.error();
  ctx.publish(std::move(*created));
  AppState& state = *ctx.state();

  VELMO_TRY(build_tray(ctx, state));
  ctx.spawn([&ctx](std::stop_token stop) { legacy_cleanup_loop(ctx, std::move(stop)); });

  shell.on_open_urls(
      [&ctx](const std::vector<std::string>& links) { handle_deep_links(ctx, links); });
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

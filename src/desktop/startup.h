#pragma once

// Setup of the running application, once its event loop is ready: the shared state, the tray,
// the background loops, the links the application was opened with and the start-up decision.

#include <filesystem>
#include <functional>
#include <optional>

#include "core/error.h"
#include "core/paths.h"
#include "runtime/app_update.h"

namespace velmo::platform {
class DesktopShell;
}

namespace velmo::desktop {

class Context;

// Only its presence matters: set, even empty, no automatic connection at start.
inline constexpr const char* kSkipAutostartVariable = "VELMO_DESKTOP_SKIP_AUTOSTART";

// What the start-up task is to do: restore after an update, connect the remote agent.
struct StartupDecision {
  bool restore = false;
  bool connect = false;

  bool runs() const { return restore || connect; }
  friend bool operator==(const StartupDecision&, const StartupDecision&) = default;
};

// Connects when autostart is not skipped, a session is stored and the marker is absent or asks
// to resume the service; restores when there is a marker. The session is looked up only when
// autostart is not skipped.
StartupDecision decide_startup(bool skip_autostart, const std::function<bool()>& has_session,
                               const std::optional<RecoveryMarker>& marker);

// Brings back what the update-recovery marker names: the background service (installed afresh)
// and then the ChatGPT bridge for future launches; deletes the marker once both are back. No
// marker: nothing happens. A failed service step leaves the marker as it was (DesktopApp
// "应用已更新，但后台服务恢复失败：" and the error); once the service is back the marker is
// rewritten without it, so a failed bridge step (DesktopApp
// "应用已更新，但 Codex Desktop 连接恢复失败：" and the error) is retried alone later. The
// caller holds the operation lock.
Result<void> restore_after_app_update(Context& ctx, const AppPaths& paths,
                                      const std::filesystem::path& resource_dir);

// The start-up task: the restore under the operation lock, then the automatic connection with
// its texts as "hub-auth-progress", each failure as one "hub-auth-error"; clears
// STARTUP_TASK_RUNNING once the work has ended and sends "hub-auth-changed" last, whatever
// happened.
void startup_task(Context& ctx, StartupDecision decision);

// Sets STARTUP_TASK_RUNNING, then starts the start-up task for `decision` (which runs).
void start_startup_task(Context& ctx, StartupDecision decision);

// Setup's steps, in order: the resource folder; the state, created and published; the tray in
// the saved language; the old-install clean-up loop; the subscription to links arriving later
// and the handling of those the application was opened with; the update marker; the
// configuration mirror loop; the start-up decision. The first failure ends setup with it.
Result<void> setup_app(Context& ctx, platform::DesktopShell& shell);

}  // namespace velmo::desktop

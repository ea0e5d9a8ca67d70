#pragma once

// Setup of the running application, once its event loop is ready: the shared state, the tray,
// the background loops, the links the application was opened with and the start-up decision.

#include <functional>
#include <optional>

#include "core/error.h"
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

// Starts the start-up task for `decision` (which runs) and sets STARTUP_TASK_RUNNING just
// before. The task's work is not built yet: until then nothing starts and the flag stays false.
void start_startup_task(Context& ctx, StartupDecision decision);

// Setup's steps, in order: the resource folder; the state, created and published; the tray in
// the saved language; the old-install clean-up loop; the subscription to links arriving later
// and the handling of those the application was opened with; the update marker; the
// configuration mirror loop; the start-up decision. The first failure ends setup with it.
Result<void> setup_app(Context& ctx, platform::DesktopShell& shell);

}  // namespace velmo::desktop

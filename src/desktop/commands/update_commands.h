#pragma once

// The two commands around installing an update of the application: what to bring back is
// recorded and the background service stopped before the package is installed, and brought back
// at once when installing it fails.

#include "core/error.h"

namespace velmo::desktop {

class AppState;
class Context;

// Writes the update marker (whether the service ran, whether CODEX_CLI_PATH names this
// application's bridge; a `true` of a marker already there stays true) and stops a running
// service. When the stop fails, the service is started again from its property list, the
// marker removed, and the answer is DesktopApp "后台服务未能安全停止，更新尚未安装：" followed by
// the stop's error. The caller holds the operation lock.
Result<void> prepare_app_update(Context& ctx, AppState& state);

// After an install that failed: brings back at once what the marker names, as the next start
// would, and removes the marker. No marker: nothing happens. The caller holds the operation lock.
Result<void> cancel_app_update(Context& ctx, AppState& state);

}  // namespace velmo::desktop

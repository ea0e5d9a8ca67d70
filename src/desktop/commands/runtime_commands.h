#pragma once

// The runtime installation command: installs, upgrades or repairs the runtime from the archives
// in the resource folder, keeping the background service consistent around it.

#include "core/error.h"
#include "desktop/overview.h"

namespace velmo::desktop {

class AppState;
class Context;

// A running service is stopped first ("service-progress" "正在停止后台服务以安全升级组件…"; a
// failed stop ends the command before anything is installed). The install's steps go out as
// "runtime-progress". After a successful install a service that ran is installed afresh
// ("正在恢复后台服务…"), after a failed one it is started again from its property list without a
// word and the install's error is the answer. A service that did not run is left as it was.
// Answers a fresh overview. The caller holds the operation lock.
Result<Overview> install_runtime(Context& ctx, AppState& state);

}  // namespace velmo::desktop

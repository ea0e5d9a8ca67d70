#pragma once

// The Codex Desktop bridge commands: make future launches of ChatGPT run the bridge, and open
// ChatGPT with it. Both answer a fresh overview.

#include "core/error.h"
#include "desktop/overview.h"

namespace velmo::desktop {

class AppState;
class Context;

// Sets CODEX_CLI_PATH to the bridge, then restarts the background service when it runs (a
// stopped or missing service is left alone). A failed restart is the answer; the setting stays.
// The caller holds the operation lock.
Result<Overview> enable_desktop_bridge(Context& ctx, AppState& state);

// Sets CODEX_CLI_PATH to the bridge and, unless ChatGPT already runs, opens it with the bridge
// and waits for the bridge to answer. A ready bridge is confirmed and reported as found; any
// other state is reported from a fresh overview. The caller holds the operation lock.
Result<Overview> open_chatgpt_with_bridge(Context& ctx, AppState& state);

}  // namespace velmo::desktop

#pragma once

// The page's questions about the coding agents' executables: the Codex version the runtime
// would use, and which Claude Code engine the phone would get. Probes never fail: an executable
// that is missing, silent or slow becomes a null field.

#include "core/error.h"
#include "desktop/events.h"

namespace velmo::desktop {

class AppState;
class Context;

Result<CodexVersions> codex_version(Context& ctx, AppState& state);
Result<ClaudeCodeInfo> claude_code_info(Context& ctx);

}  // namespace velmo::desktop

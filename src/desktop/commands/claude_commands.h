#pragma once

// The page's Claude configuration commands. Each answers the status read afresh from the files,
// so the page redraws the Claude screen from the answer; the two that change the files hold the
// operation lock (their rows hold it) until that status has been read.

#include <string>

#include "agents/claude_config.h"
#include "core/error.h"
#include "desktop/agent_records.h"
#include "hub/hub_records.h"

namespace velmo::desktop {

class AppState;
class Context;

Result<claude_config::ClaudeConfigStatus> claude_config_status(Context& ctx, AppState& state);
Result<claude_config::ClaudeConfigStatus> apply_claude_key(
    Context& ctx, AppState& state, ApiKey key, std::string api_base_url,
    claude_config::ClaudeCatalogScope catalog_scope);
Result<claude_config::ClaudeConfigStatus> switch_claude_to_official(Context& ctx, AppState& state);

}  // namespace velmo::desktop

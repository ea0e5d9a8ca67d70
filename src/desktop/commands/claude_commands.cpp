/*
 * Each command discovers a ClaudeConfigManager from the app paths and the context's clock and file
 * access, makes at most one change through it, and answers the status read afterwards, so a failed
 * discovery or change becomes the answer and no status is read.
 */
#include "desktop/commands/claude_commands.h"

#include "desktop/app_state.h"
#include "desktop/context.h"

namespace velmo::desktop {

namespace {

// A manager is discovered afresh for each call, so none outlives one command.
Result<ClaudeConfigManager> manager(Context& ctx, const AppState& state) {
  return ClaudeConfigManager::discover(state.app_paths, ctx.clock(), ctx.files());
}

}  // namespace

Result<claude_config::ClaudeConfigStatus> claude_config_status(Context& ctx, AppState& state) {
  const ClaudeConfigManager claude = VELMO_TRY(manager(ctx, state));
  return claude.status();
}

Result<claude_config::ClaudeConfigStatus> apply_claude_key(
    Context& ctx, AppState& state, ApiKey key, std::string api_base_url,
    claude_config::ClaudeCatalogScope catalog_scope) {
  ClaudeConfigManager claude = VELMO_TRY(manager(ctx, state));
  VELMO_TRY(claude.apply(key, api_base_url, catalog_scope));
  return claude.status();
}

Result<claude_config::ClaudeConfigStatus> switch_claude_to_official(Context& ctx, AppState& state) {
  ClaudeConfigManager claude = VELMO_TRY(manager(ctx, state));
  VELMO_TRY(claude.switch_to_official());
  return claude.status();
}

}  // namespace velmo::desktop

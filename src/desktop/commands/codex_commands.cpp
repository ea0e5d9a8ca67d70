/*
 * Translates the page's arguments into calls on codex_config and ClaudeConfigManager. Each command
 * turns a page-level choice into the configuration layer's enum, passes the app paths plus the
 * context's clock and file access where the layer takes them, and maps the layer's result back
 * into a page value.
 */
#include "desktop/commands/codex_commands.h"

#include "agents/claude_config.h"
#include "desktop/app_state.h"
#include "desktop/context.h"

namespace velmo::desktop {

Result<std::optional<KeyCatalogScope>> key_catalog_scope(Context& ctx, AppState& state,
                                                         ApplyKeyClient client) {
  // Codex always yields a scope: All maps to All, and any other Codex scope maps to Gpt.
  if (client == ApplyKeyClient::Codex) {
    const codex_config::CodexCatalogScope scope =
        VELMO_TRY(codex_config::key_catalog_scope(state.app_paths));
    return scope == codex_config::CodexCatalogScope::All ? KeyCatalogScope::All
                                                         : KeyCatalogScope::Gpt;
  }
  const ClaudeConfigManager claude =
      VELMO_TRY(ClaudeConfigManager::discover(state.app_paths, ctx.clock(), ctx.files()));
  const std::optional<claude_config::ClaudeCatalogScope> scope =
      VELMO_TRY(claude.active_catalog_scope());
  // Claude may have no agreed scope, and that passes through as an empty optional rather than an
  // error.
  if (!scope.has_value()) return std::optional<KeyCatalogScope>();
  return *scope == claude_config::ClaudeCatalogScope::All ? KeyCatalogScope::All
                                                          : KeyCatalogScope::Claude;
}

Result<void> apply_api_key(Context& ctx, AppState& state, ApiKey key, std::string api_base_url,
                           bool preserve_official_login,
                           codex_config::CodexCatalogScope catalog_scope) {
  // The page's boolean chooses between keeping and removing the official login.
  const auto login = preserve_official_login ? codex_config::OfficialLogin::Preserve
                                             : codex_config::OfficialLogin::Remove;
  return codex_config::apply_api_key(state.app_paths, key, api_base_url, login, catalog_scope,
                                     ctx.clock(), ctx.files());
}

Result<bool> switch_codex_to_official(Context& ctx, AppState& state) {
  const codex_config::OfficialLoginFile login =
      VELMO_TRY(codex_config::switch_codex_to_official(state.app_paths, ctx.clock(), ctx.files()));
  // Any login-file state other than Present answers false.
  return login == codex_config::OfficialLoginFile::Present;
}

}  // namespace velmo::desktop

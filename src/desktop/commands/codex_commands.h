#pragma once

// The page's Codex configuration commands and the catalogue question the key picker asks for
// either client. Codex lives in two homes kept in step: the user's `~/.codex` and the isolated
// home the background runtime reads. All three run under the operation lock (their rows hold
// it), so the configuration mirror never copies a half-applied pair of homes.

#include <optional>
#include <string>

#include "agents/codex_config.h"
#include "core/error.h"
#include "desktop/agent_records.h"
#include "hub/deep_link.h"
#include "hub/hub_records.h"

namespace velmo::desktop {

class AppState;
class Context;

// Codex: the scope of `~/.codex`, else of the isolated home, else "gpt". Claude: the scope
// Claude Desktop and Claude Code agree on ("claude" when neither names one), null when they
// differ.
Result<std::optional<KeyCatalogScope>> key_catalog_scope(Context& ctx, AppState& state,
                                                         ApplyKeyClient client);

// The isolated home first, then `~/.codex`; when the second apply fails, the isolated home is
// put back as it was and the second error answered.
Result<void> apply_api_key(Context& ctx, AppState& state, ApiKey key, std::string api_base_url,
                           bool preserve_official_login,
                           codex_config::CodexCatalogScope catalog_scope);

// Switches `~/.codex` back and mirrors it into the isolated home; true when `~/.codex` then
// holds the official login.
Result<bool> switch_codex_to_official(Context& ctx, AppState& state);

}  // namespace velmo::desktop

/*
 * Tells the page layer how to present the coding agents' enumerations and records. Each Names
 * specialisation gives an enumeration a page-visible name, the list of its values in kValues and a
 * text() that turns a value into its wire string. Each Fields specialisation gives a record a name
 * and a tuple pairing each page-side field name with the member that holds it. The string
 * spellings come from the agents' own name functions, except for KeyCatalogScope, whose strings
 * are written here.
 */
#pragma once

// The coding agents' configuration and key-test records and enumerations as the page sees them
// (platform/page_types.h explains field lists and name lists).

#include <array>
#include <string_view>
#include <tuple>

#include "agents/claude_config.h"
#include "agents/codex_config.h"
#include "agents/key_test.h"
#include "desktop/page_records.h"

namespace velmo::desktop {

// Which model catalogue a client's applied key uses: Codex answers "gpt" or "all", Claude
// "claude" or "all".
enum class KeyCatalogScope { Gpt, All, Claude };

}  // namespace velmo::desktop

namespace velmo::page {

// The Codex scope lists All before Gpt. Its strings come from codex_config::catalog_scope_name, so
// changing a spelling there changes what the page receives.
template <>
struct Names<codex_config::CodexCatalogScope> {
  static constexpr std::string_view kName = "CodexCatalogScope";
  static constexpr std::array kValues{codex_config::CodexCatalogScope::All,
                                      codex_config::CodexCatalogScope::Gpt};
  static std::string_view text(codex_config::CodexCatalogScope scope) {
    return codex_config::catalog_scope_name(scope);
  }
};

// The Claude scope lists Claude before All, and its text likewise comes from the agent module's
// own catalog_scope_name.
template <>
struct Names<claude_config::ClaudeCatalogScope> {
  static constexpr std::string_view kName = "ClaudeCatalogScope";
  static constexpr std::array kValues{claude_config::ClaudeCatalogScope::Claude,
                                      claude_config::ClaudeCatalogScope::All};
  static std::string_view text(claude_config::ClaudeCatalogScope scope) {
    return claude_config::catalog_scope_name(scope);
  }
};

// This scope is the only one here whose strings are spelled in place. "gpt", "all" and "claude"
// must stay equal to the answers the two clients' applied keys report, or a value will not match
// on the page.
template <>
struct Names<desktop::KeyCatalogScope> {
  static constexpr std::string_view kName = "KeyCatalogScope";
  static constexpr std::array kValues{desktop::KeyCatalogScope::Gpt, desktop::KeyCatalogScope::All,
                                      desktop::KeyCatalogScope::Claude};
  static std::string_view text(desktop::KeyCatalogScope scope) {
    switch (scope) {
      case desktop::KeyCatalogScope::Gpt:
        return "gpt";
      case desktop::KeyCatalogScope::All:
        return "all";
      case desktop::KeyCatalogScope::Claude:
        return "claude";
    }
    // Reached only for a value outside the three enumerators, such as an integer cast to the enum.
    // It then yields an empty view rather than running off the end of the function.
    return {};
  }
};

// Lists Codex before Claude and takes its text from key_test::target_name.
template <>
struct Names<KeyTestTarget> {
  static constexpr std::string_view kName = "KeyTestTarget";
  static constexpr std::array kValues{KeyTestTarget::Codex, KeyTestTarget::Claude};
  static std::string_view text(KeyTestTarget target) { return key_test::target_name(target); }
};

// The page sees the report of a key test as exactly two fields, "ok" and "detail".
template <>
struct Fields<KeyTestReport> {
  static constexpr std::string_view kName = "KeyTestReport";
  static constexpr std::tuple kFields{
      field("ok", &KeyTestReport::ok),
      field("detail", &KeyTestReport::detail),
  };
};

template <>
struct Fields<claude_config::AppliedClaudeConfig> {
  static constexpr std::string_view kName = "AppliedClaudeConfig";
  // Page names are camelCase while members are snake_case. For example, key_id appears on the page
  // as "keyId" and applied_at as "appliedAt".
  static constexpr std::tuple kFields{
      field("keyId", &claude_config::AppliedClaudeConfig::key_id),
      field("keyName", &claude_config::AppliedClaudeConfig::key_name),
      field("baseUrl", &claude_config::AppliedClaudeConfig::base_url),
      field("appliedAt", &claude_config::AppliedClaudeConfig::applied_at),
  };
};

template <>
struct Fields<claude_config::ClaudeEndpoint> {
  static constexpr std::string_view kName = "ClaudeEndpoint";
  static constexpr std::tuple kFields{
      field("official", &claude_config::ClaudeEndpoint::official),
      field("name", &claude_config::ClaudeEndpoint::name),
      field("baseUrl", &claude_config::ClaudeEndpoint::base_url),
      field("isVelmo", &claude_config::ClaudeEndpoint::is_velmo),
  };
};

// The status nests other values under "current", "desktop" and "code", and the page reads
// "hasBackup" for has_backup.
template <>
struct Fields<claude_config::ClaudeConfigStatus> {
  static constexpr std::string_view kName = "ClaudeConfigStatus";
  static constexpr std::tuple kFields{
      field("current", &claude_config::ClaudeConfigStatus::current),
      field("desktop", &claude_config::ClaudeConfigStatus::desktop),
      field("code", &claude_config::ClaudeConfigStatus::code),
      field("hasBackup", &claude_config::ClaudeConfigStatus::has_backup),
  };
};

}  // namespace velmo::page

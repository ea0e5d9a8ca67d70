#pragma once

// What the parts of the Codex configuration share and nothing else includes: the parsed
// configuration, the texts of the two line walks, the home's files as an operation read them,
// and the form of the backups' manifest. The parts are the records (codex_config_records.cpp),
// the line editor (codex_config_lines.cpp), the backups (codex_config_backups.cpp) and the
// manager with the commands (codex_config.cpp).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "agents/codex_config.h"
#include "agents/config_backups.h"
#include "core/error.h"
#include "core/text.h"

namespace velmo {
namespace codex_config {

inline constexpr std::string_view kMetadataFile = "metadata.json";

// Where each file of the home stands among the files the backups hold.
inline constexpr std::size_t kConfigIndex = 0;
inline constexpr std::size_t kAuthIndex = 1;
inline constexpr std::size_t kRecordIndex = 2;

// A config.toml text and what parsing it once gave.
struct ParsedConfig {
  std::string text;                  // UTF-8 text; empty when unreadable or not UTF-8
  std::optional<toml::table> table;  // none when the text does not parse
  std::optional<AppError> error;     // the parser's error then
};

// Blank text is an empty configuration, as for `validate_config_toml`.
ParsedConfig parse_config(std::string text);
// The parse error as the merge error, or nothing.
Result<void> check_config(const ParsedConfig& config);
bool selects_application_provider(const ParsedConfig& config);
// False when `text` cannot select the application's provider, told without parsing it: it holds
// no backslash, so each string in it is written as it reads, and nowhere the value of the actor
// header that such a selection needs. True tells nothing: the text must be parsed to know.
bool may_select_application_provider(std::string_view text);
// What switching back reads when there is no baseline: the empty text.
const ParsedConfig& no_baseline();

// The provider id apply writes under (the configuration is valid).
std::string choose_provider_id(const ParsedConfig& config);

struct ProviderBlock {
  std::string_view id;
  std::string_view name;
  std::string_view base_url;
  CodexCatalogScope scope;
  std::string_view bearer_token;
};

// The text apply writes, from the parsed configuration of the home.
Result<std::string> applied_config_text(const ParsedConfig& config, const ProviderBlock& block);
// The text switching back writes; `baseline_config` is the empty text without a baseline.
Result<std::string> switched_config_text(const ParsedConfig& config, const std::string& provider_id,
                                         const ParsedConfig& baseline_config);

std::string_view catalog_suffix(CodexCatalogScope scope);

// The manifest of a Codex backup: one flag per file of the home.
const config_backups::ManifestFormat& manifest_format();

}  // namespace codex_config

struct CodexConfigManager::HomeFiles {
  struct File {
    bool present = false;              // its metadata could be read
    std::optional<std::string> bytes;  // what reading it gave
    std::optional<AppError> error;     // or why reading it failed
  };
  File config;
  File auth;
  File record;

  // The configuration as UTF-8 text; empty when it could not be read or is not UTF-8.
  std::string config_text() const {
    if (!config.bytes || !text::is_valid_utf8(*config.bytes)) return {};
    return *config.bytes;
  }
};

struct CodexConfigManager::Baseline {
  std::filesystem::path folder;
  // Its config.toml (the empty text when it cannot be read), parsed when finding the baseline
  // took a parse, else still the text: only switching back needs what the text says.
  std::variant<std::string, codex_config::ParsedConfig> config;

  codex_config::ParsedConfig parsed_config() && {
    if (auto* text = std::get_if<std::string>(&config)) {
      return codex_config::parse_config(std::move(*text));
    }
    return std::get<codex_config::ParsedConfig>(std::move(config));
  }
};

}  // namespace velmo

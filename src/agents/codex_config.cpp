#include "agents/codex_config.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "core/json.h"
#include "core/text.h"
#include "hub/hub.h"

namespace velmo {
namespace codex_config {
namespace {

constexpr std::string_view kManifestFile = "manifest.json";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kMetadataFile = "metadata.json";

constexpr std::string_view kDiscoveryKey = "api_key_model_discovery";
constexpr std::string_view kFeatures = "features";
constexpr std::string_view kWireApi = "responses";
constexpr std::string_view kActorHeader = "x-openai-actor-authorization";
constexpr std::string_view kActorValue = "local-image-extension";
constexpr std::array<std::string_view, 3> kBuiltInProviders = {"openai", "ollama", "lmstudio"};

constexpr std::string_view kMergePrefix = "现有 Codex config.toml 无法安全合并：";
constexpr std::string_view kInlineProviders =
    "现有 Codex 配置使用了内联 model_providers，无法安全合并 Velmo 配置。";
constexpr std::string_view kBadIdentity = "Velmo Codex Provider 标识无效。";
constexpr std::string_view kFeaturesNotTable = "Codex 的 features 配置必须是表。";
constexpr std::string_view kEmptyKey = "所选 Velmo API Key 为空。";
constexpr std::string_view kUnsafeHome = "Codex 配置目录不安全：";
constexpr std::string_view kNoBackup = "没有可恢复的上一份 Codex 配置。";
constexpr std::string_view kNotUsingVelmo = "Codex 当前没有使用 Velmo。";
constexpr std::string_view kUnreadableConfig = "无法读取 Codex 配置。";
constexpr std::string_view kUnknownCatalog = "无法识别当前 Codex 模型目录。";
constexpr std::string_view kUnsafeSync = "Codex 配置同步目录不安全。";
constexpr std::string_view kSyncAfterSwitch =
    "Codex Desktop 已切回官方，但手机远程的配置同步失败：";

// The root keys apply adds when the configuration has no root assignment of them, in order.
struct CodexDefault {
  std::string_view key;
  std::string_view string_value;  // unused for the boolean
  bool is_boolean;
};
constexpr std::array<CodexDefault, 5> kDefaults = {{
    {"model", "gpt-5.6-sol", false},
    {"review_model", "gpt-5.6-sol", false},
    {"model_reasoning_effort", "low", false},
    {"disable_response_storage", {}, true},
    {"network_access", "enabled", false},
}};

std::string written_value(const CodexDefault& entry) {
  return entry.is_boolean ? std::string("true") : toml_string(entry.string_value);
}

// Same TOML type and value as the default.
bool holds_default(const toml::table& config, const CodexDefault& entry) {
  const toml::node* node = config.get(entry.key);
  if (node == nullptr) return false;
  if (entry.is_boolean) return node->is_boolean() && node->as_boolean()->get();
  return node->is_string() && node->as_string()->get() == entry.string_value;
}

AppError merge_error(const AppError& parser_error) {
  return AppError::invalid(std::string(kMergePrefix) + parser_error.detail());
}

// Whether something can be found at `path` (its metadata can be read, links followed).
bool metadata_readable(const std::filesystem::path& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Whether any entry of that name is there, a dangling link included.
bool entry_present(const std::filesystem::path& path) {
  struct ::stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos;
       at = text.find(from, start)) {
    out.append(text.substr(start, at - start)).append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

std::string_view line_ending_of(std::string_view text) {
  return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

// Lines split at each line feed; a final line feed does not start an empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, feed - start));
    start = feed + 1;
  }
  return lines;
}

bool is_blank(std::string_view line) {
  return text::trim(line).empty();
}

enum class HeaderKind { None, Table, ArrayOfTables };

// A `[table]` or `[[array]]` header line (trimmed), as the line walks recognise them.
HeaderKind header_kind(std::string_view trimmed) {
  if (trimmed.starts_with("[[")) {
    return trimmed.size() >= 4 && trimmed.ends_with("]]") ? HeaderKind::ArrayOfTables
                                                          : HeaderKind::None;
  }
  return trimmed.starts_with('[') && trimmed.ends_with(']') ? HeaderKind::Table : HeaderKind::None;
}

std::string_view header_name(std::string_view trimmed, HeaderKind kind) {
  const std::size_t brackets = kind == HeaderKind::ArrayOfTables ? 2 : 1;
  return text::trim(trimmed.substr(brackets, trimmed.size() - 2 * brackets));
}

// The provider's table or one of its sub-tables.
bool names_provider_table(std::string_view name, std::string_view provider_id) {
  const std::string table = "model_providers." + std::string(provider_id);
  return name == table || name.starts_with(table + ".");
}

// The key of a root `key = value` line: the text before the first "=", trimmed, then without
// the quotes around it.
std::string_view assignment_key(std::string_view trimmed) {
  std::string_view key = text::trim(trimmed.substr(0, trimmed.find('=')));
  while (!key.empty() && (key.front() == '"' || key.front() == '\''))
    key.remove_prefix(1);
  while (!key.empty() && (key.back() == '"' || key.back() == '\''))
    key.remove_suffix(1);
  return key;
}

bool is_root_assignment(bool in_root, std::string_view trimmed) {
  return in_root && !trimmed.empty() && !trimmed.starts_with('#') &&
         trimmed.find('=') != std::string_view::npos;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines)
    out.append(line).append("\n");
  return out;
}

void trim_blank_end(std::vector<std::string>& lines) {
  while (!lines.empty() && is_blank(lines.back()))
    lines.pop_back();
}

bool is_built_in_provider(std::string_view id) {
  return std::find(kBuiltInProviders.begin(), kBuiltInProviders.end(), id) !=
         kBuiltInProviders.end();
}

std::string_view catalog_suffix(CodexCatalogScope scope) {
  return scope == CodexCatalogScope::Gpt ? "/models?catalog=gpt" : "/models";
}

}  // namespace

// A config.toml text and what parsing it once gave.
struct ParsedConfig {
  std::string text;                  // UTF-8 text; empty when unreadable or not UTF-8
  std::optional<toml::table> table;  // none when the text does not parse
  std::optional<AppError> error;     // the parser's error then
};

namespace {

// Blank text is an empty configuration, as for `validate_config_toml`.
ParsedConfig parse_config(std::string text) {
  ParsedConfig config;
  config.text = std::move(text);
  if (text::trim(config.text).empty()) {
    config.table.emplace();
    return config;
  }
  auto table = codex_toml::parse(config.text);
  if (table.has_value()) {
    config.table = std::move(table).value();
  } else {
    config.error = table.error();
  }
  return config;
}

Result<void> check_config(const ParsedConfig& config) {
  if (config.error) return merge_error(*config.error);
  return ok();
}

bool selects_application_provider(const ParsedConfig& config) {
  return config.table && active_velmo_provider(*config.table).has_value();
}

// A config.toml text as both line walks read it: without a byte-order mark, with "\n" line
// ends, split into lines, and each line marked when it continues a multi-line string or array
// (such a line is text, never a header or an assignment). A statement is a line that does not
// continue anything together with the lines that continue it.
class ConfigLines {
 public:
  explicit ConfigLines(const ParsedConfig& config) {
    std::string_view text = config.text;
    m_bom = text.starts_with(kByteOrderMark);
    if (m_bom) text.remove_prefix(kByteOrderMark.size());
    m_text = replace_all(text, "\r\n", "\n");
    m_lines = split_lines(m_text);
    if (config.table) {
      m_continuation = codex_toml::continuation_lines(*config.table, m_lines.size());
      m_table_starts = codex_toml::table_start_lines(*config.table, m_lines.size());
    } else {
      m_continuation.assign(m_lines.size(), false);
      m_table_starts.assign(m_lines.size(), false);
    }
  }
  ConfigLines(const ConfigLines&) = delete;
  ConfigLines& operator=(const ConfigLines&) = delete;

  bool bom() const { return m_bom; }
  std::size_t size() const { return m_lines.size(); }
  std::string_view line(std::size_t i) const { return m_lines[i]; }
  // The first line after the statement that begins at line `i`.
  std::size_t statement_end(std::size_t i) const {
    std::size_t end = i + 1;
    while (end < m_lines.size() && m_continuation[end])
      ++end;
    return end;
  }
  // Whether line `i` is a header, however it is written (one with a comment after it is not a
  // header to the line walks' text tests).
  bool is_header(std::size_t i) const {
    return m_table_starts[i] && text::trim(m_lines[i]).starts_with('[');
  }
  void append_statement(std::size_t begin, std::size_t end, std::vector<std::string>& out) const {
    for (std::size_t i = begin; i < end; ++i)
      out.emplace_back(m_lines[i]);
  }

 private:
  bool m_bom = false;
  std::string m_text;
  std::vector<std::string_view> m_lines;  // into m_text
  std::vector<bool> m_continuation;
  std::vector<bool> m_table_starts;
};

// The provider id apply writes under (the configuration is valid).
std::string choose_provider_id(const ParsedConfig& config) {
  if (text::trim(config.text).empty() || !config.table) return std::string(kProviderId);
  std::optional<std::string> selected =
      (*config.table)["model_provider"].value_exact<std::string>();
  if (!selected || *selected == kProviderId || is_built_in_provider(*selected)) {
    return std::string(kProviderId);
  }
  if (!validate_provider_identity(*selected, kProviderName).has_value()) {
    return std::string(kProviderId);
  }
  return *selected;
}

struct ProviderBlock {
  std::string_view id;
  std::string_view name;
  std::string_view base_url;
  CodexCatalogScope scope;
  std::string_view bearer_token;
};

void append_provider_block(std::vector<std::string>& lines, const ProviderBlock& block) {
  lines.push_back("[model_providers." + std::string(block.id) + "]");
  lines.push_back("name = " + toml_string(block.name));
  lines.push_back("base_url = " + toml_string(block.base_url));
  lines.push_back("model_catalog_url = " + toml_string(std::string(block.base_url) +
                                                       std::string(catalog_suffix(block.scope))));
  lines.push_back("wire_api = " + toml_string(kWireApi));
  lines.push_back("experimental_bearer_token = " + toml_string(block.bearer_token));
  lines.push_back("requires_openai_auth = false");
  lines.push_back("http_headers = { " + toml_string(kActorHeader) + " = " +
                  toml_string(kActorValue) + " }");
}

// The line edit of apply: the old table of the provider goes, the root `model_provider`
// selects it, missing defaults go on top, and the block goes at the end. Answers the text with
// "\n" line ends and without a byte-order mark.
Result<std::string> edit_lines_for_apply(const ConfigLines& lines, const ProviderBlock& block) {
  bool in_root = true;
  bool skipping = false;
  bool provider_replaced = false;
  std::vector<std::string> kept;
  std::set<std::string, std::less<>> root_keys;
  for (std::size_t i = 0, end = 0; i < lines.size(); i = end) {
    end = lines.statement_end(i);
    const std::string_view line = lines.line(i);
    const std::string_view trimmed = text::trim(line);
    if (in_root && trimmed.starts_with("model_providers") &&
        trimmed.find('=') != std::string_view::npos) {
      return AppError::invalid(std::string(kInlineProviders));
    }
    // Any header ends a dropped table; an array-of-tables header keeps the user's sections that
    // follow it, but, unlike a table header, does not end the root section.
    if (const HeaderKind header = header_kind(trimmed); header != HeaderKind::None) {
      skipping = names_provider_table(header_name(trimmed, header), block.id);
      if (!skipping) lines.append_statement(i, end, kept);
      if (header == HeaderKind::Table) in_root = false;
    } else if (skipping && lines.is_header(i)) {
      // A header the text tests do not take for one (a comment follows it) still ends the
      // dropped table: what follows is the user's.
      skipping = false;
      lines.append_statement(i, end, kept);
    } else if (trimmed.empty()) {
      if (!skipping) lines.append_statement(i, end, kept);
    } else if (skipping) {
      continue;
    } else if (is_root_assignment(in_root, trimmed)) {
      std::string key(assignment_key(trimmed));
      if (key == "model_provider") {
        // A multi-line value goes with the line that began it.
        kept.push_back(replace_assignment(line, toml_string(block.id)));
        provider_replaced = true;
      } else {
        lines.append_statement(i, end, kept);
      }
      root_keys.insert(std::move(key));
    } else {
      lines.append_statement(i, end, kept);
    }
  }

  std::vector<std::string> out;
  if (!provider_replaced) out.push_back("model_provider = " + toml_string(block.id));
  for (const CodexDefault& entry : kDefaults) {
    append_missing_top_level(out, root_keys, entry.key, written_value(entry));
  }
  if (!out.empty() && !kept.empty()) out.emplace_back();
  out.insert(out.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  trim_blank_end(out);
  if (!out.empty()) out.emplace_back();
  append_provider_block(out, block);
  return join_lines(out);
}

// The sections of a provider's table and its sub-tables as a configuration holds them: each
// header line with everything up to the next header, in the order they stand.
std::vector<std::string> provider_sections(const ConfigLines& lines, std::string_view provider_id) {
  std::vector<std::string> sections;
  bool taking = false;
  for (std::size_t i = 0, end = 0; i < lines.size(); i = end) {
    end = lines.statement_end(i);
    const std::string_view trimmed = text::trim(lines.line(i));
    if (const HeaderKind header = header_kind(trimmed); header != HeaderKind::None) {
      taking = names_provider_table(header_name(trimmed, header), provider_id);
    } else if (lines.is_header(i)) {
      taking = false;
    }
    if (taking) lines.append_statement(i, end, sections);
  }
  trim_blank_end(sections);
  return sections;
}

// Validates `text` unless a parse already checked it: when `parsed` is the same text but for a
// leading byte-order mark and the line feeds at its end, which no parser reads as content.
Result<void> validate_unless_parsed(std::string_view text, const std::string* parsed) {
  const auto core = [](std::string_view t) {
    if (t.starts_with(kByteOrderMark)) t.remove_prefix(kByteOrderMark.size());
    while (t.ends_with('\n'))
      t.remove_suffix(1);
    return t;
  };
  if (parsed != nullptr && core(*parsed) == core(text)) return ok();
  return validate_config_toml(text);
}

// The components of a path without empty and "." ones, so "/a//b/" and "/a/b" are the same.
std::vector<std::string> path_components(const std::filesystem::path& path) {
  std::vector<std::string> components;
  for (const std::filesystem::path& element : path) {
    std::string part = element.string();
    if (part.empty() || part == ".") continue;
    components.push_back(std::move(part));
  }
  return components;
}

bool has_parent(const std::filesystem::path& path) {
  return !path_components(path.relative_path()).empty();
}

Result<bool> read_bool_field(const json::ObjectReader& reader, std::string_view key) {
  return reader.required<bool>(json::Key(key));
}

Result<time::TimePoint> read_time_field(const json::ObjectReader& reader, std::string_view key) {
  std::string text = VELMO_TRY(reader.required<std::string>(json::Key(key)));
  auto when = time::parse_rfc3339(text);
  if (!when.has_value()) {
    return AppError::json("invalid value: string \"" + text + "\", expected an RFC 3339 time");
  }
  return *when;
}

}  // namespace

std::string_view catalog_scope_name(CodexCatalogScope scope) {
  return scope == CodexCatalogScope::Gpt ? "gpt" : "all";
}

std::optional<CodexCatalogScope> catalog_scope_from_name(std::string_view name) {
  if (name == "all") return CodexCatalogScope::All;
  if (name == "gpt") return CodexCatalogScope::Gpt;
  return std::nullopt;
}

Result<std::string> write_applied_config(const AppliedConfig& record) {
  json::ordered_json value = json::ordered_json::object();
  value["keyId"] = record.key_id;
  value["keyName"] = record.key_name;
  value["baseUrl"] = record.base_url;
  value["preserveOfficialLogin"] = record.preserve_official_login;
  value["appliedAt"] = time::format_rfc3339(record.applied_at);
  return json::write_pretty(value, json::FinalNewline::No);
}

Result<AppliedConfig> read_applied_config(std::string_view text) {
  json::Document document = VELMO_TRY(json::parse(text));
  json::ObjectReader reader = VELMO_TRY(json::ObjectReader::open(document, "struct AppliedConfig"));
  AppliedConfig record;
  record.key_id = VELMO_TRY(reader.required<std::int64_t>("keyId"));
  record.key_name = VELMO_TRY(reader.required<std::string>("keyName"));
  record.base_url = VELMO_TRY(reader.required<std::string>("baseUrl"));
  record.preserve_official_login = VELMO_TRY(read_bool_field(reader, "preserveOfficialLogin"));
  record.applied_at = VELMO_TRY(read_time_field(reader, "appliedAt"));
  return record;
}

Result<std::string> write_manifest(const BackupManifest& manifest) {
  json::ordered_json value = json::ordered_json::object();
  value["configPresent"] = manifest.config_present;
  value["authPresent"] = manifest.auth_present;
  value["metadataPresent"] = manifest.metadata_present;
  value["createdAt"] = time::format_rfc3339(manifest.created_at);
  return json::write_pretty(value, json::FinalNewline::No);
}

Result<BackupManifest> read_manifest(std::string_view text) {
  json::Document document = VELMO_TRY(json::parse(text));
  json::ObjectReader reader =
      VELMO_TRY(json::ObjectReader::open(document, "struct BackupManifest"));
  BackupManifest manifest;
  manifest.config_present = VELMO_TRY(read_bool_field(reader, "configPresent"));
  manifest.auth_present = VELMO_TRY(read_bool_field(reader, "authPresent"));
  manifest.metadata_present = VELMO_TRY(read_bool_field(reader, "metadataPresent"));
  manifest.created_at = VELMO_TRY(read_time_field(reader, "createdAt"));
  return manifest;
}

std::optional<ActiveProvider> active_velmo_provider(const toml::table& config) {
  std::optional<std::string> id = config["model_provider"].value_exact<std::string>();
  if (!id) return std::nullopt;
  const toml::table* providers = config["model_providers"].as_table();
  if (providers == nullptr || !providers->contains(*id)) return std::nullopt;
  const toml::table* provider = (*providers)[*id].as_table();
  if (provider == nullptr) return std::nullopt;

  std::optional<std::string> base_url = (*provider)["base_url"].value_exact<std::string>();
  if (!base_url || !text::trim_start(*base_url).starts_with("https://")) return std::nullopt;
  const toml::node* wire_api = provider->get("wire_api");
  if (wire_api == nullptr || !wire_api->is_string() || wire_api->as_string()->get() != kWireApi) {
    return std::nullopt;
  }
  const toml::node* token = provider->get("experimental_bearer_token");
  if (token == nullptr || !token->is_string() || text::trim(token->as_string()->get()).empty()) {
    return std::nullopt;
  }
  const toml::node* requires_auth = provider->get("requires_openai_auth");
  if (requires_auth == nullptr || !requires_auth->is_boolean() ||
      requires_auth->as_boolean()->get()) {
    return std::nullopt;
  }
  const toml::node* header = (*provider)["http_headers"][kActorHeader].node();
  if (header == nullptr || !header->is_string() || header->as_string()->get() != kActorValue) {
    return std::nullopt;
  }
  return ActiveProvider{*id, provider};
}

Result<void> validate_config_toml(std::string_view text) {
  if (text::trim(text).empty()) return ok();
  auto parsed = codex_toml::parse(text);
  if (!parsed.has_value()) return merge_error(parsed.error());
  return ok();
}

Result<void> validate_provider_identity(std::string_view id, std::string_view name) {
  const bool id_ok = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  if (!id_ok || text::trim(name).empty()) return AppError::invalid(std::string(kBadIdentity));
  return ok();
}

std::string toml_string(std::string_view text) {
  std::string escaped = replace_all(text, "\\", "\\\\");
  escaped = replace_all(escaped, "\"", "\\\"");
  escaped = replace_all(escaped, "\n", "\\n");
  escaped = replace_all(escaped, "\r", "\\r");
  escaped = replace_all(escaped, "\t", "\\t");
  return "\"" + escaped + "\"";
}

std::string replace_assignment(std::string_view line, std::string_view value) {
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::string(line);
  std::string_view rest = line.substr(equals + 1);

  enum class Quote { None, Double, Single };
  Quote quote = Quote::None;
  bool escaped = false;
  std::optional<std::size_t> comment;
  for (std::size_t i = 0; i < rest.size() && !comment; ++i) {
    const char c = rest[i];
    switch (quote) {
      case Quote::None:
        if (c == '"') quote = Quote::Double;
        if (c == '\'') quote = Quote::Single;
        if (c == '#') comment = i;
        break;
      case Quote::Double:
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          quote = Quote::None;
        }
        break;
      case Quote::Single:
        if (c == '\'') quote = Quote::None;
        break;
    }
  }

  std::string out(line.substr(0, equals));
  out.append("= ").append(value);
  if (comment) out.append(" ").append(rest.substr(*comment));
  return out;
}

void append_missing_top_level(std::vector<std::string>& lines,
                              const std::set<std::string, std::less<>>& root_keys,
                              std::string_view key, std::string_view value) {
  if (root_keys.contains(key)) return;
  lines.push_back(std::string(key) + " = " + std::string(value));
}

Result<void> set_model_discovery(codex_toml::Document& document, bool flag) {
  if (document.root_table_form(kFeatures) == codex_toml::TableForm::NotTable) {
    return AppError::invalid(std::string(kFeaturesNotTable));
  }
  auto set = document.set_in_root_table(kFeatures, kDiscoveryKey, flag ? "true" : "false");
  if (!set.has_value()) return merge_error(set.error());
  return ok();
}

Result<void> copy_if_present(const std::filesystem::path& source,
                             const std::filesystem::path& target, fs::FileOps& ops) {
  if (!metadata_readable(source)) return ok();
  std::string bytes = VELMO_TRY(ops.read_file(source));
  return fs::atomic_write(target, bytes, ops);
}

Result<void> restore_file(const std::filesystem::path& backup_file,
                          const std::filesystem::path& target, bool present, fs::FileOps& ops) {
  if (present) {
    std::string bytes = VELMO_TRY(ops.read_file(backup_file));
    return fs::atomic_write(target, bytes, ops);
  }
  if (metadata_readable(target)) return ops.remove_file(target);
  return ok();
}

bool has_codex_state(const std::filesystem::path& home) {
  for (std::string_view name : {"auth.json", "config.toml", "sessions", "state_5.sqlite"}) {
    if (metadata_readable(home / name)) return true;
  }
  return false;
}

Result<std::vector<std::string>> sync_desktop_config(const std::filesystem::path& source,
                                                     const std::filesystem::path& target,
                                                     fs::FileOps& ops) {
  if (!source.is_absolute() || !target.is_absolute() ||
      path_components(source) == path_components(target)) {
    return AppError::invalid(std::string(kUnsafeSync));
  }
  CodexConfigManager target_manager =
      VELMO_TRY(CodexConfigManager::create(target, tasks::real_clock(), ops));
  std::vector<std::string> changed;

  auto source_config = ops.read_file(source / kConfigFile);
  if (source_config.has_value()) {
    const bool utf8 = text::is_valid_utf8(*source_config);
    const ParsedConfig parsed = parse_config(utf8 ? *source_config : std::string());
    const bool valid = utf8 && !parsed.error;
    if (valid) {
      auto target_config = ops.read_file(target / kConfigFile);
      if (!target_config.has_value() || *target_config != *source_config) {
        VELMO_TRY(fs::atomic_write(target / kConfigFile, *source_config, ops));
        changed.emplace_back(kConfigFile);
      }
    }
    if (auto source_manager = CodexConfigManager::create(source, tasks::real_clock(), ops);
        !source_manager.has_value()) {
      return source_manager.error();
    }
    if (valid && !selects_application_provider(parsed) && metadata_readable(target / kRecordFile)) {
      VELMO_TRY(ops.remove_file(target / kRecordFile));
      changed.emplace_back(kRecordFile);
    }
  }

  const auto remove_target_auth = [&]() -> Result<void> {
    if (!metadata_readable(target / kAuthFile)) return ok();
    VELMO_TRY(ops.remove_file(target / kAuthFile));
    changed.emplace_back(kAuthFile);
    return ok();
  };
  std::optional<AppliedConfig> record = target_manager.current();
  if ((record && !record->preserve_official_login) || !metadata_readable(source / kAuthFile)) {
    VELMO_TRY(remove_target_auth());
  } else {
    std::string source_auth = VELMO_TRY(ops.read_file(source / kAuthFile));
    auto target_auth = ops.read_file(target / kAuthFile);
    if (!target_auth.has_value() || *target_auth != source_auth) {
      VELMO_TRY(fs::atomic_write(target / kAuthFile, source_auth, ops));
      changed.emplace_back(kAuthFile);
    }
  }
  return changed;
}

Result<void> apply_api_key(const AppPaths& paths, const ApiKey& key, std::string_view api_base_url,
                           OfficialLogin login, CodexCatalogScope scope, tasks::Clock& clock,
                           fs::FileOps& ops) {
  CodexConfigManager isolated = VELMO_TRY(CodexConfigManager::create(paths.codex_dir, clock, ops));
  VELMO_TRY(isolated.apply(key, api_base_url, login, scope));

  std::filesystem::path desktop_home = VELMO_TRY(paths::desktop_codex_home());
  CodexConfigManager desktop = VELMO_TRY(CodexConfigManager::create(desktop_home, clock, ops));
  auto applied = desktop.apply(key, api_base_url, login, scope);
  if (!applied.has_value()) {
    // The backup the isolated apply took, not the newest by name: a clock set back names it
    // older than backups taken before.
    (void)isolated.restore_from(*isolated.last_backup_taken());
    return applied.error();
  }
  return ok();
}

Result<OfficialLoginFile> switch_codex_to_official(const AppPaths& paths, tasks::Clock& clock,
                                                   fs::FileOps& ops) {
  std::filesystem::path desktop_home = VELMO_TRY(paths::desktop_codex_home());
  CodexConfigManager desktop = VELMO_TRY(CodexConfigManager::create(desktop_home, clock, ops));
  OfficialLoginFile login = VELMO_TRY(desktop.switch_to_official());
  auto synced = sync_desktop_config(desktop_home, paths.codex_dir, ops);
  if (!synced.has_value()) {
    return AppError::invalid(std::string(kSyncAfterSwitch) + synced.error().display());
  }
  return login;
}

Result<CodexCatalogScope> key_catalog_scope(const AppPaths& paths) {
  std::filesystem::path desktop_home = VELMO_TRY(paths::desktop_codex_home());
  CodexConfigManager desktop = VELMO_TRY(CodexConfigManager::create(desktop_home));
  if (auto scope = VELMO_TRY(desktop.active_catalog_scope())) return *scope;
  CodexConfigManager isolated = VELMO_TRY(CodexConfigManager::create(paths.codex_dir));
  if (auto scope = VELMO_TRY(isolated.active_catalog_scope())) return *scope;
  return CodexCatalogScope::Gpt;
}

CodexStatus codex_status(const AppPaths& paths) {
  CodexStatus status;
  auto desktop_home = paths::desktop_codex_home();
  status.detected = (desktop_home.has_value() && has_codex_state(*desktop_home)) ||
                    has_codex_state(paths.codex_dir);
  if (auto isolated = CodexConfigManager::create(paths.codex_dir); isolated.has_value()) {
    status.applied = isolated->current();
    status.has_backup = isolated->has_backup();
  }
  if (desktop_home.has_value()) {
    if (auto desktop = CodexConfigManager::create(*desktop_home); desktop.has_value()) {
      status.desktop_configured = desktop->active_velmo_provider_id().has_value();
    }
  }
  status.configured = status.applied.has_value() && status.desktop_configured;
  if (status.applied) {
    status.status_text = status.desktop_configured ? "已配置" : "手机已配置，桌面未配置";
  }
  return status;
}

}  // namespace codex_config

using namespace codex_config;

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
  ParsedConfig config;  // its config.toml; the empty text when it cannot be read
};

namespace {

// Inserts a backup into a newest-first list at the place its name sorts to.
void insert_backup(std::vector<std::filesystem::path>& newest_first,
                   const std::filesystem::path& backup) {
  const auto at = std::find_if(newest_first.begin(), newest_first.end(), [&](const auto& other) {
    return other.filename().string() < backup.filename().string();
  });
  newest_first.insert(at, backup);
}

const ParsedConfig& no_baseline() {
  static const ParsedConfig empty = parse_config({});
  return empty;
}

// The text apply writes, from the parsed configuration of the home.
Result<std::string> applied_config_text(const ParsedConfig& config, const ProviderBlock& block) {
  VELMO_TRY(check_config(config));
  VELMO_TRY(validate_provider_identity(block.id, block.name));
  const std::string_view line_ending = line_ending_of(config.text);
  const ConfigLines lines(config);
  std::string edited = VELMO_TRY(edit_lines_for_apply(lines, block));
  auto document = codex_toml::Document::parse(std::move(edited));
  if (!document.has_value()) return merge_error(document.error());
  VELMO_TRY(set_model_discovery(*document, true));
  std::string rendered = replace_all(document->text(), "\n", line_ending);
  // A byte-order mark stays where it was, before everything.
  if (lines.bom()) rendered.insert(0, kByteOrderMark);
  VELMO_TRY(validate_unless_parsed(rendered, &document->text()));
  // The line editor cannot see all of TOML's structure: a `model_provider = …` line under an
  // array-of-tables header or under a header followed by a comment looks like the root
  // assignment, gets rewritten, and no root line is added. Such an edit would report success,
  // drop the official login and leave Codex on its old provider, so it is refused.
  if (std::optional<ActiveProvider> active = active_velmo_provider(document->table());
      !active || active->id != block.id) {
    return AppError::invalid(std::string(kMergePrefix) + "the edited text would not select " +
                             "model_providers." + std::string(block.id) + " at its root");
  }
  return rendered;
}

// The text switching back writes: the application's provider table, selection, defaults and
// discovery flag go, the baseline's selection and flag come back (the user's own provider
// table too, when the application had taken it over). `baseline_config` is the empty text
// when there is no baseline.
Result<std::string> switched_config_text(const ParsedConfig& config, const std::string& provider_id,
                                         const ParsedConfig& baseline_config) {
  VELMO_TRY(check_config(config));
  const std::string_view line_ending = line_ending_of(config.text);
  const toml::table& current_table = *config.table;
  const toml::table* baseline_table = baseline_config.table ? &*baseline_config.table : nullptr;

  // The provider the user had selected before the application, when it still exists, or when
  // it is the user's own provider that the application took over under the same id (its
  // sections then come back from the baseline).
  std::optional<std::string> restored;
  std::vector<std::string> own_sections;
  if (baseline_table != nullptr) {
    std::optional<std::string> selected =
        (*baseline_table)["model_provider"].value_exact<std::string>();
    const toml::table* providers = current_table["model_providers"].as_table();
    if (selected && *selected != provider_id &&
        (is_built_in_provider(*selected) ||
         (providers != nullptr && providers->contains(*selected)))) {
      restored = std::move(selected);
    } else if (selected && *selected == provider_id &&
               (*baseline_table)["model_providers"][provider_id].node() != nullptr) {
      const ConfigLines baseline_lines(baseline_config);
      own_sections = provider_sections(baseline_lines, provider_id);
      if (!own_sections.empty()) restored = std::move(selected);
    }
  }

  const ConfigLines lines(config);
  bool in_root = true;
  bool skipping = false;
  bool selection_written = false;
  std::vector<std::string> kept;
  for (std::size_t i = 0, end = 0; i < lines.size(); i = end) {
    end = lines.statement_end(i);
    const std::string_view line = lines.line(i);
    const std::string_view trimmed = text::trim(line);
    if (const HeaderKind header = header_kind(trimmed); header != HeaderKind::None) {
      skipping = names_provider_table(header_name(trimmed, header), provider_id);
      if (!skipping) lines.append_statement(i, end, kept);
      if (header == HeaderKind::Table) in_root = false;
      continue;
    }
    if (skipping && lines.is_header(i)) skipping = false;
    if (skipping) continue;
    if (!is_root_assignment(in_root, trimmed)) {
      lines.append_statement(i, end, kept);
      continue;
    }
    const std::string_view key = assignment_key(trimmed);
    if (key == "model_provider") {
      if (restored) {
        kept.push_back(replace_assignment(line, toml_string(*restored)));
        selection_written = true;
      }
      continue;
    }
    if (baseline_table != nullptr && baseline_table->contains(key)) {
      lines.append_statement(i, end, kept);
      continue;
    }
    const auto is_added_default = [&](const CodexDefault& entry) {
      return entry.key == key && holds_default(current_table, entry);
    };
    if (std::any_of(kDefaults.begin(), kDefaults.end(), is_added_default)) continue;
    lines.append_statement(i, end, kept);
  }
  if (!own_sections.empty() && !selection_written) {
    kept.insert(kept.begin(), "model_provider = " + toml_string(provider_id));
  }
  const auto first = std::find_if_not(kept.begin(), kept.end(),
                                      [](const std::string& line) { return is_blank(line); });
  kept.erase(kept.begin(), first);
  trim_blank_end(kept);
  std::string text = join_lines(kept);

  std::optional<codex_toml::Document> document;
  const bool flag_was_set =
      current_table["model_providers"][provider_id]["model_catalog_url"].node() != nullptr &&
      current_table[kFeatures][kDiscoveryKey].value_exact<bool>() == true;
  if (flag_was_set) {
    auto parsed = codex_toml::Document::parse(std::move(text));
    if (!parsed.has_value()) return merge_error(parsed.error());
    document = std::move(parsed).value();
    const toml::node* baseline_flag =
        baseline_table != nullptr ? (*baseline_table)[kFeatures][kDiscoveryKey].node() : nullptr;
    if (baseline_flag != nullptr && baseline_flag->is_boolean()) {
      VELMO_TRY(set_model_discovery(*document, baseline_flag->as_boolean()->get()));
    } else {
      // A table left empty goes too, unless the baseline had one.
      const auto empty = baseline_table != nullptr && baseline_table->contains(kFeatures)
                             ? codex_toml::Document::EmptyTable::Keep
                             : codex_toml::Document::EmptyTable::Remove;
      auto removed = document->remove_from_root_table(kFeatures, kDiscoveryKey, empty);
      if (!removed.has_value()) return merge_error(removed.error());
    }
    text = document->text();
  }

  // The user's own provider goes back at the end, where the application's block stood.
  if (!own_sections.empty()) {
    while (text.ends_with('\n'))
      text.pop_back();
    if (!text.empty()) text.append("\n\n");
    text.append(join_lines(own_sections));
    document.reset();
  }
  while (text.ends_with('\n'))
    text.pop_back();
  if (!text.empty()) text.push_back('\n');
  text = replace_all(text, "\n", line_ending);
  if (lines.bom()) text.insert(0, kByteOrderMark);
  VELMO_TRY(validate_unless_parsed(text, document ? &document->text() : nullptr));

  return text;
}

}  // namespace

Result<CodexConfigManager> CodexConfigManager::create(std::filesystem::path home,
                                                      tasks::Clock& clock, fs::FileOps& ops) {
  if (!home.is_absolute() || !has_parent(home)) {
    return AppError::invalid(std::string(kUnsafeHome) + home.string());
  }
  return CodexConfigManager(std::move(home), clock, ops);
}

std::string CodexConfigManager::read_config_text() const {
  auto bytes = m_ops->read_file(file(kConfigFile));
  if (!bytes.has_value() || !text::is_valid_utf8(*bytes)) return {};
  return std::move(bytes).value();
}

CodexConfigManager::HomeFiles CodexConfigManager::read_home() const {
  HomeFiles files;
  const auto read = [&](std::string_view name, HomeFiles::File& out) {
    out.present = metadata_readable(file(name));
    if (!out.present) return;
    auto bytes = m_ops->read_file(file(name));
    if (bytes.has_value()) {
      out.bytes = std::move(bytes).value();
    } else {
      out.error = bytes.error();
    }
  };
  read(kConfigFile, files.config);
  read(kAuthFile, files.auth);
  read(kRecordFile, files.record);
  return files;
}

std::optional<std::string> CodexConfigManager::active_velmo_provider_id() const {
  auto bytes = m_ops->read_file(file(kConfigFile));
  if (!bytes.has_value() || !text::is_valid_utf8(*bytes)) return std::nullopt;
  auto config = codex_toml::parse(*bytes);
  if (!config.has_value()) return std::nullopt;
  std::optional<ActiveProvider> active = active_velmo_provider(*config);
  if (!active) return std::nullopt;
  return std::move(active->id);
}

std::optional<AppliedConfig> CodexConfigManager::current() const {
  auto bytes = m_ops->read_file(file(kRecordFile));
  if (!bytes.has_value()) return std::nullopt;
  auto record = read_applied_config(*bytes);
  if (!record.has_value()) return std::nullopt;
  return std::move(record).value();
}

Result<std::optional<CodexCatalogScope>> CodexConfigManager::active_catalog_scope() const {
  const std::filesystem::path path = file(kConfigFile);
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<CodexCatalogScope>();
  std::string bytes = VELMO_TRY(m_ops->read_file(path));
  if (!text::is_valid_utf8(bytes)) return AppError::io("config.toml is not UTF-8 text");
  auto config = codex_toml::parse(bytes);
  if (!config.has_value()) return AppError::invalid(std::string(kUnreadableConfig));
  std::optional<ActiveProvider> active = active_velmo_provider(*config);
  if (!active) return std::optional<CodexCatalogScope>();

  std::optional<std::string> catalog =
      (*active->table)["model_catalog_url"].value_exact<std::string>();
  std::optional<std::string> base = (*active->table)["base_url"].value_exact<std::string>();
  if (catalog && base) {
    while (base->ends_with('/'))
      base->pop_back();
    if (*catalog == *base + std::string(catalog_suffix(CodexCatalogScope::Gpt))) {
      return std::optional(CodexCatalogScope::Gpt);
    }
    if (*catalog == *base + std::string(catalog_suffix(CodexCatalogScope::All))) {
      return std::optional(CodexCatalogScope::All);
    }
  }
  return AppError::invalid(std::string(kUnknownCatalog));
}

Result<AppliedConfig> CodexConfigManager::apply(const ApiKey& key, std::string_view api_base_url,
                                                OfficialLogin login, CodexCatalogScope scope) {
  const HomeFiles files = read_home();
  const ParsedConfig config = parse_config(files.config_text());
  VELMO_TRY(check_config(config));
  const std::string provider_id = choose_provider_id(config);
  if (text::trim(key.key).empty()) return AppError::invalid(std::string(kEmptyKey));
  VELMO_TRY(validate_provider_identity(provider_id, kProviderName));
  const std::string base_url = VELMO_TRY(hub::normalize_public_api_base_url(api_base_url));
  VELMO_TRY(m_ops->create_directories(m_home));

  BackupSet backups{backups_newest_first(), std::nullopt};
  PendingBackup backup = VELMO_TRY(start_backup(files));
  // The new backup is the baseline when the home was not managed before this apply; only
  // otherwise do the older ones need reading.
  if (!files.record.present && !selects_application_provider(config)) {
    backups.baseline = backup.folder;
  } else if (std::optional<Baseline> older = find_baseline(backups.newest_first)) {
    backups.baseline = older->folder;
  }
  insert_backup(backups.newest_first, backup.folder);

  const std::string bearer_token(text::trim(key.key));
  const ProviderBlock block{provider_id, kProviderName, base_url, scope, bearer_token};
  auto text = applied_config_text(config, block);
  if (!text.has_value()) {
    // Nothing was changed: the backup is completed and stays, as after any failed apply.
    (void)complete_backup(backup);
    return text.error();
  }
  const AppliedConfig record = applied_record(key, base_url, login);
  auto written = write_applied(*text, record, login, backups, &backup);
  if (!written.has_value()) {
    // The first error is the one the user needs; a failed restore leaves the backup in place.
    (void)restore_from(backup.folder);
    return written.error();
  }
  return record;
}

Result<AppliedConfig> CodexConfigManager::apply_for_provider(
    std::string_view provider_id, std::string_view provider_name, std::string_view base_url,
    CodexCatalogScope scope, OfficialLogin login, const ApiKey& key) {
  const ParsedConfig config = parse_config(read_config_text());
  const std::string bearer_token(text::trim(key.key));
  const ProviderBlock block{provider_id, provider_name, base_url, scope, bearer_token};
  const std::string text = VELMO_TRY(applied_config_text(config, block));
  const AppliedConfig record = applied_record(key, base_url, login);
  BackupSet backups{backups_newest_first(), std::nullopt};
  if (std::optional<Baseline> baseline = find_baseline(backups.newest_first)) {
    backups.baseline = baseline->folder;
  }
  VELMO_TRY(write_applied(text, record, login, backups, nullptr));
  return record;
}

AppliedConfig CodexConfigManager::applied_record(const ApiKey& key, std::string_view base_url,
                                                 OfficialLogin login) const {
  AppliedConfig record;
  record.key_id = key.id;
  record.key_name = key.name;
  record.base_url = std::string(base_url);
  record.preserve_official_login = login == OfficialLogin::Preserve;
  record.applied_at = m_clock->utc_now();
  return record;
}

Result<void> CodexConfigManager::write_applied(const std::string& text, const AppliedConfig& record,
                                               OfficialLogin login, const BackupSet& backups,
                                               PendingBackup* backup) {
  const std::string record_text = VELMO_TRY(write_applied_config(record));
  // The backup's manifest reaches storage together with the new files, before they replace
  // anything. The record is published before the configuration: a process killed between the
  // two leaves a home that counts as managed, so its next backup is never the baseline.
  std::vector<fs::FileWrite> manifest;
  if (backup != nullptr) {
    VELMO_TRY(backup->copies.flush());
    manifest.push_back({backup->folder / kManifestFile, backup->manifest});
  }
  const fs::FileWrite writes[] = {{file(kRecordFile), record_text}, {file(kConfigFile), text}};
  VELMO_TRY(fs::write_together(manifest, writes, *m_ops));

  if (login == OfficialLogin::Remove && metadata_readable(file(kAuthFile))) {
    VELMO_TRY(m_ops->remove_file(file(kAuthFile)));
  }
  return prune(backups);
}

Result<std::filesystem::path> CodexConfigManager::create_backup() {
  PendingBackup backup = VELMO_TRY(start_backup(read_home()));
  VELMO_TRY(complete_backup(backup));
  return backup.folder;
}

Result<void> CodexConfigManager::complete_backup(PendingBackup& backup) {
  VELMO_TRY(backup.copies.flush());
  const fs::FileWrite manifest{backup.folder / kManifestFile, backup.manifest};
  return fs::write_new_files(std::span(&manifest, 1), *m_ops);
}

Result<CodexConfigManager::PendingBackup> CodexConfigManager::start_backup(const HomeFiles& files) {
  for (const HomeFiles::File* home_file : {&files.config, &files.auth, &files.record}) {
    if (home_file->error) return *home_file->error;
  }
  const std::filesystem::path root = file(kBackupsFolder);
  VELMO_TRY(m_ops->create_directories(root));

  const std::string stamp = time::format_backup_stamp(m_clock->utc_now());
  std::filesystem::path folder = root / stamp;
  for (int suffix = 1; entry_present(folder); ++suffix) {
    folder = root / (stamp + "-" + std::to_string(suffix));
  }
  // The copies hold the bearer token and the official login: only the owner may enter.
  VELMO_TRY(m_ops->create_directory(folder, 0700));
  m_last_taken = folder;

  BackupManifest manifest;
  manifest.config_present = files.config.present;
  manifest.auth_present = files.auth.present;
  manifest.metadata_present = files.record.present;
  manifest.created_at = m_clock->utc_now();

  // The manifest marks the backup complete, so the copies reach storage before it is written;
  // they travel while the operation settles its new text.
  std::vector<fs::FileWrite> copies;
  if (files.config.present) copies.push_back({folder / kConfigFile, *files.config.bytes});
  if (files.auth.present) copies.push_back({folder / kAuthFile, *files.auth.bytes});
  if (files.record.present) copies.push_back({folder / kMetadataFile, *files.record.bytes});
  fs::NewFiles started = VELMO_TRY(fs::NewFiles::start(copies, *m_ops));
  return PendingBackup{folder, VELMO_TRY(write_manifest(manifest)), std::move(started)};
}

std::vector<std::filesystem::path> CodexConfigManager::backups_newest_first() const {
  std::vector<std::filesystem::path> folders;
  const std::filesystem::path root = file(kBackupsFolder);
  DIR* listing = ::opendir(root.c_str());
  if (listing == nullptr) return folders;
  while (const struct dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      // Follows links, so a link to a folder counts as a folder.
      struct ::stat st {};
      folder = ::stat((root / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder) folders.push_back(root / name);
  }
  ::closedir(listing);
  std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
    return a.filename().string() > b.filename().string();
  });
  return folders;
}

std::optional<CodexConfigManager::Baseline> CodexConfigManager::find_baseline(
    const std::vector<std::filesystem::path>& newest_first) const {
  for (const std::filesystem::path& folder : newest_first) {
    auto text = m_ops->read_file(folder / kManifestFile);
    if (!text.has_value()) continue;
    auto manifest = read_manifest(*text);
    if (!manifest.has_value() || manifest->metadata_present) continue;
    auto bytes = m_ops->read_file(folder / kConfigFile);
    const bool readable = bytes.has_value() && text::is_valid_utf8(*bytes);
    ParsedConfig config = parse_config(readable ? std::move(bytes).value() : std::string());
    // A home whose configuration selects the application's provider was managed even when the
    // record is missing: the process that wrote the configuration died before the record.
    if (selects_application_provider(config)) continue;
    return Baseline{folder, std::move(config)};
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> CodexConfigManager::baseline_backup(
    const std::vector<std::filesystem::path>& newest_first) const {
  std::optional<Baseline> baseline = find_baseline(newest_first);
  if (!baseline) return std::nullopt;
  return std::move(baseline->folder);
}

bool CodexConfigManager::has_backup() const {
  return !backups_newest_first().empty();
}

Result<void> CodexConfigManager::restore_from(const std::filesystem::path& backup) {
  const std::string text = VELMO_TRY(m_ops->read_file(backup / kManifestFile));
  const BackupManifest manifest = VELMO_TRY(read_manifest(text));
  // Files the backup holds go back before the configuration, files it lacks go after it: the
  // login is there before a configuration that selects the official provider, and the record
  // before one that selects the application's.
  if (manifest.auth_present)
    VELMO_TRY(restore_file(backup / kAuthFile, file(kAuthFile), true, *m_ops));
  if (manifest.metadata_present) {
    VELMO_TRY(restore_file(backup / kMetadataFile, file(kRecordFile), true, *m_ops));
  }
  VELMO_TRY(restore_file(backup / kConfigFile, file(kConfigFile), manifest.config_present, *m_ops));
  if (!manifest.auth_present) VELMO_TRY(restore_file({}, file(kAuthFile), false, *m_ops));
  if (!manifest.metadata_present) VELMO_TRY(restore_file({}, file(kRecordFile), false, *m_ops));
  return ok();
}

Result<std::optional<AppliedConfig>> CodexConfigManager::restore_latest() {
  const std::vector<std::filesystem::path> backups = backups_newest_first();
  if (backups.empty()) return AppError::invalid(std::string(kNoBackup));
  VELMO_TRY(restore_from(backups.front()));
  return current();
}

Result<void> CodexConfigManager::prune_backups() {
  BackupSet backups{backups_newest_first(), std::nullopt};
  if (std::optional<Baseline> baseline = find_baseline(backups.newest_first)) {
    backups.baseline = baseline->folder;
  }
  return prune(backups);
}

Result<void> CodexConfigManager::prune(const BackupSet& backups) {
  for (std::size_t i = kBackupsKept; i < backups.newest_first.size(); ++i) {
    const std::filesystem::path& folder = backups.newest_first[i];
    if (backups.baseline && folder == *backups.baseline) continue;
    // A backup this operation took may be what rolls it back, however the clock named it.
    if (m_last_taken && folder == *m_last_taken) continue;
    VELMO_TRY(m_ops->remove_all(folder));
  }
  return ok();
}

Result<OfficialLoginFile> CodexConfigManager::switch_to_official() {
  const HomeFiles files = read_home();
  const ParsedConfig config = parse_config(files.config_text());
  std::string provider_id;
  if (config.table) {
    if (std::optional<ActiveProvider> active = active_velmo_provider(*config.table)) {
      provider_id = std::move(active->id);
    }
  }
  if (provider_id.empty()) {
    if (!files.record.bytes || !read_applied_config(*files.record.bytes).has_value()) {
      return AppError::invalid(std::string(kNotUsingVelmo));
    }
    provider_id = std::string(kProviderId);
  }

  BackupSet backups{backups_newest_first(), std::nullopt};
  PendingBackup backup = VELMO_TRY(start_backup(files));
  // Found while the backup's copies travel to storage; the new backup, taken of a managed home,
  // is never the baseline.
  const std::optional<Baseline> baseline = find_baseline(backups.newest_first);
  if (baseline) backups.baseline = baseline->folder;
  insert_backup(backups.newest_first, backup.folder);

  auto text =
      switched_config_text(config, provider_id, baseline ? baseline->config : no_baseline());
  // The official login comes back when the home has none and the baseline holds one.
  std::optional<std::string> login;
  if (text.has_value() && !files.auth.present && baseline &&
      metadata_readable(baseline->folder / kAuthFile)) {
    auto bytes = m_ops->read_file(baseline->folder / kAuthFile);
    if (bytes.has_value()) {
      login = std::move(bytes).value();
    } else {
      text = bytes.error();
    }
  }
  if (!text.has_value()) {
    // Nothing was changed: the backup is completed and stays, as after any failed switch.
    (void)complete_backup(backup);
    return text.error();
  }
  auto switched = write_switched(*text, login, backups, backup);
  if (!switched.has_value()) {
    (void)restore_from(backup.folder);
    return switched.error();
  }
  return switched;
}

Result<OfficialLoginFile> CodexConfigManager::write_switched(
    const std::string& text, const std::optional<std::string>& login, const BackupSet& backups,
    PendingBackup& backup) {
  // The official login goes back before the configuration that selects the official provider,
  // so no moment leaves that provider selected without it; the backup's manifest reaches
  // storage with them, before either replaces anything.
  VELMO_TRY(backup.copies.flush());
  const fs::FileWrite manifest{backup.folder / kManifestFile, backup.manifest};
  std::vector<fs::FileWrite> writes;
  if (login) writes.push_back({file(kAuthFile), *login});
  writes.push_back({file(kConfigFile), text});
  VELMO_TRY(fs::write_together(std::span(&manifest, 1), writes, *m_ops));

  if (metadata_readable(file(kRecordFile))) VELMO_TRY(m_ops->remove_file(file(kRecordFile)));
  VELMO_TRY(prune(backups));
  return metadata_readable(file(kAuthFile)) ? OfficialLoginFile::Present
                                            : OfficialLoginFile::Absent;
}

namespace codex_config {

Result<std::string> applied_text(std::string_view config, std::string_view provider_id,
                                 std::string_view base_url, CodexCatalogScope scope,
                                 std::string_view bearer_token) {
  const ProviderBlock block{provider_id, kProviderName, base_url, scope, bearer_token};
  return applied_config_text(parse_config(std::string(config)), block);
}

Result<std::string> switched_text(std::string_view config, std::string_view provider_id,
                                  std::string_view baseline_config) {
  return switched_config_text(parse_config(std::string(config)), std::string(provider_id),
                              parse_config(std::string(baseline_config)));
}

}  // namespace codex_config

}  // namespace velmo

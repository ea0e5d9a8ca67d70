#include "agents/codex_config.h"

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

// A `[table]` header line (trimmed); `[[array]]` headers are not headers for the line editors.
bool is_table_header(std::string_view trimmed) {
  return trimmed.starts_with('[') && trimmed.ends_with(']') && !trimmed.starts_with("[[");
}

bool names_provider_table(std::string_view trimmed_header, std::string_view provider_id) {
  std::string_view name = text::trim(trimmed_header.substr(1, trimmed_header.size() - 2));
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

bool is_built_in_provider(std::string_view id) {
  return std::find(kBuiltInProviders.begin(), kBuiltInProviders.end(), id) !=
         kBuiltInProviders.end();
}

std::string_view catalog_suffix(CodexCatalogScope scope) {
  return scope == CodexCatalogScope::Gpt ? "/models?catalog=gpt" : "/models";
}

// The provider id apply writes under (the text is valid configuration).
std::string choose_provider_id(std::string_view config_text) {
  if (text::trim(config_text).empty()) return std::string(kProviderId);
  auto config = codex_toml::parse(config_text);
  if (!config.has_value()) return std::string(kProviderId);
  std::optional<std::string> selected = (*config)["model_provider"].value_exact<std::string>();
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

// The line edit of apply on text with "\n" line ends: the old table of the provider goes, the
// root `model_provider` selects it, missing defaults go on top, and the block goes at the end.
Result<std::string> edit_lines_for_apply(std::string_view text, const ProviderBlock& block) {
  bool in_root = true;
  bool skipping = false;
  bool provider_replaced = false;
  std::vector<std::string> kept;
  std::set<std::string, std::less<>> root_keys;
  for (std::string_view line : split_lines(text)) {
    std::string_view trimmed = text::trim(line);
    if (in_root && trimmed.starts_with("model_providers") &&
        trimmed.find('=') != std::string_view::npos) {
      return AppError::invalid(std::string(kInlineProviders));
    }
    if (is_table_header(trimmed)) {
      skipping = names_provider_table(trimmed, block.id);
      if (!skipping) kept.emplace_back(line);
      in_root = false;
    } else if (trimmed.empty()) {
      if (!skipping) kept.emplace_back(line);
    } else if (skipping) {
      continue;
    } else if (is_root_assignment(in_root, trimmed)) {
      std::string key(assignment_key(trimmed));
      if (key == "model_provider") {
        kept.push_back(replace_assignment(line, toml_string(block.id)));
        provider_replaced = true;
      } else {
        kept.emplace_back(line);
      }
      root_keys.insert(std::move(key));
    } else {
      kept.emplace_back(line);
    }
  }

  std::vector<std::string> lines;
  if (!provider_replaced) lines.push_back("model_provider = " + toml_string(block.id));
  for (const CodexDefault& entry : kDefaults) {
    append_missing_top_level(lines, root_keys, entry.key, written_value(entry));
  }
  if (!lines.empty() && !kept.empty()) lines.emplace_back();
  lines.insert(lines.end(), std::make_move_iterator(kept.begin()),
               std::make_move_iterator(kept.end()));
  while (!lines.empty() && is_blank(lines.back()))
    lines.pop_back();
  if (!lines.empty()) lines.emplace_back();
  append_provider_block(lines, block);
  return join_lines(lines);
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
    const bool valid =
        text::is_valid_utf8(*source_config) && validate_config_toml(*source_config).has_value();
    if (valid) {
      auto target_config = ops.read_file(target / kConfigFile);
      if (!target_config.has_value() || *target_config != *source_config) {
        VELMO_TRY(fs::atomic_write(target / kConfigFile, *source_config, ops));
        changed.emplace_back(kConfigFile);
      }
    }
    CodexConfigManager source_manager =
        VELMO_TRY(CodexConfigManager::create(source, tasks::real_clock(), ops));
    if (valid && !source_manager.active_velmo_provider_id() &&
        metadata_readable(target / kRecordFile)) {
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
    // The newest backup of the isolated home is the one its apply just took.
    (void)isolated.restore_latest();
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
  const std::string config = read_config_text();
  VELMO_TRY(validate_config_toml(config));
  const std::string provider_id = choose_provider_id(config);
  if (text::trim(key.key).empty()) return AppError::invalid(std::string(kEmptyKey));
  VELMO_TRY(validate_provider_identity(provider_id, kProviderName));
  const std::string base_url = VELMO_TRY(hub::normalize_public_api_base_url(api_base_url));
  VELMO_TRY(m_ops->create_directories(m_home));

  const std::filesystem::path backup = VELMO_TRY(create_backup());
  auto applied = apply_for_provider(provider_id, kProviderName, base_url, scope, login, key);
  if (!applied.has_value()) {
    // The first error is the one the user needs; a failed restore leaves the backup in place.
    (void)restore_from(backup);
    return applied.error();
  }
  return applied;
}

Result<AppliedConfig> CodexConfigManager::apply_for_provider(
    std::string_view provider_id, std::string_view provider_name, std::string_view base_url,
    CodexCatalogScope scope, OfficialLogin login, const ApiKey& key) {
  const std::string config = read_config_text();
  VELMO_TRY(validate_config_toml(config));
  VELMO_TRY(validate_provider_identity(provider_id, provider_name));
  const std::string_view line_ending = line_ending_of(config);

  const std::string bearer_token(text::trim(key.key));
  const ProviderBlock block{provider_id, provider_name, base_url, scope, bearer_token};
  std::string edited = VELMO_TRY(edit_lines_for_apply(replace_all(config, "\r\n", "\n"), block));
  auto document = codex_toml::Document::parse(std::move(edited));
  if (!document.has_value()) return merge_error(document.error());
  VELMO_TRY(set_model_discovery(*document, true));
  const std::string rendered = replace_all(document->text(), "\n", line_ending);
  VELMO_TRY(validate_config_toml(rendered));
  // The line editor cannot see TOML structure: a `model_provider = …` line inside a multi-line
  // string, under an array-of-tables header or under a header followed by a comment looks like
  // the root assignment, gets rewritten, and no root line is added. Such an edit would report
  // success, drop the official login and leave Codex on its old provider, so it is refused.
  if (std::optional<ActiveProvider> active = active_velmo_provider(document->table());
      !active || active->id != provider_id) {
    return AppError::invalid(std::string(kMergePrefix) + "the edited text would not select " +
                             "model_providers." + std::string(provider_id) + " at its root");
  }
  VELMO_TRY(fs::atomic_write(file(kConfigFile), rendered, *m_ops));

  if (login == OfficialLogin::Remove && metadata_readable(file(kAuthFile))) {
    VELMO_TRY(m_ops->remove_file(file(kAuthFile)));
  }

  AppliedConfig record;
  record.key_id = key.id;
  record.key_name = key.name;
  record.base_url = std::string(base_url);
  record.preserve_official_login = login == OfficialLogin::Preserve;
  record.applied_at = m_clock->utc_now();
  const std::string record_text = VELMO_TRY(write_applied_config(record));
  VELMO_TRY(fs::atomic_write(file(kRecordFile), record_text, *m_ops));

  VELMO_TRY(prune_backups());
  return record;
}

Result<std::filesystem::path> CodexConfigManager::create_backup() {
  const std::filesystem::path root = file(kBackupsFolder);
  VELMO_TRY(m_ops->create_directories(root));

  const std::string stamp = time::format_backup_stamp(m_clock->utc_now());
  std::filesystem::path folder = root / stamp;
  for (int suffix = 1; entry_present(folder); ++suffix) {
    folder = root / (stamp + "-" + std::to_string(suffix));
  }
  // The copies hold the bearer token and the official login: only the owner may enter.
  VELMO_TRY(m_ops->create_directory(folder, 0700));

  BackupManifest manifest;
  manifest.config_present = metadata_readable(file(kConfigFile));
  manifest.auth_present = metadata_readable(file(kAuthFile));
  manifest.metadata_present = metadata_readable(file(kRecordFile));
  manifest.created_at = m_clock->utc_now();

  VELMO_TRY(copy_if_present(file(kConfigFile), folder / kConfigFile, *m_ops));
  VELMO_TRY(copy_if_present(file(kAuthFile), folder / kAuthFile, *m_ops));
  VELMO_TRY(copy_if_present(file(kRecordFile), folder / kMetadataFile, *m_ops));
  const std::string manifest_text = VELMO_TRY(write_manifest(manifest));
  VELMO_TRY(fs::atomic_write(folder / kManifestFile, manifest_text, *m_ops));
  return folder;
}

std::vector<std::filesystem::path> CodexConfigManager::backups_newest_first() const {
  std::vector<std::filesystem::path> folders;
  std::error_code ec;
  std::filesystem::directory_iterator it(file(kBackupsFolder), ec);
  if (ec) return folders;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // Follows links, so a link to a folder counts as a folder.
    if (it->is_directory(entry_ec) && !entry_ec) folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
    return a.filename().string() > b.filename().string();
  });
  return folders;
}

std::optional<std::filesystem::path> CodexConfigManager::baseline_backup(
    const std::vector<std::filesystem::path>& newest_first) const {
  for (const std::filesystem::path& folder : newest_first) {
    auto text = m_ops->read_file(folder / kManifestFile);
    if (!text.has_value()) continue;
    auto manifest = read_manifest(*text);
    if (manifest.has_value() && !manifest->metadata_present) return folder;
  }
  return std::nullopt;
}

bool CodexConfigManager::has_backup() const {
  return !backups_newest_first().empty();
}

Result<void> CodexConfigManager::restore_from(const std::filesystem::path& backup) {
  const std::string text = VELMO_TRY(m_ops->read_file(backup / kManifestFile));
  const BackupManifest manifest = VELMO_TRY(read_manifest(text));
  VELMO_TRY(restore_file(backup / kConfigFile, file(kConfigFile), manifest.config_present, *m_ops));
  VELMO_TRY(restore_file(backup / kAuthFile, file(kAuthFile), manifest.auth_present, *m_ops));
  VELMO_TRY(
      restore_file(backup / kMetadataFile, file(kRecordFile), manifest.metadata_present, *m_ops));
  return ok();
}

Result<std::optional<AppliedConfig>> CodexConfigManager::restore_latest() {
  const std::vector<std::filesystem::path> backups = backups_newest_first();
  if (backups.empty()) return AppError::invalid(std::string(kNoBackup));
  VELMO_TRY(restore_from(backups.front()));
  return current();
}

Result<void> CodexConfigManager::prune_backups() {
  const std::optional<std::filesystem::path> baseline = baseline_backup(backups_newest_first());
  const std::vector<std::filesystem::path> backups = backups_newest_first();
  for (std::size_t i = kBackupsKept; i < backups.size(); ++i) {
    if (baseline && backups[i] == *baseline) continue;
    VELMO_TRY(m_ops->remove_all(backups[i]));
  }
  return ok();
}

Result<OfficialLoginFile> CodexConfigManager::switch_to_official() {
  std::string provider_id;
  if (std::optional<std::string> active = active_velmo_provider_id()) {
    provider_id = std::move(*active);
  } else if (current()) {
    provider_id = std::string(kProviderId);
  } else {
    return AppError::invalid(std::string(kNotUsingVelmo));
  }

  const std::optional<std::filesystem::path> baseline = baseline_backup(backups_newest_first());
  std::string baseline_text;
  if (baseline) {
    auto bytes = m_ops->read_file(*baseline / kConfigFile);
    if (bytes.has_value() && text::is_valid_utf8(*bytes)) baseline_text = std::move(bytes).value();
  }

  const std::filesystem::path backup = VELMO_TRY(create_backup());
  auto switched = switch_after_backup(provider_id, baseline_text, baseline);
  if (!switched.has_value()) {
    (void)restore_from(backup);
    return switched.error();
  }
  return switched;
}

Result<OfficialLoginFile> CodexConfigManager::switch_after_backup(
    const std::string& provider_id, const std::string& baseline_text,
    const std::optional<std::filesystem::path>& baseline) {
  const std::string config = read_config_text();
  VELMO_TRY(validate_config_toml(config));
  const std::string_view line_ending = line_ending_of(config);

  std::optional<toml::table> current_table;
  if (auto parsed = codex_toml::parse(config); parsed.has_value()) {
    current_table = std::move(parsed).value();
  }
  std::optional<toml::table> baseline_table;
  if (auto parsed = codex_toml::parse(baseline_text); parsed.has_value()) {
    baseline_table = std::move(parsed).value();
  }

  // The provider the user had selected before the application, when it still exists.
  std::optional<std::string> restored;
  if (baseline_table) {
    std::optional<std::string> selected =
        (*baseline_table)["model_provider"].value_exact<std::string>();
    const toml::table* providers =
        current_table ? (*current_table)["model_providers"].as_table() : nullptr;
    if (selected && *selected != provider_id &&
        (is_built_in_provider(*selected) ||
         (providers != nullptr && providers->contains(*selected)))) {
      restored = std::move(selected);
    }
  }

  bool in_root = true;
  bool skipping = false;
  std::vector<std::string> kept;
  const std::string unix_text = replace_all(config, "\r\n", "\n");
  for (std::string_view line : split_lines(unix_text)) {
    std::string_view trimmed = text::trim(line);
    if (is_table_header(trimmed)) {
      skipping = names_provider_table(trimmed, provider_id);
      if (!skipping) kept.emplace_back(line);
      in_root = false;
      continue;
    }
    if (skipping) continue;
    if (!is_root_assignment(in_root, trimmed)) {
      kept.emplace_back(line);
      continue;
    }
    const std::string_view key = assignment_key(trimmed);
    if (key == "model_provider") {
      if (restored) kept.push_back(replace_assignment(line, toml_string(*restored)));
      continue;
    }
    if (baseline_table && baseline_table->contains(key)) {
      kept.emplace_back(line);
      continue;
    }
    const auto is_added_default = [&](const CodexDefault& entry) {
      return entry.key == key && current_table && holds_default(*current_table, entry);
    };
    if (std::any_of(kDefaults.begin(), kDefaults.end(), is_added_default)) continue;
    kept.emplace_back(line);
  }
  const auto first = std::find_if_not(kept.begin(), kept.end(),
                                      [](const std::string& line) { return is_blank(line); });
  kept.erase(kept.begin(), first);
  while (!kept.empty() && is_blank(kept.back()))
    kept.pop_back();
  std::string text = join_lines(kept);

  const bool flag_was_set =
      current_table &&
      (*current_table)["model_providers"][provider_id]["model_catalog_url"].node() != nullptr &&
      (*current_table)[kFeatures][kDiscoveryKey].value_exact<bool>() == true;
  if (flag_was_set) {
    auto document = codex_toml::Document::parse(std::move(text));
    if (!document.has_value()) return merge_error(document.error());
    const toml::node* baseline_flag =
        baseline_table ? (*baseline_table)[kFeatures][kDiscoveryKey].node() : nullptr;
    if (baseline_flag != nullptr && baseline_flag->is_boolean()) {
      VELMO_TRY(set_model_discovery(*document, baseline_flag->as_boolean()->get()));
    } else {
      auto removed = document->remove_from_root_table(kFeatures, kDiscoveryKey);
      if (!removed.has_value()) return merge_error(removed.error());
      if (!(baseline_table && baseline_table->contains(kFeatures))) {
        auto dropped = document->remove_root_table_if_empty(kFeatures);
        if (!dropped.has_value()) return merge_error(dropped.error());
      }
    }
    text = document->text();
  }

  while (text.ends_with('\n'))
    text.pop_back();
  if (!text.empty()) text.push_back('\n');
  text = replace_all(text, "\n", line_ending);
  VELMO_TRY(validate_config_toml(text));
  VELMO_TRY(fs::atomic_write(file(kConfigFile), text, *m_ops));

  if (!metadata_readable(file(kAuthFile)) && baseline) {
    VELMO_TRY(copy_if_present(*baseline / kAuthFile, file(kAuthFile), *m_ops));
  }
  if (metadata_readable(file(kRecordFile))) VELMO_TRY(m_ops->remove_file(file(kRecordFile)));
  VELMO_TRY(prune_backups());
  return metadata_readable(file(kAuthFile)) ? OfficialLoginFile::Present
                                            : OfficialLoginFile::Absent;
}

}  // namespace velmo

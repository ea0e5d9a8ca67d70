// The files of the Claude configuration as JSON: the records, reading and writing the objects,
// and the edits of applying a key and switching back, which touch no file.

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>

#include "agents/claude_config.h"
#include "core/text.h"
#include "core/url.h"

namespace velmo::claude_config {
namespace {

// Appended to the file's path, so every rejected file gives the same Invalid message, for example
// "<path> 不是有效的 JSON，已停止修改。".
constexpr std::string_view kNotJson = " 不是有效的 JSON，已停止修改。";

constexpr std::string_view kEnv = "env";
constexpr std::string_view kModel = "model";
constexpr std::string_view kBaseUrlVariable = "ANTHROPIC_BASE_URL";
constexpr std::string_view kTokenVariable = "ANTHROPIC_AUTH_TOKEN";
constexpr std::string_view kDiscoveryVariable = "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY";
constexpr std::string_view kApiKeyVariable = "ANTHROPIC_API_KEY";
constexpr std::string_view kKeyHelper = "apiKeyHelper";
constexpr std::string_view kEntries = "entries";
constexpr std::string_view kAppliedId = "appliedId";
constexpr std::string_view kDeploymentModeMember = "deploymentMode";

using json::ordered_json;

// The member's value when the object has it, else nullptr; nothing for a value that is not an
// object.
const ordered_json* member(const ordered_json& object, std::string_view name) {
  // The kind is checked before the lookup, so callers may pass any value, such as an `env` that
  // holds a string, and simply get nullptr.
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

const std::string* string_member(const ordered_json& object, std::string_view name) {
  const ordered_json* value = member(object, name);
  // A member of another type counts as absent: with "model": 5 the settings have no string model,
  // so `is_alias_model` is false.
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// The hub's alias models are only served by its gateway's root.
bool is_alias_model(const ordered_json& settings) {
  const std::string* model = string_member(settings, kModel);
  // Only a string model counts: "velmo-claude-opus" matches the prefix, "claude-opus" does not.
  return model != nullptr && model->size() >= kAliasPrefix.size() &&
         model->starts_with(kAliasPrefix);
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/'))
    text.remove_suffix(1);
  return text;
}

// The object's member `name` when it is an object, else an empty object.
ordered_json object_member(const ordered_json& object, std::string_view name) {
  const ordered_json* value = member(object, name);
  // Returns a copy, so callers edit it and then write it back whole; an `env` that is not an
  // object is replaced by a new empty one.
  return value != nullptr && value->is_object() ? *value : ordered_json::object();
}

// Every element of `entries` but the objects whose `id` is the application's profile.
ordered_json entries_without_profile(const ordered_json& meta) {
  // Starts from an empty array, so a missing or non-array `entries` yields [] and apply writes a
  // fresh array in its place.
  ordered_json kept = ordered_json::array();
  const ordered_json* entries = member(meta, kEntries);
  if (entries == nullptr || !entries->is_array()) return kept;
  for (const ordered_json& entry : *entries) {
    const std::string* id = string_member(entry, "id");
    // Elements that are not objects, or have no string `id`, are kept as they are; only objects
    // whose `id` equals the profile id are dropped.
    if (id == nullptr || *id != PROFILE_ID) kept.push_back(entry);
  }
  return kept;
}

}  // namespace

std::string_view catalog_scope_name(ClaudeCatalogScope scope) {
  // Any scope other than All names "claude".
  return scope == ClaudeCatalogScope::All ? "all" : "claude";
}

ordered_json to_json(const AppliedClaudeConfig& record) {
  ordered_json value = ordered_json::object();
  // Members go in this insertion order; `read_applied` finds them by name, so their order does not
  // matter when reading.
  value["keyId"] = record.key_id;
  value["keyName"] = record.key_name;
  value["baseUrl"] = record.base_url;
  value["appliedAt"] = time::format_rfc3339(record.applied_at);
  return value;
}

Result<AppliedClaudeConfig> read_applied(std::string_view text) {
  // Each VELMO_TRY returns early, so a parse error, a root that is not an object, or a missing or
  // mistyped member fails the whole record, which `read_json` turns into none.
  json::Document document = VELMO_TRY(json::parse(text));
  json::ObjectReader reader =
      VELMO_TRY(json::ObjectReader::open(document, "struct AppliedClaudeConfig"));
  AppliedClaudeConfig record;
  record.key_id = VELMO_TRY(reader.required<std::int64_t>("keyId"));
  record.key_name = VELMO_TRY(reader.required<std::string>("keyName"));
  record.base_url = VELMO_TRY(reader.required<std::string>("baseUrl"));
  record.applied_at = VELMO_TRY(config_backups::read_time(reader, "appliedAt"));
  return record;
}

Result<std::string> write_manifest(const BackupManifest& manifest) {
  ordered_json files = ordered_json::array();
  for (const BackedUpFile& file : manifest.files) {
    ordered_json element = ordered_json::object();
    element["name"] = file.name;
    element["present"] = file.present;
    files.push_back(std::move(element));
  }
  ordered_json value = ordered_json::object();
  value["files"] = std::move(files);
  value["createdAt"] = time::format_rfc3339(manifest.created_at);
  // No final line feed here, unlike `written_form`, which the managed files use.
  return json::write_pretty(value, json::FinalNewline::No);
}

Result<BackupManifest> read_manifest(std::string_view text) {
  json::Document document = VELMO_TRY(json::parse(text));
  json::ObjectReader reader =
      VELMO_TRY(json::ObjectReader::open(document, "struct BackupManifest"));
  BackupManifest manifest;
  const ordered_json::array_t* files = VELMO_TRY(reader.required_array("files"));
  for (const ordered_json& element : *files) {
    // Each element must be an object; one bad element fails the whole manifest.
    json::ObjectReader file = VELMO_TRY(reader.nested(element, "struct BackedUpFile"));
    BackedUpFile entry;
    entry.name = VELMO_TRY(file.required<std::string>("name"));
    entry.present = VELMO_TRY(file.required<bool>("present"));
    manifest.files.push_back(std::move(entry));
  }
  manifest.created_at = VELMO_TRY(config_backups::read_time(reader, "createdAt"));
  return manifest;
}

ClaudeEndpoint endpoint(std::optional<std::string> name, std::optional<std::string> base_url) {
  ClaudeEndpoint result;
  result.official = false;
  // `is_velmo` is computed before `base_url` is moved into the result; moving it first would test
  // a moved-from string.
  result.is_velmo = base_url.has_value() && is_velmo_url(*base_url);
  result.name = std::move(name);
  result.base_url = std::move(base_url);
  return result;
}

bool is_velmo_url(std::string_view text) {
  std::optional<url::Url> parsed = url::Url::parse(text::trim(text));
  if (!parsed || !parsed->host()) return false;
  const std::string host = text::ascii_lower(*parsed->host());
  return host == kHubDomain || (host.size() > kHubDomain.size() && host.ends_with(kHubDomain) &&
                                host[host.size() - kHubDomain.size() - 1] == '.');
}

std::string_view leading_byte_order_mark(std::string_view text) {
  // Answers the library's mark constant rather than a slice of the text; callers use its size, or
  // prepend it when writing.
  return text.starts_with(text::kByteOrderMark) ? text::kByteOrderMark : std::string_view();
}

Result<ordered_json> parse_object(const std::filesystem::path& path, std::string_view text,
                                  ByteOrderMark mark) {
  // Only Skipped strips the mark; with Refused the text reaches the parser unchanged.
  if (mark == ByteOrderMark::Skipped) text.remove_prefix(leading_byte_order_mark(text).size());
  auto document = json::parse(text);
  // A parse failure and a root that is an array or a scalar give the same Invalid error.
  if (!document.has_value() || !document->root().is_object()) {
    return AppError::invalid(path.string() + std::string(kNotJson));
  }
  return std::move(document).value().take_root();
}

Result<ordered_json> read_existing_object(const std::filesystem::path& path, fs::FileOps& ops,
                                          ByteOrderMark mark) {
  // A missing file reads as an empty object, so edits start from {}; a file that exists but cannot
  // be read returns Io through VELMO_TRY.
  if (!fs::exists(path, fs::Links::Follow)) return ordered_json::object();
  const std::string text = VELMO_TRY(ops.read_file(path));
  return parse_object(path, text, mark);
}

std::optional<ordered_json> read_object(const std::filesystem::path& path, fs::FileOps& ops,
                                        ByteOrderMark mark) {
  // Every failure, whether read or parse, collapses to none, unlike `read_existing_object`.
  auto text = ops.read_file(path);
  if (!text.has_value()) return std::nullopt;
  auto object = parse_object(path, *text, mark);
  if (!object.has_value()) return std::nullopt;
  return std::move(object).value();
}

Result<std::string> written_form(const ordered_json& value) {
  return json::write_pretty(value, json::FinalNewline::Yes);
}

void restore_entry(ordered_json& target, const ordered_json& source, std::string_view name) {
  if (const ordered_json* value = member(source, name)) {
    // Assigning to an existing member keeps its place in the ordered object; a new member is
    // appended.
    target[std::string(name)] = *value;
  } else {
    json::remove_member(target, name);
  }
}

Result<void> FileChanges::write_private(const std::filesystem::path& path,
                                        const ordered_json& value, std::string_view mark) {
  // The mark goes before the written form, so a byte-order mark stays the first bytes; if the form
  // fails (a string that is not UTF-8), nothing is queued.
  m_writes.push_back({path, std::string(mark) + VELMO_TRY(written_form(value))});
  return ok();
}

Result<void> FileChanges::write_or_remove(const std::filesystem::path& path,
                                          const ordered_json& object, KeepEmpty keep,
                                          std::string_view mark) {
  // Example: a settings object emptied by switching back, with KeepEmpty::No, is deleted rather
  // than written as "{}\n".
  if (keep == KeepEmpty::Yes || !object.empty()) return write_private(path, object, mark);
  remove(path);
  return ok();
}

void FileChanges::remove(const std::filesystem::path& path) {
  // Only queued; nothing is touched until `commit`.
  m_removals.push_back(path);
}

Result<void> FileChanges::commit(config_backups::BackupSet& backups,
                                 config_backups::BackupSet::Pending& backup, fs::FileOps& ops) {
  std::vector<fs::FileWrite> writes;
  writes.reserve(m_writes.size());
  for (const Write& write : m_writes) {
    writes.push_back({write.path, write.bytes, fs::Access::OwnerOnly});
  }
  // Removals run only after every write has succeeded; the first failed removal stops the rest and
  // returns its error.
  VELMO_TRY(backups.complete_with(backup, writes));
  for (const std::filesystem::path& path : m_removals)
    VELMO_TRY(fs::remove_written_file(path, ops));
  return ok();
}

std::string gateway_base_url(std::string_view normalized_api_base_url, ClaudeCatalogScope scope) {
  std::string_view root = normalized_api_base_url;
  if (root.ends_with("/v1")) root.remove_suffix(3);
  std::string url(root);
  if (scope == ClaudeCatalogScope::All) url += kCatalogSuffix;
  return url;
}

ordered_json gateway_profile(std::string_view gateway_base_url, std::string_view token) {
  ordered_json profile = ordered_json::object();
  // The profile is built whole, so any members an earlier profile file held are not carried over.
  profile["inferenceProvider"] = "gateway";
  profile["inferenceGatewayBaseUrl"] = gateway_base_url;
  profile["inferenceGatewayApiKey"] = token;
  profile["inferenceGatewayAuthScheme"] = "bearer";
  profile["modelDiscoveryEnabled"] = true;
  return profile;
}

void apply_to_desktop_config(ordered_json& config) {
  // Overwrites any existing mode; `switch_desktop_config` takes the baseline's value back, or
  // removes the member.
  config[std::string(kDeploymentModeMember)] = kDeploymentMode;
}

void apply_to_meta(ordered_json& meta) {
  // Dropping earlier entries with the profile id before appending leaves exactly one such entry,
  // at the end, however often apply runs.
  ordered_json entries = entries_without_profile(meta);
  ordered_json entry = ordered_json::object();
  entry["id"] = PROFILE_ID;
  entry["name"] = kProfileName;
  entries.push_back(std::move(entry));
  meta[std::string(kEntries)] = std::move(entries);
  meta[std::string(kAppliedId)] = PROFILE_ID;
}

void apply_to_settings(ordered_json& settings, std::string_view gateway_base_url,
                       std::string_view token) {
  // The alias model is removed only when the URL, trailing slashes stripped, does not end with
  // "/v1/claude": with scope "claude" it goes, with "all" it stays.
  if (!without_trailing_slashes(gateway_base_url).ends_with(kCatalogSuffix) &&
      is_alias_model(settings)) {
    json::remove_member(settings, kModel);
  }
  // The key helper, model variables and cloud switches are removed outright; the baseline backup's
  // copy of the settings is where `switch_settings` finds them again.
  json::remove_member(settings, kKeyHelper);
  ordered_json env = object_member(settings, kEnv);
  for (std::string_view key : MODEL_ENV_KEYS)
    json::remove_member(env, key);
  json::remove_member(env, kApiKeyVariable);
  for (std::string_view key : kCloudProviderVariables)
    json::remove_member(env, key);
  env[std::string(kBaseUrlVariable)] = gateway_base_url;
  env[std::string(kTokenVariable)] = token;
  env[std::string(kDiscoveryVariable)] = "1";
  // Hides a key in the user's shell, which the client would send beside the hub's token.
  env[std::string(kApiKeyVariable)] = "";
  // Writing the copy back replaces `env` where it stands, or appends it to settings that had none.
  settings[std::string(kEnv)] = std::move(env);
}

void switch_desktop_config(ordered_json& config, const ordered_json& baseline) {
  restore_entry(config, baseline, kDeploymentModeMember);
}

void switch_meta(ordered_json& meta, const ordered_json& baseline) {
  ordered_json kept = entries_without_profile(meta);
  const std::string* previous = string_member(baseline, kAppliedId);
  // The earlier applied id comes back only when it is a string, is not the profile's, and still
  // names a kept entry. Example: baseline "abc" whose entry the user has since deleted, so
  // `appliedId` is removed instead of pointing at nothing.
  const bool still_listed = previous != nullptr && *previous != PROFILE_ID &&
                            std::any_of(kept.begin(), kept.end(), [&](const ordered_json& entry) {
                              const std::string* id = string_member(entry, "id");
                              return id != nullptr && *id == *previous;
                            });
  if (still_listed) {
    meta[std::string(kAppliedId)] = *previous;
  } else {
    json::remove_member(meta, kAppliedId);
  }
  // `entries` disappears only when nothing is left and the baseline had no such member; otherwise
  // the kept array is written, even when empty.
  if (kept.empty() && member(baseline, kEntries) == nullptr) {
    json::remove_member(meta, kEntries);
  } else {
    meta[std::string(kEntries)] = std::move(kept);
  }
}

void switch_settings(ordered_json& settings, const ordered_json& baseline) {
  ordered_json env = object_member(settings, kEnv);
  const ordered_json baseline_env = object_member(baseline, kEnv);
  const std::string* base_url = string_member(env, kBaseUrlVariable);
  // The gateway variables are put back only while the base URL is still on the hub's domain; if
  // the user has since pointed Claude Code elsewhere, their URL, token and discovery setting stay.
  if (base_url != nullptr && is_velmo_url(*base_url)) {
    if (is_alias_model(settings)) restore_entry(settings, baseline, kModel);
    restore_entry(env, baseline_env, kBaseUrlVariable);
    restore_entry(env, baseline_env, kTokenVariable);
    const std::string* discovery = string_member(env, kDiscoveryVariable);
    // Discovery is restored only while it still holds the "1" that apply wrote.
    if (discovery != nullptr && *discovery == "1") {
      restore_entry(env, baseline_env, kDiscoveryVariable);
    }
  }
  // The empty key that apply wrote gives way to the user's own, or goes, wherever the base URL
  // points now: kept, it would hide the user's key from the client.
  if (const std::string* key = string_member(env, kApiKeyVariable);
      key != nullptr && key->empty()) {
    restore_entry(env, baseline_env, kApiKeyVariable);
  }
  // Fills only members that are absent, so values the user set after apply win over the
  // baseline's.
  const auto restore_missing = [](ordered_json& target, const ordered_json& source,
                                  std::string_view key) {
    const ordered_json* value = member(source, key);
    if (member(target, key) == nullptr && value != nullptr) target[std::string(key)] = *value;
  };
  for (std::string_view key : MODEL_ENV_KEYS)
    restore_missing(env, baseline_env, key);
  restore_missing(env, baseline_env, kApiKeyVariable);
  for (std::string_view key : kCloudProviderVariables)
    restore_missing(env, baseline_env, key);
  restore_missing(settings, baseline, kKeyHelper);
  // Mirrors `switch_meta`: `env` is removed only when it is empty and the baseline had none.
  if (env.empty() && member(baseline, kEnv) == nullptr) {
    json::remove_member(settings, kEnv);
  } else {
    settings[std::string(kEnv)] = std::move(env);
  }
}

bool selects_application_gateway(const ordered_json& meta, const ordered_json& settings) {
  const std::string* applied = string_member(meta, kAppliedId);
  // The library is checked first; either program selecting the gateway is enough.
  if (applied != nullptr && *applied == PROFILE_ID) return true;
  const ordered_json* env = member(settings, kEnv);
  // An `env` that is not an object yields nullptr through `member`, so the settings do not select
  // the gateway.
  const std::string* base_url = env != nullptr ? string_member(*env, kBaseUrlVariable) : nullptr;
  return base_url != nullptr && is_velmo_url(*base_url);
}

}  // namespace velmo::claude_config

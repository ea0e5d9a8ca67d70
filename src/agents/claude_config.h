#pragma once

// The Claude configuration: writing a hub API key into Claude Desktop (a gateway profile in its
// configuration library, named as the applied one, and the "3p" deployment mode) and into
// Claude Code (the `env` of its user settings), keeping the application's record of it, taking
// and restoring backups of the five files involved, reporting where each program points, and
// switching both back to what they had before the key was first applied.
//
// Every file is one JSON object whose members keep their order: a member set is replaced where
// it stands or appended, a member removed is swap-removed (the last member takes its place).
// Members the module does not touch keep their values; the files' own formatting does not
// survive, but a byte-order mark that begins Claude Code's settings stays first. Files are written
// whole in one written form (two-space indentation, one final line feed) and are the owner's alone
// (0600), links followed; backups copy them byte for byte into
// `<state>/backups/<stamp>/` (0700) with a manifest.
//
// A process killed at any point leaves files that the next apply and switch put right: the
// record is written before any of the programs' files and deleted after all of them, a backup
// whose copies select the application's gateway (its profile applied in Claude Desktop, or
// Claude Code on the hub's domain) is never the baseline, record or not, and both operations
// delete what killed writes of the five files left beside them.
//
// Every change goes through the `fs::FileOps` given to the manager, so tests can fail any step.
// Nothing here takes a lock: callers hold the application's operation lock while they change the
// configuration.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/config_backups.h"
#include "core/error.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/tasks.h"
#include "core/time.h"
#include "hub/hub_records.h"

namespace velmo {

namespace claude_config {

// The application's gateway profile: its file name (with ".json") and its library entry.
inline constexpr std::string_view PROFILE_ID = "7a8a6b1e-0000-4000-8000-00000000ab01";
inline constexpr std::string_view kProfileName = "Velmo";
inline constexpr std::string_view kDeploymentMode = "3p";
// Hosts of this domain and its subdomains are the hub's.
inline constexpr std::string_view kHubDomain = "velmo.example";
// The hub's Claude alias models, which only its gateway serves.
inline constexpr std::string_view kAliasPrefix = "velmo-claude-";
inline constexpr std::string_view kCatalogSuffix = "/v1/claude";
// Claude Code's model variables: apply removes them, then "ANTHROPIC_API_KEY" and the cloud
// provider switches; switching back restores the same ten in the same order.
inline constexpr std::array<std::string_view, 7> MODEL_ENV_KEYS = {
    "ANTHROPIC_MODEL",
    "ANTHROPIC_SMALL_FAST_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL",
    "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_OPUS_MODEL",
    "ANTHROPIC_DEFAULT_FABLE_MODEL",
    "CLAUDE_CODE_SUBAGENT_MODEL",
};

// Claude Code's switches to a cloud provider, which would take it past the gateway.
inline constexpr std::array<std::string_view, 2> kCloudProviderVariables = {
    "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_VERTEX",
};

// The model catalog the gateway serves: the hub's root (Claude models only), or root +
// "/v1/claude" (all).
enum class ClaudeCatalogScope { Claude, All };

// "claude" or "all".
std::string_view catalog_scope_name(ClaudeCatalogScope scope);

// The application's record, `<state>/applied.json`.
struct AppliedClaudeConfig {
  std::int64_t key_id = 0;
  std::string key_name;
  std::string base_url;  // the gateway base URL written
  time::TimePoint applied_at;

  friend bool operator==(const AppliedClaudeConfig&, const AppliedClaudeConfig&) = default;
};

json::ordered_json to_json(const AppliedClaudeConfig& record);
// Needs the four members, each once and of its type; other members are ignored.
Result<AppliedClaudeConfig> read_applied(std::string_view text);

// What a backup holds, `<backup>/manifest.json`.
struct BackedUpFile {
  std::string name;
  bool present = false;

  friend bool operator==(const BackedUpFile&, const BackedUpFile&) = default;
};
struct BackupManifest {
  std::vector<BackedUpFile> files;
  time::TimePoint created_at;

  friend bool operator==(const BackupManifest&, const BackupManifest&) = default;
};

// Pretty-printed, no line feed at the end.
Result<std::string> write_manifest(const BackupManifest& manifest);
// Needs both members, and `name` and `present` in every element; other members are ignored.
Result<BackupManifest> read_manifest(std::string_view text);

// Where Claude Desktop or Claude Code points.
struct ClaudeEndpoint {
  bool official = true;                 // no gateway set
  std::optional<std::string> name;      // Claude Desktop's applied entry; never for Claude Code
  std::optional<std::string> base_url;  // the gateway base URL in use
  bool is_velmo = false;                // that URL is on the hub's domain

  friend bool operator==(const ClaudeEndpoint&, const ClaudeEndpoint&) = default;
};

struct ClaudeConfigStatus {
  std::optional<AppliedClaudeConfig> current;
  ClaudeEndpoint desktop;
  ClaudeEndpoint code;
  bool has_backup = false;

  friend bool operator==(const ClaudeConfigStatus&, const ClaudeConfigStatus&) = default;
};

// A gateway endpoint: not official, `is_velmo` from the base URL.
ClaudeEndpoint endpoint(std::optional<std::string> name, std::optional<std::string> base_url);

// Whether the text, trimmed, is an absolute URL whose host, in ASCII lower case, is the hub's
// domain or ends with "." and the hub's domain.
bool is_velmo_url(std::string_view text);

// Whether `model_id`, with ASCII letters lower-cased, contains "claude" or "anthropic": the
// models a gateway's discovery offers to Claude Desktop.
bool is_discoverable_claude_model(std::string_view model_id);

// Whether a file's JSON text may follow a UTF-8 byte-order mark. Claude Code reads a settings
// file that begins with one, so there the mark is skipped (and an edit keeps it first); every
// other file is JSON alone.
enum class ByteOrderMark { Refused, Skipped };

// The JSON files. `read_existing_object`: an empty object when the file's metadata cannot be
// read (it does not exist), Io when it cannot be read, else Invalid "<path> 不是有效的 JSON，
// 已停止修改。" unless it holds one JSON object. `read_object` never fails: none for anything
// but a readable object. `read_json` reads a record; none on any failure.
Result<json::ordered_json> read_existing_object(const std::filesystem::path& path,
                                                fs::FileOps& ops = fs::system_file_ops(),
                                                ByteOrderMark mark = ByteOrderMark::Refused);
std::optional<json::ordered_json> read_object(const std::filesystem::path& path,
                                              fs::FileOps& ops = fs::system_file_ops(),
                                              ByteOrderMark mark = ByteOrderMark::Refused);
// The object a file's text holds; Invalid "<path> 不是有效的 JSON，已停止修改。" for any other
// text.
Result<json::ordered_json> parse_object(const std::filesystem::path& path, std::string_view text,
                                        ByteOrderMark mark = ByteOrderMark::Refused);
// The byte-order mark that begins the text, or nothing.
std::string_view leading_byte_order_mark(std::string_view text);
template <typename Record>
std::optional<Record> read_json(const std::filesystem::path& path,
                                Result<Record> (*read)(std::string_view),
                                fs::FileOps& ops = fs::system_file_ops()) {
  auto text = ops.read_file(path);
  if (!text.has_value()) return std::nullopt;
  auto record = read(*text);
  if (!record.has_value()) return std::nullopt;
  return std::move(record).value();
}

// The written form of a file: pretty-printed with two-space indentation and one final line
// feed. Json when a string in it is not UTF-8.
Result<std::string> written_form(const json::ordered_json& value);

// Sets `name` in `target` to a copy of the source's member, or swap-removes it from `target`
// when the source has none.
void restore_entry(json::ordered_json& target, const json::ordered_json& source,
                   std::string_view name);

// Whether `write_or_remove` keeps a file that ends up as an empty object.
enum class KeepEmpty { No, Yes };

// The file changes of one operation, made together by `commit`: every replaced file is written
// to storage with the backup's manifest before the first of them takes its place (in the order
// given), then the deletions follow (in the order given).
class FileChanges {
 public:
  // The file replaced whole by `value` in the written form, 0600, after `mark` (the byte-order
  // mark the file began with, or nothing).
  Result<void> write_private(const std::filesystem::path& path, const json::ordered_json& value,
                             std::string_view mark = {});
  // `write_private` when `keep` or the object has a member; otherwise the file is deleted when
  // it exists.
  Result<void> write_or_remove(const std::filesystem::path& path, const json::ordered_json& object,
                               KeepEmpty keep, std::string_view mark = {});
  // The file deleted when it exists (through a link, the file it leads to; the link stays).
  void remove(const std::filesystem::path& path);

  Result<void> commit(config_backups::BackupSet& backups,
                      config_backups::BackupSet::Pending& backup, fs::FileOps& ops);

 private:
  struct Write {
    std::filesystem::path path;
    std::string bytes;
  };
  std::vector<Write> m_writes;
  std::vector<std::filesystem::path> m_removals;
};

// The edits of apply and switching back, on objects (a missing file is an empty object). The
// gateway base URL is the normalised public API base URL without its final "/v1", followed by
// "/v1/claude" for the scope "all"; `token` is the key, trimmed.
//
// Apply leaves Claude Code no road but the gateway: the user's key helper and cloud provider
// switches are set aside, and an empty "ANTHROPIC_API_KEY" hides a key from the user's shell,
// which the client would otherwise send beside the hub's token. Switching back takes them from
// the baseline's copy of the settings, which holds them as the user had them.
std::string gateway_base_url(std::string_view normalized_api_base_url, ClaudeCatalogScope scope);
json::ordered_json gateway_profile(std::string_view gateway_base_url, std::string_view token);
void apply_to_desktop_config(json::ordered_json& config);
void apply_to_meta(json::ordered_json& meta);
void apply_to_settings(json::ordered_json& settings, std::string_view gateway_base_url,
                       std::string_view token);
// `baseline` is the baseline backup's copy of the same file, an empty object without one.
void switch_desktop_config(json::ordered_json& config, const json::ordered_json& baseline);
void switch_meta(json::ordered_json& meta, const json::ordered_json& baseline);
void switch_settings(json::ordered_json& settings, const json::ordered_json& baseline);

// Whether files of these contents select the application's gateway: Claude Desktop's library
// names its profile as applied, or Claude Code's base URL is on the hub's domain.
bool selects_application_gateway(const json::ordered_json& meta,
                                 const json::ordered_json& settings);

}  // namespace claude_config

// The manager of the three Claude folders: Claude Desktop's "Claude-3p" folder, Claude Code's
// configuration folder and the application's Claude state folder. A plain value built for one
// operation; all its state lives in the files.
class ClaudeConfigManager {
 public:
  // Claude Desktop's folder in the Application Support folder; Claude Code's in
  // `CLAUDE_CONFIG_DIR` when that is an absolute path, else `~/.claude`; the state folder in the
  // data folder. Invalid "无法确定 Claude Desktop 的配置目录。" or "无法确定 Claude Code
  // 的配置目录。". Touches no file.
  static Result<ClaudeConfigManager> discover(const AppPaths& paths,
                                              tasks::Clock& clock = tasks::real_clock(),
                                              fs::FileOps& ops = fs::system_file_ops());

  const std::filesystem::path& desktop_dir() const { return m_desktop_dir; }
  const std::filesystem::path& code_dir() const { return m_code_dir; }
  const std::filesystem::path& state_dir() const { return m_state_dir; }

  static std::filesystem::path profile_path(const std::filesystem::path& desktop_dir);
  static std::filesystem::path meta_path(const std::filesystem::path& desktop_dir);

  // Checks the key and address and the three files it edits, takes a backup, writes the record,
  // the gateway profile, the library entry, the deployment mode and Claude Code's environment,
  // and prunes the backups; a failure after the backup restores it and returns the failure.
  Result<claude_config::AppliedClaudeConfig> apply(const ApiKey& key, std::string_view api_base_url,
                                                   claude_config::ClaudeCatalogScope scope);

  // The record, where each program points and whether a backup exists. Never fails: files that
  // cannot be read count as absent.
  claude_config::ClaudeConfigStatus status() const;

  // The scope both programs agree on ("claude" when neither is set); none when they differ.
  // Invalid for a file that is not a JSON object; Io.
  Result<std::optional<claude_config::ClaudeCatalogScope>> active_catalog_scope() const;

  // Puts back what the baseline had and deletes the application's profile and record; Invalid
  // "Claude 当前没有使用 Velmo。" when neither the record nor either program shows the
  // application. A failure after its backup restores it.
  Result<void> switch_to_official();

  // The base URL of a profile in Claude Desktop's library; none for an id that is not letters,
  // digits and "-", or a profile without one. Invalid when the file is not a JSON object.
  static Result<std::optional<std::string>> desktop_profile_base_url(
      const std::filesystem::path& desktop_dir, std::string_view profile_id,
      fs::FileOps& ops = fs::system_file_ops());

  Result<std::filesystem::path> create_backup();
  // Backups with a manifest, newest first; empty when none can be listed.
  std::vector<std::filesystem::path> backups_newest_first() const;
  // The first backup of the list taken while the application's record was absent and whose
  // copies do not select the application's gateway.
  std::optional<std::filesystem::path> baseline_backup(
      const std::vector<std::filesystem::path>& newest_first) const;
  // Rewrites or deletes each managed file in order as the manifest says; the first failure
  // stops it, files before it stay restored.
  Result<void> restore_from(const std::filesystem::path& backup);
  // Deletes every backup folder past the 10 newest, except the baseline and the backup this
  // manager took last.
  Result<void> prune_backups();
  const std::optional<std::filesystem::path>& last_backup_taken() const {
    return m_backups.last_taken();
  }

 private:
  struct LiveFiles;  // the five files as an operation read them
  struct Baseline;   // the baseline backup with its copies of the three edited files

  ClaudeConfigManager(std::filesystem::path desktop_dir, std::filesystem::path code_dir,
                      std::filesystem::path state_dir, tasks::Clock& clock, fs::FileOps& ops);

  std::filesystem::path desktop_config_path() const;
  std::filesystem::path settings_path() const;
  std::filesystem::path applied_path() const;
  LiveFiles read_live() const;
  Result<config_backups::BackupSet::Pending> start_backup(const LiveFiles& files);
  std::optional<Baseline> find_baseline(
      const std::vector<std::filesystem::path>& newest_first) const;
  claude_config::ClaudeEndpoint desktop_endpoint() const;
  // Commits the changes with the backup and prunes; on failure restores the backup and answers
  // the first error.
  Result<void> change(claude_config::FileChanges& changes,
                      config_backups::BackupSet::Pending& backup,
                      std::vector<std::filesystem::path> folders,
                      const std::optional<std::filesystem::path>& baseline);

  std::filesystem::path m_desktop_dir;
  std::filesystem::path m_code_dir;
  std::filesystem::path m_state_dir;
  tasks::Clock* m_clock;
  fs::FileOps* m_ops;
  config_backups::BackupSet m_backups;
};

}  // namespace velmo

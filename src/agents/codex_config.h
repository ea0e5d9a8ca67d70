#pragma once

// The Codex configuration of one Codex home folder: writing a hub API key into it, taking and
// restoring its backups, switching it back to the official setup, reporting its state, and
// mirroring the user's `~/.codex` into the application's isolated home.
//
// `config.toml` is edited as lines of text, so the user's comments, order and spacing outside
// the application's own entries survive; the TOML editor of codex_toml.h makes the one change
// inside a table (the model-discovery flag). The lines inside a multi-line string or array are
// text to the line edits, never headers or assignments, and a byte-order mark stays first.
// The parser is most of an operation's work on a long file, so each operation parses the text it
// reads once and the text it is about to write once (the check that keeps an invalid file from
// being written): the line walks keep the lines of `features` as they were, and the flag's
// change finds its place by the positions of the first parse.
// Every change of a home first takes a backup in `<home>/.velmo-backups/<stamp>/` and restores
// it when a later step fails; after each successful change the 10 newest backups and the
// baseline (the newest backup taken while the application did not manage the home) are kept.
//
// A process killed at any point leaves a home that the next apply and switch put right: the
// record is written before the configuration, a configuration that selects the application's
// provider counts as managed even without the record, and the official login is back before a
// configuration that selects the official provider (and gone only after one that does not).
//
// New files, backup copies included, are created 0600 and backup folders 0700; a replaced file
// keeps its mode. Every file read, write and deletion goes through the `fs::FileOps` given to the
// manager, so tests can fail any single step. Nothing here takes a lock: callers hold the
// application's operation lock while they change a home.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/codex_toml.h"
#include "agents/config_backups.h"
#include "core/error.h"
#include "core/fs.h"
#include "core/paths.h"
#include "core/tasks.h"
#include "core/time.h"
#include "hub/hub_records.h"

namespace velmo {

namespace codex_config {

inline constexpr std::string_view kConfigFile = "config.toml";
inline constexpr std::string_view kAuthFile = "auth.json";
inline constexpr std::string_view kRecordFile = ".velmo-provider.json";
inline constexpr std::string_view kBackupsFolder = ".velmo-backups";

inline constexpr std::string_view kProviderId = "velmo";
inline constexpr std::string_view kProviderName = "Velmo";
inline constexpr std::size_t kBackupsKept = 10;

// Which model catalog the provider advertises.
enum class CodexCatalogScope { All, Gpt };

// "all" or "gpt".
std::string_view catalog_scope_name(CodexCatalogScope scope);

// Whether applying a key keeps the official login (`auth.json`) of the home.
enum class OfficialLogin { Remove, Preserve };

// The applied record, `<home>/.velmo-provider.json`.
struct AppliedConfig {
  std::int64_t key_id = 0;
  std::string key_name;
  std::string base_url;
  bool preserve_official_login = false;
  time::TimePoint applied_at;

  friend bool operator==(const AppliedConfig&, const AppliedConfig&) = default;
};

// The written form: pretty-printed, keys in order, no line feed at the end.
Result<std::string> write_applied_config(const AppliedConfig& record);
// Needs all five keys, each once and of its type; other keys are ignored.
Result<AppliedConfig> read_applied_config(std::string_view text);

// What a backup folder held when it was taken, `<backup>/manifest.json`.
struct BackupManifest {
  bool config_present = false;
  bool auth_present = false;
  bool metadata_present = false;  // the home was managed by the application
  time::TimePoint created_at;

  friend bool operator==(const BackupManifest&, const BackupManifest&) = default;
};

Result<std::string> write_manifest(const BackupManifest& manifest);
Result<BackupManifest> read_manifest(std::string_view text);

// The application's provider selected by a parsed config.toml: the root `model_provider` P when
// `model_providers.P` looks like a provider block the application wrote (https base URL, the
// responses wire API, a bearer token, no OpenAI auth, the actor header). Any id passes.
struct ActiveProvider {
  std::string id;
  const toml::table* table = nullptr;  // inside the parsed document
};
std::optional<ActiveProvider> active_velmo_provider(const toml::table& config);

// Empty or blank text passes; anything else must parse as TOML, else Invalid
// "现有 Codex config.toml 无法安全合并：" followed by the parser's text.
Result<void> validate_config_toml(std::string_view text);

// A non-empty id of ASCII letters, digits, "_" and "-", and a name that is not blank; else
// Invalid "Velmo Codex Provider 标识无效。".
Result<void> validate_provider_identity(std::string_view id, std::string_view name);

// A TOML basic string escaping only backslash, quotation mark, line feed, carriage return and
// tab.
std::string toml_string(std::string_view text);

// Rewrites the value of a `key = value` line to `value`, keeping the key part as written and an
// end-of-line comment after one space.
std::string replace_assignment(std::string_view line, std::string_view value);

// Appends `key = value` to `lines` unless `key` is among `root_keys`.
void append_missing_top_level(std::vector<std::string>& lines,
                              const std::set<std::string, std::less<>>& root_keys,
                              std::string_view key, std::string_view value);

// Sets `features.api_key_model_discovery`, creating `[features]` when it is missing; Invalid
// "Codex 的 features 配置必须是表。" when `features` is neither a table nor an inline table.
Result<void> set_model_discovery(codex_toml::Document& document, bool flag);

// The texts the two line walks and the TOML edits after them give, without touching any file:
// what apply writes to config.toml (`config` is the home's text, with the provider id chosen
// and the key text trimmed), and what switching back writes (`baseline_config` is the
// baseline's text, empty without one). The operations run these between reading a home and
// writing it; fuzzers drive them directly.
Result<std::string> applied_text(std::string_view config, std::string_view provider_id,
                                 std::string_view base_url, CodexCatalogScope scope,
                                 std::string_view bearer_token);
Result<std::string> switched_text(std::string_view config, std::string_view provider_id,
                                  std::string_view baseline_config);

// Puts a backup copy back when `present`, else deletes `target` when it exists.
using config_backups::restore_file;

// Whether the home holds any of auth.json, config.toml, sessions or state_5.sqlite.
bool has_codex_state(const std::filesystem::path& home);

// Mirrors the user's Codex home `source` into the isolated home `target`; answers the names of
// the files it changed, in the order "config.toml", ".velmo-provider.json", "auth.json".
// A valid source config.toml is copied when it differs; the target's applied record is deleted
// when the source no longer uses the application (it is never copied); the target's auth.json
// follows the source's unless the target's record says the official login was given up.
Result<std::vector<std::string>> sync_desktop_config(const std::filesystem::path& source,
                                                     const std::filesystem::path& target,
                                                     fs::FileOps& ops = fs::system_file_ops());

// A config.toml text read and parsed once for one operation.
struct ParsedConfig;

// Whether a home's auth.json exists after switching back.
enum class OfficialLoginFile { Absent, Present };

// The work of the command `apply_api_key`: the isolated home first, then `~/.codex`; when the
// second fails, the isolated home is restored from the backup its apply took (whatever the
// clock named it) and the second error is returned. The caller holds the operation lock.
Result<void> apply_api_key(const AppPaths& paths, const ApiKey& key, std::string_view api_base_url,
                           OfficialLogin login, CodexCatalogScope scope,
                           tasks::Clock& clock = tasks::real_clock(),
                           fs::FileOps& ops = fs::system_file_ops());

// The work of the command `switch_codex_to_official`: switches `~/.codex` back, then mirrors it
// into the isolated home. The caller holds the operation lock.
Result<OfficialLoginFile> switch_codex_to_official(const AppPaths& paths,
                                                   tasks::Clock& clock = tasks::real_clock(),
                                                   fs::FileOps& ops = fs::system_file_ops());

// The Codex answer of the command `key_catalog_scope`: the scope of `~/.codex`, else of the
// isolated home, else "gpt". The caller holds the operation lock.
Result<CodexCatalogScope> key_catalog_scope(const AppPaths& paths);

// What the status overview shows of Codex. Reads without the lock.
struct CodexStatus {
  bool detected = false;                 // Codex state in ~/.codex or the isolated home
  std::optional<AppliedConfig> applied;  // the isolated home's record
  bool desktop_configured = false;       // ~/.codex selects the application's provider
  bool configured = false;               // both of the above
  std::optional<std::string> status_text;
  bool has_backup = false;  // the isolated home has a backup
};
// Unreadable files read as absent. Fails only when a home cannot be used: Invalid
// "无法确定当前用户的 Codex 配置目录。" without a home folder, or "Codex 配置目录不安全："
// and the path for either home.
Result<CodexStatus> codex_status(const AppPaths& paths);

}  // namespace codex_config

// The manager of one Codex home. A plain value built for one operation; all its state lives in
// the home's files.
class CodexConfigManager {
 public:
  // Refuses a path that is not absolute or has no parent folder: Invalid
  // "Codex 配置目录不安全：" followed by the path. Touches no file.
  static Result<CodexConfigManager> create(std::filesystem::path home,
                                           tasks::Clock& clock = tasks::real_clock(),
                                           fs::FileOps& ops = fs::system_file_ops());

  const std::filesystem::path& home() const { return m_home; }

  // Checks the configuration, key and address, takes a backup, rewrites config.toml, deletes
  // auth.json unless the official login is preserved, writes the applied record and prunes the
  // backups; a failure after the backup restores it and returns the failure.
  Result<codex_config::AppliedConfig> apply(const ApiKey& key, std::string_view api_base_url,
                                            codex_config::OfficialLogin login,
                                            codex_config::CodexCatalogScope scope);

  // The id of the application's active provider in config.toml; none on any failure.
  std::optional<std::string> active_velmo_provider_id() const;
  // The applied record; none when it is missing or unreadable.
  std::optional<codex_config::AppliedConfig> current() const;
  // Which catalog the active provider advertises; none without config.toml or an active
  // provider. Invalid "无法读取 Codex 配置。" or "无法识别当前 Codex 模型目录。"; Io.
  Result<std::optional<codex_config::CodexCatalogScope>> active_catalog_scope() const;

  Result<std::filesystem::path> create_backup();
  // Backup folders sorted by name, descending (newest first); empty when none can be listed.
  std::vector<std::filesystem::path> backups_newest_first() const;
  // The first backup of the list whose manifest reads and says the home was not managed, and
  // whose config.toml does not select the application's provider (an apply killed before it
  // wrote the record leaves such a home: it was managed all the same).
  std::optional<std::filesystem::path> baseline_backup(
      const std::vector<std::filesystem::path>& newest_first) const;
  bool has_backup() const;
  // Stops at the first failing file; the files restored before it stay restored. The login is
  // put back before the configuration and taken away after it, so that no point of the restore
  // leaves the official provider selected without the login the backup holds.
  Result<void> restore_from(const std::filesystem::path& backup);
  // Restores the newest backup and answers the record then current; Invalid
  // "没有可恢复的上一份 Codex 配置。" without backups.
  Result<std::optional<codex_config::AppliedConfig>> restore_latest();
  // Keeps the 10 newest backups, the baseline and the backup this manager took last; the first
  // failed deletion is returned.
  Result<void> prune_backups();
  // The backup this manager took last (each apply and each switch takes one): what rolls back
  // an operation that spans two homes, whatever the clock named it.
  const std::optional<std::filesystem::path>& last_backup_taken() const {
    return m_backups.last_taken();
  }

  // Removes the application's provider, puts back the baseline's provider selection (with the
  // user's own provider table when the application had taken it over), discovery flag and
  // official login, drops the defaults the application added while unchanged, and deletes the
  // applied record. Invalid "Codex 当前没有使用 Velmo。" when there is nothing of the
  // application's to undo; a failure after its backup restores it.
  Result<codex_config::OfficialLoginFile> switch_to_official();

 private:
  struct HomeFiles;  // the three files of the home as an operation read them
  struct Baseline;   // the baseline backup with its config.toml
  // The backups an operation listed once, with the one it took, and the baseline among them.
  struct KnownBackups {
    std::vector<std::filesystem::path> newest_first;
    std::optional<std::filesystem::path> baseline;
  };
  // A backup whose copies of the home's files are written and on their way to storage, and
  // whose manifest, which marks it complete, is still to be written (after the copies are
  // flushed, together with the files the operation then replaces).
  using PendingBackup = config_backups::BackupSet::Pending;

  CodexConfigManager(std::filesystem::path home, tasks::Clock& clock, fs::FileOps& ops);

  std::filesystem::path file(std::string_view name) const { return m_home / name; }
  HomeFiles read_home() const;
  Result<PendingBackup> start_backup(const HomeFiles& files);
  std::optional<Baseline> find_baseline(
      const std::vector<std::filesystem::path>& newest_first) const;
  // Deletes the backups past the 10 newest, except the baseline and the one this manager took
  // last, which the operation under way may still need.
  Result<void> prune(const KnownBackups& backups);
  codex_config::AppliedConfig applied_record(const ApiKey& key, std::string_view base_url,
                                             codex_config::OfficialLogin login) const;
  // The writes of apply after its text is settled: the record, then config.toml (with the
  // pending backup's manifest), the login's removal, the pruning.
  Result<void> write_applied(const std::string& text, const codex_config::AppliedConfig& record,
                             codex_config::OfficialLogin login, const KnownBackups& backups,
                             PendingBackup* backup);
  // The writes of switching back: the login, then config.toml (with the backup's manifest), the
  // record's removal, the pruning.
  Result<codex_config::OfficialLoginFile> write_switched(const std::string& text,
                                                         const std::optional<std::string>& login,
                                                         const KnownBackups& backups,
                                                         PendingBackup& backup);

  std::filesystem::path m_home;
  tasks::Clock* m_clock;
  fs::FileOps* m_ops;
  config_backups::BackupSet m_backups;
};

}  // namespace velmo

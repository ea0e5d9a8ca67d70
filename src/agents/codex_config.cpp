// The manager of one Codex home (reading it, applying a key, switching back, the catalog scope)
// and the commands over the two homes: the two-home apply, switching back with the mirroring,
// the status facts and the mirroring itself.

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "agents/codex_config.h"
#include "agents/codex_config_internal.h"
#include "core/text.h"
#include "hub/hub.h"

namespace velmo {
namespace codex_config {
namespace {

// The error texts of this file; kUnsafeHome and kSyncAfterSwitch are prefixes, followed by the
// refused path or by the display text of the sync error.
constexpr std::string_view kEmptyKey = "所选 Velmo API Key 为空。";
constexpr std::string_view kUnsafeHome = "Codex 配置目录不安全：";
constexpr std::string_view kNotUsingVelmo = "Codex 当前没有使用 Velmo。";
constexpr std::string_view kUnreadableConfig = "无法读取 Codex 配置。";
constexpr std::string_view kUnknownCatalog = "无法识别当前 Codex 模型目录。";
constexpr std::string_view kUnsafeSync = "Codex 配置同步目录不安全。";
constexpr std::string_view kSyncAfterSwitch =
    "Codex Desktop 已切回官方，但手机远程的配置同步失败：";

// The components of a path without empty and "." ones, so "/a//b/" and "/a/b" are the same.
std::vector<std::string> path_components(const std::filesystem::path& path) {
  std::vector<std::string> components;
  for (const std::filesystem::path& element : path) {
    std::string part = element.string();
    // A trailing separator yields an empty element and "./" yields a "." one, so "/a/./b/" gives
    // "/", "a", "b"; ".." is kept, so "/a/../b" and "/b" still differ.
    if (part.empty() || part == ".") continue;
    components.push_back(std::move(part));
  }
  return components;
}

bool has_parent(const std::filesystem::path& path) {
  // relative_path drops the root, so "/" has no components and fails while "/x" passes; create
  // uses this to refuse the filesystem root as a home.
  return !path_components(path.relative_path()).empty();
}

}  // namespace

bool has_codex_state(const std::filesystem::path& home) {
  // Any one of the four names is enough, file or folder; sessions and state_5.sqlite are only
  // checked for existence, never read.
  for (std::string_view name : {"auth.json", "config.toml", "sessions", "state_5.sqlite"}) {
    if (fs::exists(home / name, fs::Links::Follow)) return true;
  }
  return false;
}

Result<std::vector<std::string>> sync_desktop_config(const std::filesystem::path& source,
                                                     const std::filesystem::path& target,
                                                     fs::FileOps& ops) {
  // Both paths must be absolute and must differ after path_components, so "/u/.codex" and
  // "/u/.codex/" count as the same home and are refused before anything is read.
  if (!source.is_absolute() || !target.is_absolute() ||
      path_components(source) == path_components(target)) {
    return AppError::invalid(std::string(kUnsafeSync));
  }
  // Creating the target manager first checks the target path before any write; the same manager
  // later supplies the target's applied record.
  CodexConfigManager target_manager =
      VELMO_TRY(CodexConfigManager::create(target, tasks::real_clock(), ops));
  std::vector<std::string> changed;

  // When the source config.toml cannot be read, a missing one included, the config copy, the
  // source path check and the record deletion are all skipped.
  auto source_config = ops.read_file(source / kConfigFile);
  if (source_config.has_value()) {
    const bool utf8 = text::is_valid_utf8(*source_config);
    // Non-UTF-8 bytes are parsed as empty text, so they never reach the parser, and valid stays
    // false for them.
    const ParsedConfig parsed = parse_config(utf8 ? *source_config : std::string());
    const bool valid = utf8 && !parsed.error;
    if (valid) {
      auto target_config = ops.read_file(target / kConfigFile);
      // Copying only when the bytes differ leaves an unchanged target untouched and keeps it out
      // of the answer.
      if (!target_config.has_value() || *target_config != *source_config) {
        VELMO_TRY(fs::atomic_write(target / kConfigFile, *source_config, ops));
        changed.emplace_back(kConfigFile);
      }
    }
    // The source path is checked with create as the target's was; the manager itself is not used
    // afterwards.
    if (auto source_manager = CodexConfigManager::create(source, tasks::real_clock(), ops);
        !source_manager.has_value()) {
      return source_manager.error();
    }
    // An invalid source leaves the target's record alone; only a valid source that no longer
    // selects the application's provider removes it.
    if (valid && !selects_application_provider(parsed) &&
        fs::exists(target / kRecordFile, fs::Links::Follow)) {
      VELMO_TRY(ops.remove_file(target / kRecordFile));
      changed.emplace_back(kRecordFile);
    }
  }

  // auth.json counts as changed only when it existed, so removing an absent file is neither an
  // error nor reported.
  const auto remove_target_auth = [&]() -> Result<void> {
    if (!fs::exists(target / kAuthFile, fs::Links::Follow)) return ok();
    VELMO_TRY(fs::remove_written_file(target / kAuthFile, ops));
    changed.emplace_back(kAuthFile);
    return ok();
  };
  std::optional<AppliedConfig> record = target_manager.current();
  // Example: a target record with preserve_official_login false removes the target's auth.json
  // even when the source has one; with no record, or with preserve true, the source's auth.json is
  // copied when present.
  if ((record && !record->preserve_official_login) ||
      !fs::exists(source / kAuthFile, fs::Links::Follow)) {
    VELMO_TRY(remove_target_auth());
  } else {
    // Unlike config.toml, a present but unreadable source auth.json fails the whole sync, and the
    // files already changed stay changed.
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
  // The isolated home goes first, so a failure there returns before ~/.codex is touched.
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
  // Only ~/.codex is switched here; the isolated home follows through the mirroring below.
  CodexConfigManager desktop = VELMO_TRY(CodexConfigManager::create(desktop_home, clock, ops));
  OfficialLoginFile login = VELMO_TRY(desktop.switch_to_official());
  auto synced = sync_desktop_config(desktop_home, paths.codex_dir, ops);
  // A failed mirroring leaves ~/.codex switched back; the returned error carries the sync error's
  // text after the prefix.
  if (!synced.has_value()) {
    return AppError::invalid(std::string(kSyncAfterSwitch) + synced.error().display());
  }
  return login;
}

Result<CodexCatalogScope> key_catalog_scope(const AppPaths& paths) {
  std::filesystem::path desktop_home = VELMO_TRY(paths::desktop_codex_home());
  CodexConfigManager desktop = VELMO_TRY(CodexConfigManager::create(desktop_home));
  // An error from ~/.codex, such as an unreadable config or an unknown catalog, is returned rather
  // than passed over; only a missing config or no active provider moves on to the isolated home.
  if (auto scope = VELMO_TRY(desktop.active_catalog_scope())) return *scope;
  CodexConfigManager isolated = VELMO_TRY(CodexConfigManager::create(paths.codex_dir));
  if (auto scope = VELMO_TRY(isolated.active_catalog_scope())) return *scope;
  return CodexCatalogScope::Gpt;
}

Result<CodexStatus> codex_status(const AppPaths& paths) {
  CodexStatus status;
  const CodexConfigManager isolated = VELMO_TRY(CodexConfigManager::create(paths.codex_dir));
  status.applied = isolated.current();
  const std::filesystem::path desktop_home = VELMO_TRY(paths::desktop_codex_home());
  const CodexConfigManager desktop = VELMO_TRY(CodexConfigManager::create(desktop_home));
  // Detection looks at both homes, while applied comes from the isolated home's record and
  // desktop_configured from the config.toml of ~/.codex.
  status.detected = has_codex_state(desktop_home) || has_codex_state(paths.codex_dir);
  status.desktop_configured = desktop.active_velmo_provider_id().has_value();
  status.configured = status.applied.has_value() && status.desktop_configured;
  if (status.applied) {
    // Example: a record in the isolated home while ~/.codex does not select the provider gives the
    // second text and configured false; without a record status_text stays empty.
    status.status_text = status.desktop_configured ? "已配置" : "手机已配置，桌面未配置";
  }
  status.has_backup = isolated.has_backup();
  return status;
}

}  // namespace codex_config

using namespace codex_config;

Result<CodexConfigManager> CodexConfigManager::create(std::filesystem::path home,
                                                      tasks::Clock& clock, fs::FileOps& ops) {
  // Only the path's shape is checked; the folder need not exist, since apply creates it later.
  if (!home.is_absolute() || !has_parent(home)) {
    return AppError::invalid(std::string(kUnsafeHome) + home.string());
  }
  return CodexConfigManager(std::move(home), clock, ops);
}

CodexConfigManager::HomeFiles CodexConfigManager::read_home() const {
  HomeFiles files;
  // A present file that fails to read keeps its error and no bytes, so callers can tell it from an
  // absent one.
  const auto read = [&](std::string_view name, HomeFiles::File& out) {
    out.present = fs::exists(file(name), fs::Links::Follow);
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
  // Every failure, whether a missing file, non-UTF-8 bytes or a parse error, collapses to none,
  // unlike active_catalog_scope, which reports them.
  if (!bytes.has_value() || !text::is_valid_utf8(*bytes)) return std::nullopt;
  auto config = codex_toml::parse(*bytes);
  if (!config.has_value()) return std::nullopt;
  std::optional<ActiveProvider> active = active_velmo_provider(*config);
  if (!active) return std::nullopt;
  return std::move(active->id);
}

std::optional<AppliedConfig> CodexConfigManager::current() const {
  auto bytes = m_ops->read_file(file(kRecordFile));
  // A missing record and one that does not read as the five typed keys both give none.
  if (!bytes.has_value()) return std::nullopt;
  auto record = read_applied_config(*bytes);
  if (!record.has_value()) return std::nullopt;
  return std::move(record).value();
}

Result<std::optional<CodexCatalogScope>> CodexConfigManager::active_catalog_scope() const {
  const std::filesystem::path path = file(kConfigFile);
  struct ::stat st {};
  // stat only singles out a missing file, which gives none; any other stat failure falls through
  // to read_file, whose error is returned.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<CodexCatalogScope>();
  std::string bytes = VELMO_TRY(m_ops->read_file(path));
  // Non-UTF-8 bytes are reported as an Io error here and never reach the TOML parser.
  if (!text::is_valid_utf8(bytes)) return AppError::io("config.toml is not UTF-8 text");
  auto config = codex_toml::parse(bytes);
  if (!config.has_value()) return AppError::invalid(std::string(kUnreadableConfig));
  std::optional<ActiveProvider> active = active_velmo_provider(*config);
  if (!active) return std::optional<CodexCatalogScope>();

  // Both keys must be strings; a missing or non-string one leads to the unknown-catalog error
  // below, not to none.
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
  // An active provider whose catalog matches neither suffix is an error rather than none, so
  // key_catalog_scope never guesses a scope for it.
  return AppError::invalid(std::string(kUnknownCatalog));
}

Result<AppliedConfig> CodexConfigManager::apply(const ApiKey& key, std::string_view api_base_url,
                                                OfficialLogin login, CodexCatalogScope scope) {
  const HomeFiles files = read_home();
  const ParsedConfig config = parse_config(files.config_text());
  // Every check runs before the home folder is created or a backup taken, so a refused
  // configuration, key, identity or address leaves the home as it was.
  VELMO_TRY(check_config(config));
  const std::string provider_id = choose_provider_id(config);
  if (text::trim(key.key).empty()) return AppError::invalid(std::string(kEmptyKey));
  VELMO_TRY(validate_provider_identity(provider_id, kProviderName));
  const std::string base_url = VELMO_TRY(hub::normalize_public_api_base_url(api_base_url));
  VELMO_TRY(m_ops->create_directories(m_home));

  // The list is made before start_backup, so the new backup is absent from it until it is inserted
  // below.
  KnownBackups backups{backups_newest_first(), std::nullopt};
  PendingBackup backup = VELMO_TRY(start_backup(files));
  // The new backup is the baseline when the home was not managed before this apply; only
  // otherwise do the older ones need reading.
  if (!files.record.present && !selects_application_provider(config)) {
    backups.baseline = backup.folder;
  } else if (std::optional<Baseline> older = find_baseline(backups.newest_first)) {
    backups.baseline = older->folder;
  }
  // Inserting the new folder keeps the list in step with the folders on disk, so prune counts it
  // among the newest.
  config_backups::BackupSet::insert_newest_first(backups.newest_first, backup.folder);

  // The same trimmed key that was checked for blankness above becomes the bearer token.
  const std::string bearer_token(text::trim(key.key));
  const ProviderBlock block{provider_id, kProviderName, base_url, scope, bearer_token};
  auto text = applied_config_text(config, block);
  if (!text.has_value()) {
    // Nothing was changed: the backup is completed and stays, as after any failed apply.
    (void)m_backups.complete(backup);
    return text.error();
  }
  const AppliedConfig record = applied_record(key, base_url, login);
  // Passing the pending backup lets write_applied write its manifest together with the record and
  // config.toml.
  auto written = write_applied(*text, record, login, backups, &backup);
  if (!written.has_value()) {
    // The first error is the one the user needs; a failed restore leaves the backup in place.
    (void)restore_from(backup.folder);
    return written.error();
  }
  return record;
}

AppliedConfig CodexConfigManager::applied_record(const ApiKey& key, std::string_view base_url,
                                                 OfficialLogin login) const {
  AppliedConfig record;
  record.key_id = key.id;
  record.key_name = key.name;
  record.base_url = std::string(base_url);
  record.preserve_official_login = login == OfficialLogin::Preserve;
  // The manager's clock stamps the record, so an injected clock gives tests a fixed applied_at.
  record.applied_at = m_clock->utc_now();
  return record;
}

Result<void> CodexConfigManager::write_applied(const std::string& text, const AppliedConfig& record,
                                               OfficialLogin login, const KnownBackups& backups,
                                               PendingBackup* backup) {
  // The record is serialized before anything is written, so a serialization failure leaves the
  // home's files as they were.
  const std::string record_text = VELMO_TRY(write_applied_config(record));
  // The backup's manifest reaches storage together with the new files, before they replace
  // anything. The record is published before the configuration: a process killed between the
  // two leaves a home that counts as managed, so its next backup is never the baseline.
  const fs::FileWrite writes[] = {{file(kRecordFile), record_text}, {file(kConfigFile), text}};
  if (backup != nullptr) {
    VELMO_TRY(m_backups.complete_with(*backup, writes));
  } else {
    VELMO_TRY(fs::atomic_write_all(writes, *m_ops));
  }

  // auth.json goes only after the new config.toml is in place; Preserve keeps it, and an absent
  // auth.json is no error.
  if (login == OfficialLogin::Remove && fs::exists(file(kAuthFile), fs::Links::Follow)) {
    VELMO_TRY(fs::remove_written_file(file(kAuthFile), *m_ops));
  }
  // A pruning failure fails the whole write, so apply then restores its backup over the files just
  // written.
  return prune(backups);
}

Result<OfficialLoginFile> CodexConfigManager::switch_to_official() {
  const HomeFiles files = read_home();
  const ParsedConfig config = parse_config(files.config_text());
  std::string provider_id;
  // An unparsable config.toml has no table and so no active provider; the record alone then
  // decides below.
  if (config.table) {
    if (std::optional<ActiveProvider> active = active_velmo_provider(*config.table)) {
      provider_id = std::move(active->id);
    }
  }
  if (provider_id.empty()) {
    // Example: a config.toml edited by hand to another provider while .velmo-provider.json still
    // reads gives provider_id "velmo"; without a readable record there is nothing to undo.
    if (!files.record.bytes || !read_applied_config(*files.record.bytes).has_value()) {
      return AppError::invalid(std::string(kNotUsingVelmo));
    }
    provider_id = std::string(kProviderId);
  }

  KnownBackups backups{backups_newest_first(), std::nullopt};
  PendingBackup backup = VELMO_TRY(start_backup(files));
  // Found while the backup's copies travel to storage; the new backup, taken of a managed home,
  // is never the baseline.
  std::optional<Baseline> baseline = find_baseline(backups.newest_first);
  if (baseline) backups.baseline = baseline->folder;
  config_backups::BackupSet::insert_newest_first(backups.newest_first, backup.folder);

  std::optional<ParsedConfig> baseline_config;
  if (baseline) baseline_config = std::move(*baseline).parsed_config();
  auto text =
      switched_config_text(config, provider_id, baseline_config ? *baseline_config : no_baseline());
  // The official login comes back when the home has none and the baseline holds one.
  std::optional<std::string> login;
  // The login comes back only when the text was built, the home has no auth.json and the baseline
  // folder holds one, so an existing auth.json is never overwritten.
  if (text.has_value() && !files.auth.present && baseline &&
      fs::exists(baseline->folder / kAuthFile, fs::Links::Follow)) {
    auto bytes = m_ops->read_file(baseline->folder / kAuthFile);
    if (bytes.has_value()) {
      login = std::move(bytes).value();
    } else {
      // A failed read of the baseline's auth.json becomes the switch's error and takes the same
      // path as a failed text: the backup is completed and nothing is written.
      text = bytes.error();
    }
  }
  if (!text.has_value()) {
    // Nothing was changed: the backup is completed and stays, as after any failed switch.
    (void)m_backups.complete(backup);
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
    const std::string& text, const std::optional<std::string>& login, const KnownBackups& backups,
    PendingBackup& backup) {
  // The official login goes back before the configuration that selects the official provider,
  // so no moment leaves that provider selected without it; the backup's manifest reaches
  // storage with them, before either replaces anything.
  std::vector<fs::FileWrite> writes;
  // Without a login to put back, only config.toml is written, and an auth.json already in the home
  // stays as it was.
  if (login) writes.push_back({file(kAuthFile), *login});
  writes.push_back({file(kConfigFile), text});
  VELMO_TRY(m_backups.complete_with(backup, writes));

  // The record goes only after the new files are written; a missing record is skipped rather than
  // treated as an error.
  if (fs::exists(file(kRecordFile), fs::Links::Follow))
    VELMO_TRY(m_ops->remove_file(file(kRecordFile)));
  // As in apply, a pruning failure fails the switch, and switch_to_official then restores the
  // backup.
  VELMO_TRY(prune(backups));
  // The answer is read from disk after the writes, so a login that was already there, not only one
  // put back, also gives Present.
  return fs::exists(file(kAuthFile), fs::Links::Follow) ? OfficialLoginFile::Present
                                                        : OfficialLoginFile::Absent;
}

}  // namespace velmo

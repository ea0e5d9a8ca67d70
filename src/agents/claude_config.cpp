// The manager of the Claude configuration: finding its folders, applying a key, the status, the
// catalog scope, switching back, and the backups of the five files.

#include "agents/claude_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/fs.h"
#include "core/text.h"
#include "hub/hub.h"

namespace velmo {
namespace claude_config {
namespace {

constexpr std::string_view kNoDesktopDir = "无法确定 Claude Desktop 的配置目录。";
constexpr std::string_view kNoCodeDir = "无法确定 Claude Code 的配置目录。";
constexpr std::string_view kEmptyKey = "所选 Velmo API Key 为空。";
constexpr std::string_view kNotUsingVelmo = "Claude 当前没有使用 Velmo。";

constexpr std::string_view kDesktopConfigFile = "claude_desktop_config.json";
constexpr std::string_view kMetaFile = "_meta.json";
constexpr std::string_view kProfileBackupName = "profile.json";
constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kAppliedFile = "applied.json";

// Where each file stands among the files the backups hold, in their fixed order.
constexpr std::size_t kDesktopConfigIndex = 0;
constexpr std::size_t kMetaIndex = 1;
constexpr std::size_t kSettingsIndex = 3;
constexpr std::size_t kAppliedIndex = 4;
constexpr std::array<std::string_view, 5> kBackupNames = {
    kDesktopConfigFile, kMetaFile, kProfileBackupName, kSettingsFile, kAppliedFile};

// Only Claude Code reads a file whose JSON follows a byte-order mark.
ByteOrderMark mark_of(std::size_t index) {
  return index == kSettingsIndex ? ByteOrderMark::Skipped : ByteOrderMark::Refused;
}

using json::ordered_json;

// The manifest lists every managed file by its name in the backup, with whether it was copied.
class ClaudeManifestFormat final : public config_backups::ManifestFormat {
 public:
  Result<std::string> write(const std::vector<bool>& present,
                            time::TimePoint created_at) const override {
    BackupManifest manifest;
    for (std::size_t i = 0; i < kBackupNames.size(); ++i) {
      manifest.files.push_back({std::string(kBackupNames[i]), present.at(i)});
    }
    manifest.created_at = created_at;
    return write_manifest(manifest);
  }
  // A file counts as held when any element of its name says so.
  Result<std::vector<bool>> read(std::string_view text) const override {
    const BackupManifest manifest = VELMO_TRY(read_manifest(text));
    std::vector<bool> present(kBackupNames.size(), false);
    for (const BackedUpFile& file : manifest.files) {
      for (std::size_t i = 0; i < kBackupNames.size(); ++i) {
        if (file.present && file.name == kBackupNames[i]) present[i] = true;
      }
    }
    return present;
  }
};

const ClaudeManifestFormat& manifest_format() {
  static const ClaudeManifestFormat format;
  return format;
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/'))
    text.remove_suffix(1);
  return text;
}

// A profile id the library could name a file by: ASCII letters, digits and "-".
bool is_profile_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

const std::string* string_at(const ordered_json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

}  // namespace
}  // namespace claude_config

using namespace claude_config;

struct ClaudeConfigManager::LiveFiles {
  struct File {
    std::filesystem::path path;
    bool exists = false;   // its metadata could be read
    bool regular = false;  // a regular file, links followed: what a backup copies
    std::optional<std::string> bytes;
    std::optional<AppError> error;  // why reading it failed
  };
  std::array<File, kBackupNames.size()> files;

  // The object an edited file holds, as `read_existing_object` reads it.
  Result<ordered_json> object(std::size_t index) const {
    const File& file = files[index];
    if (!file.exists) return ordered_json::object();
    if (file.error) return *file.error;
    return parse_object(file.path, *file.bytes, mark_of(index));
  }
  // The byte-order mark an edited file begins with, which its new text keeps first.
  std::string_view mark(std::size_t index) const {
    const File& file = files[index];
    if (mark_of(index) == ByteOrderMark::Refused || !file.bytes) return {};
    return leading_byte_order_mark(*file.bytes);
  }
};

struct ClaudeConfigManager::Baseline {
  std::filesystem::path folder;
  // Its copies of the three edited files; an empty object for one it lacks or cannot read.
  ordered_json desktop_config = ordered_json::object();
  ordered_json meta = ordered_json::object();
  ordered_json settings = ordered_json::object();

  KeepEmpty holds(std::size_t index) const {
    return fs::regular_file_at(folder / kBackupNames[index]) ? KeepEmpty::Yes : KeepEmpty::No;
  }
};

ClaudeConfigManager::ClaudeConfigManager(std::filesystem::path desktop_dir,
                                         std::filesystem::path code_dir,
                                         std::filesystem::path state_dir, tasks::Clock& clock,
                                         fs::FileOps& ops)
    : m_desktop_dir(std::move(desktop_dir)),
      m_code_dir(std::move(code_dir)),
      m_state_dir(std::move(state_dir)),
      m_clock(&clock),
      m_ops(&ops),
      m_backups(m_state_dir / "backups",
                {{kDesktopConfigFile, m_desktop_dir / kDesktopConfigFile},
                 {kMetaFile, meta_path(m_desktop_dir)},
                 {kProfileBackupName, profile_path(m_desktop_dir)},
                 {kSettingsFile, m_code_dir / kSettingsFile},
                 {kAppliedFile, m_state_dir / kAppliedFile}},
                manifest_format(), config_backups::Listing::WithManifest, clock, ops) {}

Result<ClaudeConfigManager> ClaudeConfigManager::discover(const AppPaths& paths,
                                                          tasks::Clock& clock, fs::FileOps& ops) {
  auto support = paths::application_support_dir();
  if (!support.has_value()) return AppError::invalid(std::string(kNoDesktopDir));
  std::filesystem::path code_dir;
  const char* configured = std::getenv("CLAUDE_CONFIG_DIR");
  if (configured != nullptr && std::filesystem::path(configured).is_absolute()) {
    code_dir = configured;
  } else {
    auto home = paths::home_dir();
    if (!home.has_value()) return AppError::invalid(std::string(kNoCodeDir));
    code_dir = *home / ".claude";
  }
  return ClaudeConfigManager(*support / "Claude-3p", std::move(code_dir), paths.root / "claude",
                             clock, ops);
}

std::filesystem::path ClaudeConfigManager::profile_path(const std::filesystem::path& desktop_dir) {
  return desktop_dir / "configLibrary" / (std::string(PROFILE_ID) + ".json");
}

std::filesystem::path ClaudeConfigManager::meta_path(const std::filesystem::path& desktop_dir) {
  return desktop_dir / "configLibrary" / kMetaFile;
}

std::filesystem::path ClaudeConfigManager::desktop_config_path() const {
  return m_backups.files()[kDesktopConfigIndex].path;
}

std::filesystem::path ClaudeConfigManager::settings_path() const {
  return m_backups.files()[kSettingsIndex].path;
}

std::filesystem::path ClaudeConfigManager::applied_path() const {
  return m_backups.files()[kAppliedIndex].path;
}

ClaudeConfigManager::LiveFiles ClaudeConfigManager::read_live() const {
  LiveFiles live;
  for (std::size_t i = 0; i < live.files.size(); ++i) {
    LiveFiles::File& file = live.files[i];
    file.path = m_backups.files()[i].path;
    struct ::stat st {};
    file.exists = ::stat(file.path.c_str(), &st) == 0;
    file.regular = file.exists && S_ISREG(st.st_mode);
    if (!file.exists) continue;
    auto bytes = m_ops->read_file(file.path);
    if (bytes.has_value()) {
      file.bytes = std::move(bytes).value();
    } else {
      file.error = bytes.error();
    }
  }
  return live;
}

Result<AppliedClaudeConfig> ClaudeConfigManager::apply(const ApiKey& key,
                                                       std::string_view api_base_url,
                                                       ClaudeCatalogScope scope) {
  const std::string token(text::trim(key.key));
  if (token.empty()) return AppError::invalid(std::string(kEmptyKey));
  const std::string normalized = VELMO_TRY(hub::normalize_public_api_base_url(api_base_url));
  const std::string gateway = gateway_base_url(normalized, scope);
  // The objects validated here are the ones edited: nothing is read again before writing.
  const LiveFiles live = read_live();
  ordered_json desktop_config = VELMO_TRY(live.object(kDesktopConfigIndex));
  ordered_json meta = VELMO_TRY(live.object(kMetaIndex));
  ordered_json settings = VELMO_TRY(live.object(kSettingsIndex));

  std::vector<std::filesystem::path> folders = m_backups.folders_newest_first();
  config_backups::BackupSet::Pending backup = VELMO_TRY(start_backup(live));
  // The new backup is the baseline when the application did not manage the files before this
  // apply; only otherwise do the older ones need reading.
  std::optional<std::filesystem::path> baseline;
  if (!live.files[kAppliedIndex].regular && !selects_application_gateway(meta, settings)) {
    baseline = backup.folder;
  } else if (std::optional<Baseline> older = find_baseline(m_backups.listed(folders))) {
    baseline = std::move(older->folder);
  }
  config_backups::BackupSet::insert_newest_first(folders, backup.folder);

  AppliedClaudeConfig record;
  record.key_id = key.id;
  record.key_name = key.name;
  record.base_url = gateway;
  record.applied_at = m_clock->utc_now();
  apply_to_meta(meta);
  apply_to_desktop_config(desktop_config);
  apply_to_settings(settings, gateway, token);

  // The record takes its place first: a process killed after it leaves files that count as
  // managed, so the next backup is never taken for the baseline. The profile exists before
  // the library names it, and the library names it before Claude Desktop is switched to it.
  FileChanges changes;
  auto prepared = [&]() -> Result<void> {
    VELMO_TRY(changes.write_private(applied_path(), to_json(record)));
    VELMO_TRY(changes.write_private(profile_path(m_desktop_dir), gateway_profile(gateway, token)));
    VELMO_TRY(changes.write_private(meta_path(m_desktop_dir), meta));
    VELMO_TRY(changes.write_private(desktop_config_path(), desktop_config));
    return changes.write_private(settings_path(), settings, live.mark(kSettingsIndex));
  }();
  if (!prepared.has_value()) {
    // Nothing was changed: the backup is completed and stays, as after any failed apply.
    (void)m_backups.complete(backup);
    return prepared.error();
  }
  VELMO_TRY(change(changes, backup, std::move(folders), baseline));
  return record;
}

Result<void> ClaudeConfigManager::change(FileChanges& changes,
                                         config_backups::BackupSet::Pending& backup,
                                         std::vector<std::filesystem::path> folders,
                                         const std::optional<std::filesystem::path>& baseline) {
  auto changed = [&]() -> Result<void> {
    VELMO_TRY(changes.commit(m_backups, backup, *m_ops));
    return m_backups.prune(folders, baseline);
  }();
  if (!changed.has_value()) {
    // The backup this operation took, whatever the clock named it; the first error is the one
    // the user needs, and a failed restore leaves the backup in place.
    (void)restore_from(backup.folder);
    return changed.error();
  }
  return ok();
}

ClaudeEndpoint ClaudeConfigManager::desktop_endpoint() const {
  const ordered_json config =
      read_object(desktop_config_path(), *m_ops).value_or(ordered_json::object());
  const std::string* mode = string_at(config, "deploymentMode");
  if (mode == nullptr || *mode != kDeploymentMode) return ClaudeEndpoint{};
  const ordered_json meta =
      read_object(meta_path(m_desktop_dir), *m_ops).value_or(ordered_json::object());
  const std::string* applied_id = string_at(meta, "appliedId");
  if (applied_id == nullptr) return ClaudeEndpoint{false, std::nullopt, std::nullopt, false};

  std::optional<std::string> name;
  if (auto entries = meta.find("entries"); entries != meta.end() && entries->is_array()) {
    for (const ordered_json& entry : *entries) {
      const std::string* id = string_at(entry, "id");
      if (id == nullptr || *id != *applied_id) continue;
      if (const std::string* entry_name = string_at(entry, "name")) name = *entry_name;
      break;
    }
  }
  auto base_url = desktop_profile_base_url(m_desktop_dir, *applied_id, *m_ops);
  return endpoint(std::move(name),
                  base_url.has_value() ? std::move(base_url).value() : std::nullopt);
}

ClaudeConfigStatus ClaudeConfigManager::status() const {
  ClaudeConfigStatus status;
  status.current = read_json<AppliedClaudeConfig>(applied_path(), read_applied, *m_ops);
  status.desktop = desktop_endpoint();
  const ordered_json settings = read_object(settings_path(), *m_ops, mark_of(kSettingsIndex))
                                    .value_or(ordered_json::object());
  if (auto env = settings.find("env"); env != settings.end()) {
    const std::string* base_url = string_at(*env, "ANTHROPIC_BASE_URL");
    if (base_url != nullptr && !text::trim(*base_url).empty()) {
      status.code = endpoint(std::nullopt, *base_url);
    }
  }
  status.has_backup = !backups_newest_first().empty();
  return status;
}

Result<std::optional<std::string>> ClaudeConfigManager::desktop_profile_base_url(
    const std::filesystem::path& desktop_dir, std::string_view profile_id, fs::FileOps& ops) {
  if (!is_profile_id(profile_id)) return std::optional<std::string>();
  const ordered_json profile = VELMO_TRY(read_existing_object(
      desktop_dir / "configLibrary" / (std::string(profile_id) + ".json"), ops));
  const std::string* base_url = string_at(profile, "inferenceGatewayBaseUrl");
  if (base_url == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(*base_url);
}

Result<std::optional<ClaudeCatalogScope>> ClaudeConfigManager::active_catalog_scope() const {
  const std::optional<AppliedClaudeConfig> record =
      read_json<AppliedClaudeConfig>(applied_path(), read_applied, *m_ops);
  // A URL the application wrote: the record's, or any on the hub's domain.
  const auto scope_of = [&](std::string_view url) -> std::optional<ClaudeCatalogScope> {
    const std::string_view trimmed = without_trailing_slashes(text::trim(url));
    const bool recognised =
        (record && trimmed == without_trailing_slashes(record->base_url)) || is_velmo_url(url);
    if (!recognised) return std::nullopt;
    return trimmed.ends_with(kCatalogSuffix) ? ClaudeCatalogScope::All : ClaudeCatalogScope::Claude;
  };

  std::optional<ClaudeCatalogScope> desktop;
  const ordered_json config = VELMO_TRY(read_existing_object(desktop_config_path(), *m_ops));
  if (const std::string* mode = string_at(config, "deploymentMode");
      mode != nullptr && *mode == kDeploymentMode) {
    const ordered_json meta = VELMO_TRY(read_existing_object(meta_path(m_desktop_dir), *m_ops));
    if (const std::string* applied_id = string_at(meta, "appliedId");
        applied_id != nullptr && is_profile_id(*applied_id)) {
      const std::optional<std::string> base_url =
          VELMO_TRY(desktop_profile_base_url(m_desktop_dir, *applied_id, *m_ops));
      if (base_url) desktop = scope_of(*base_url);
    }
  }

  std::optional<ClaudeCatalogScope> code;
  const ordered_json settings =
      VELMO_TRY(read_existing_object(settings_path(), *m_ops, mark_of(kSettingsIndex)));
  if (auto env = settings.find("env"); env != settings.end()) {
    const std::string* base_url = string_at(*env, "ANTHROPIC_BASE_URL");
    if (base_url != nullptr && !text::trim(*base_url).empty()) code = scope_of(*base_url);
  }

  if (!desktop && !code) return std::optional(ClaudeCatalogScope::Claude);
  if (!desktop) return code;
  if (!code || *code == *desktop) return desktop;
  return std::optional<ClaudeCatalogScope>();
}

Result<void> ClaudeConfigManager::switch_to_official() {
  // Killed writes of the five files leave temporary files that hold the hub's key. An apply
  // killed before its first rename leaves nothing else, and switching back then refuses below:
  // they go first, whatever follows.
  for (const config_backups::ManagedFile& file : m_backups.files())
    fs::remove_leftover_temporaries(file.path, *m_ops);
  const ClaudeConfigStatus current = status();
  if (!current.current && !current.desktop.is_velmo && !current.code.is_velmo) {
    return AppError::invalid(std::string(kNotUsingVelmo));
  }
  std::vector<std::filesystem::path> folders = m_backups.folders_newest_first();
  std::optional<Baseline> baseline = find_baseline(m_backups.listed(folders));
  const Baseline empty;
  const Baseline& from = baseline ? *baseline : empty;
  const auto keep = [&](std::size_t index) { return baseline ? from.holds(index) : KeepEmpty::No; };

  const LiveFiles live = read_live();
  ordered_json desktop_config = VELMO_TRY(live.object(kDesktopConfigIndex));
  ordered_json meta = VELMO_TRY(live.object(kMetaIndex));
  ordered_json settings = VELMO_TRY(live.object(kSettingsIndex));

  config_backups::BackupSet::Pending backup = VELMO_TRY(start_backup(live));
  config_backups::BackupSet::insert_newest_first(folders, backup.folder);

  switch_desktop_config(desktop_config, from.desktop_config);
  switch_meta(meta, from.meta);
  switch_settings(settings, from.settings);

  // Claude Desktop leaves the gateway before the library stops naming the profile, and the
  // library before the profile goes; the record goes last, so a process killed on the way
  // leaves files that still count as managed.
  FileChanges changes;
  auto prepared = [&]() -> Result<void> {
    VELMO_TRY(
        changes.write_or_remove(desktop_config_path(), desktop_config, keep(kDesktopConfigIndex)));
    VELMO_TRY(changes.write_or_remove(meta_path(m_desktop_dir), meta, keep(kMetaIndex)));
    changes.remove(profile_path(m_desktop_dir));
    VELMO_TRY(changes.write_or_remove(settings_path(), settings, keep(kSettingsIndex),
                                      live.mark(kSettingsIndex)));
    changes.remove(applied_path());
    return ok();
  }();
  if (!prepared.has_value()) {
    (void)m_backups.complete(backup);
    return prepared.error();
  }
  std::optional<std::filesystem::path> kept;
  if (baseline) kept = baseline->folder;
  return change(changes, backup, std::move(folders), kept);
}

Result<config_backups::BackupSet::Pending> ClaudeConfigManager::start_backup(
    const LiveFiles& files) {
  std::array<std::optional<std::string_view>, kBackupNames.size()> contents;
  for (std::size_t i = 0; i < files.files.size(); ++i) {
    const LiveFiles::File& file = files.files[i];
    if (!file.regular) continue;
    if (file.error) return *file.error;
    contents[i] = *file.bytes;
  }
  return m_backups.start(contents);
}

Result<std::filesystem::path> ClaudeConfigManager::create_backup() {
  config_backups::BackupSet::Pending backup = VELMO_TRY(start_backup(read_live()));
  VELMO_TRY(m_backups.complete(backup));
  return std::move(backup.folder);
}

std::vector<std::filesystem::path> ClaudeConfigManager::backups_newest_first() const {
  return m_backups.newest_first();
}

std::optional<ClaudeConfigManager::Baseline> ClaudeConfigManager::find_baseline(
    const std::vector<std::filesystem::path>& newest_first) const {
  std::optional<Baseline> found;
  const auto unmanaged = [&](const std::filesystem::path& folder) {
    const auto copy = [&](std::size_t index) {
      return read_object(folder / kBackupNames[index], *m_ops, mark_of(index))
          .value_or(ordered_json::object());
    };
    Baseline candidate{folder, copy(kDesktopConfigIndex), copy(kMetaIndex), copy(kSettingsIndex)};
    // Files that select the application's gateway were managed even without the record: the
    // process that wrote them was killed before the record, or the record was deleted.
    if (selects_application_gateway(candidate.meta, candidate.settings)) return false;
    found = std::move(candidate);
    return true;
  };
  (void)m_backups.find_baseline(newest_first, kAppliedIndex, unmanaged);
  return found;
}

std::optional<std::filesystem::path> ClaudeConfigManager::baseline_backup(
    const std::vector<std::filesystem::path>& newest_first) const {
  std::optional<Baseline> baseline = find_baseline(newest_first);
  if (!baseline) return std::nullopt;
  return std::move(baseline->folder);
}

Result<void> ClaudeConfigManager::restore_from(const std::filesystem::path& backup) {
  const std::vector<bool> present = VELMO_TRY(m_backups.presence(backup));
  for (std::size_t i = 0; i < present.size(); ++i) {
    VELMO_TRY(m_backups.restore_file(backup, i, present[i]));
  }
  return ok();
}

Result<void> ClaudeConfigManager::prune_backups() {
  const std::vector<std::filesystem::path> folders = m_backups.folders_newest_first();
  std::optional<std::filesystem::path> baseline;
  if (std::optional<Baseline> found = find_baseline(m_backups.listed(folders))) {
    baseline = std::move(found->folder);
  }
  return m_backups.prune(folders, baseline);
}

}  // namespace velmo

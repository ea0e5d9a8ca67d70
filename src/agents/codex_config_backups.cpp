// The backups of a Codex home: taking, listing, the baseline, restoring and pruning, on the
// backup set the Codex and Claude managers share.

#include <string>
#include <utility>

#include "agents/codex_config.h"
#include "agents/codex_config_internal.h"
#include "core/text.h"

namespace velmo {
namespace codex_config {
namespace {

constexpr std::string_view kNoBackup = "没有可恢复的上一份 Codex 配置。";

}  // namespace
}  // namespace codex_config

using namespace codex_config;

CodexConfigManager::CodexConfigManager(std::filesystem::path home, tasks::Clock& clock,
                                       fs::FileOps& ops)
    : m_home(std::move(home)),
      m_clock(&clock),
      m_ops(&ops),
      m_backups(m_home / kBackupsFolder,
                {{kConfigFile, m_home / kConfigFile},
                 {kAuthFile, m_home / kAuthFile},
                 {kMetadataFile, m_home / kRecordFile}},
                manifest_format(), config_backups::Listing::EveryFolder, clock, ops) {}

Result<std::filesystem::path> CodexConfigManager::create_backup() {
  PendingBackup backup = VELMO_TRY(start_backup(read_home()));
  VELMO_TRY(m_backups.complete(backup));
  return std::move(backup.folder);
}

Result<CodexConfigManager::PendingBackup> CodexConfigManager::start_backup(const HomeFiles& files) {
  std::optional<std::string_view> contents[3];
  for (const HomeFiles::File* home_file : {&files.config, &files.auth, &files.record}) {
    if (home_file->error) return *home_file->error;
  }
  if (files.config.present) contents[kConfigIndex] = *files.config.bytes;
  if (files.auth.present) contents[kAuthIndex] = *files.auth.bytes;
  if (files.record.present) contents[kRecordIndex] = *files.record.bytes;
  return m_backups.start(contents);
}

std::vector<std::filesystem::path> CodexConfigManager::backups_newest_first() const {
  return m_backups.newest_first();
}

std::optional<CodexConfigManager::Baseline> CodexConfigManager::find_baseline(
    const std::vector<std::filesystem::path>& newest_first) const {
  std::optional<Baseline> found;
  const auto unmanaged = [&](const std::filesystem::path& folder) {
    auto bytes = m_ops->read_file(folder / kConfigFile);
    const bool readable = bytes.has_value() && text::is_valid_utf8(*bytes);
    std::string text = readable ? std::move(bytes).value() : std::string();
    if (!may_select_application_provider(text)) {
      found = Baseline{folder, std::move(text)};
      return true;
    }
    ParsedConfig config = parse_config(std::move(text));
    // A home whose configuration selects the application's provider was managed even when the
    // record is missing: the process that wrote the configuration died before the record.
    if (selects_application_provider(config)) return false;
    found = Baseline{folder, std::move(config)};
    return true;
  };
  (void)m_backups.find_baseline(newest_first, kRecordIndex, unmanaged);
  return found;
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
  const std::vector<bool> present = VELMO_TRY(m_backups.presence(backup));
  // Files the backup holds go back before the configuration, files it lacks go after it: the
  // login is there before a configuration that selects the official provider, and the record
  // before one that selects the application's.
  for (std::size_t index : {kAuthIndex, kRecordIndex}) {
    if (present[index]) VELMO_TRY(m_backups.restore_file(backup, index, true));
  }
  VELMO_TRY(m_backups.restore_file(backup, kConfigIndex, present[kConfigIndex]));
  for (std::size_t index : {kAuthIndex, kRecordIndex}) {
    if (!present[index]) VELMO_TRY(m_backups.restore_file(backup, index, false));
  }
  return ok();
}

Result<std::optional<AppliedConfig>> CodexConfigManager::restore_latest() {
  const std::vector<std::filesystem::path> backups = backups_newest_first();
  if (backups.empty()) return AppError::invalid(std::string(kNoBackup));
  VELMO_TRY(restore_from(backups.front()));
  return current();
}

Result<void> CodexConfigManager::prune_backups() {
  KnownBackups backups{backups_newest_first(), std::nullopt};
  if (std::optional<Baseline> baseline = find_baseline(backups.newest_first)) {
    backups.baseline = baseline->folder;
  }
  return prune(backups);
}

Result<void> CodexConfigManager::prune(const KnownBackups& backups) {
  return m_backups.prune(backups.newest_first, backups.baseline);
}

}  // namespace velmo

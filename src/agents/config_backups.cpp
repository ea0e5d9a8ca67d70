/*
 * Implements the backup set. `start` picks a fresh timestamped folder under the root, records it
 * as last taken, begins writing the copies and renders the manifest text. `complete` or
 * `complete_with` then flushes those copies before the manifest is written. Listing reads the root
 * directly, sorts names in descending byte order and, by the listing rule, may keep only folders
 * with a manifest. `find_baseline` and `prune` consume such lists, and `prune` spares the folder
 * `start` last recorded. File changes pass through the injected `fs::FileOps`, while listing and
 * existence checks query the file system directly.
 */
#include "agents/config_backups.h"
#include "core/fs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <utility>

namespace velmo::config_backups {
namespace {

// Compares only the last path component by bytes, the same order `folders_newest_first` sorts by.
// A suffixed name beats the plain name it extends, because a prefix sorts first.
bool newer(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.filename().string() > b.filename().string();
}

}  // namespace

// A missing or non-string value fails inside the reader. Only a string that does not parse as RFC
// 3339 gets the Json error built here, and that error quotes the text.
Result<time::TimePoint> read_time(const json::ObjectReader& reader, std::string_view key) {
  std::string text = VELMO_TRY(reader.required<std::string>(json::Key(key)));
  auto when = time::parse_rfc3339(text);
  if (!when.has_value()) {
    return AppError::json("invalid value: string \"" + text + "\", expected an RFC 3339 time");
  }
  return *when;
}

BackupSet::BackupSet(std::filesystem::path root, std::vector<ManagedFile> files,
                     const ManifestFormat& format, Listing listing, tasks::Clock& clock,
                     fs::FileOps& ops)
    : m_root(std::move(root)),
      m_files(std::move(files)),
      m_format(&format),
      m_listing(listing),
      m_clock(&clock),
      m_ops(&ops) {}

Result<BackupSet::Pending> BackupSet::start(
    std::span<const std::optional<std::string_view>> contents) {
  VELMO_TRY(m_ops->create_directories(m_root));
  const std::string stamp = time::format_backup_stamp(m_clock->utc_now());
  std::filesystem::path folder = m_root / stamp;
  // The bare stamp is used when no entry holds it; otherwise stamp-1, stamp-2 and so on are tried.
  // For example, two backups in the same millisecond give "…-123" and then "…-123-1".
  for (int suffix = 1; fs::exists(folder, fs::Links::Replace); ++suffix) {
    folder = m_root / (stamp + "-" + std::to_string(suffix));
  }
  // The copies hold tokens and logins: only the owner may enter.
  VELMO_TRY(m_ops->create_directory(folder, 0700));
  // This is recorded before any copy is written, so even when a later step fails, `prune` still
  // spares this folder and `last_taken` reports it.
  m_last_taken = folder;

  std::vector<bool> present;
  std::vector<fs::FileWrite> copies;
  for (std::size_t i = 0; i < m_files.size(); ++i) {
    // Entries past the end of `contents`, and entries that are none, count as absent. They get no
    // copy and are marked absent in the manifest.
    const bool has = i < contents.size() && contents[i].has_value();
    present.push_back(has);
    if (has) copies.push_back({folder / m_files[i].backup_name, *contents[i]});
  }
  // The copies travel to storage while the operation settles what it writes; the manifest,
  // which marks the backup complete, follows once they are there.
  fs::NewFiles started = VELMO_TRY(fs::NewFiles::start(copies, *m_ops));
  // The manifest is rendered here from a second clock reading, but it is kept only as text in
  // `Pending`. It reaches the disk in `complete_with`.
  std::string manifest = VELMO_TRY(m_format->write(present, m_clock->utc_now()));
  return Pending{std::move(folder), std::move(manifest), std::move(started)};
}

Result<void> BackupSet::complete(Pending& backup) {
  return complete_with(backup, {});
}

Result<void> BackupSet::complete_with(Pending& backup, std::span<const fs::FileWrite> replaced) {
  // Flushing first means no folder ever gets a manifest while its copies could still be lost. A
  // flush failure returns before the manifest or any replaced file is written.
  VELMO_TRY(backup.copies.flush());
  const fs::FileWrite manifest{backup.folder / kManifestFile, backup.manifest};
  return fs::write_together(std::span(&manifest, 1), replaced, *m_ops);
}

Result<std::filesystem::path> BackupSet::create(
    std::span<const std::optional<std::string_view>> contents) {
  Pending backup = VELMO_TRY(start(contents));
  VELMO_TRY(complete(backup));
  return std::move(backup.folder);
}

std::vector<std::filesystem::path> BackupSet::folders_newest_first() const {
  std::vector<std::string> names;
  DIR* listing = ::opendir(m_root.c_str());
  // A missing or unreadable root gives an empty list, not an error.
  if (listing == nullptr) return {};
  while (const struct dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // `d_type` is only a hint; file systems that don't fill it in report DT_UNKNOWN. Those
    // entries, and links, are resolved with stat, and entries that stat cannot resolve are left
    // out.
    bool folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      // Follows links, so a link to a folder counts as a folder.
      struct ::stat st {};
      folder = ::stat((m_root / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder) names.emplace_back(name);
  }
  ::closedir(listing);
  // Descending byte order; a name that is a prefix of another sorts after it, so a "-1" folder
  // comes before the plain one of the same millisecond.
  std::sort(names.begin(), names.end(), std::greater<>());
  std::vector<std::filesystem::path> folders;
  folders.reserve(names.size());
  for (const std::string& name : names)
    folders.push_back(m_root / name);
  return folders;
}

std::vector<std::filesystem::path> BackupSet::listed(
    std::vector<std::filesystem::path> folders) const {
  // With EveryFolder the list passes through unchanged. With WithManifest, folders whose manifest
  // is not a regular file are dropped, which, given the write order in `complete_with`, leaves out
  // backups that never finished.
  if (m_listing == Listing::WithManifest) {
    std::erase_if(folders, [](const std::filesystem::path& folder) {
      return !fs::regular_file_at(folder / kManifestFile);
    });
  }
  return folders;
}

std::vector<std::filesystem::path> BackupSet::newest_first() const {
  return listed(folders_newest_first());
}

void BackupSet::insert_newest_first(std::vector<std::filesystem::path>& newest_first,
                                    const std::filesystem::path& folder) {
  // Inserts before the first entry the folder is newer than, so an equal name goes after its twin.
  // For example, "B" into ["C","A"] stops at "A" and gives ["C","B","A"]; into an empty list it
  // lands at the end.
  const auto at = std::find_if(newest_first.begin(), newest_first.end(),
                               [&](const auto& other) { return newer(folder, other); });
  newest_first.insert(at, folder);
}

Result<std::vector<bool>> BackupSet::presence(const std::filesystem::path& folder) const {
  const std::string text = VELMO_TRY(m_ops->read_file(folder / kManifestFile));
  return m_format->read(text);
}

std::optional<std::filesystem::path> BackupSet::find_baseline(
    const std::vector<std::filesystem::path>& newest_first, std::size_t record,
    const std::function<bool(const std::filesystem::path&)>& unmanaged) const {
  for (const std::filesystem::path& folder : newest_first) {
    auto present = presence(folder);
    // Skips folders whose manifest can't be read or parsed, whose presence list is too short to
    // cover `record`, or which hold that record. In a newest-first list, the first folder
    // `unmanaged` accepts is therefore the newest qualifying one.
    if (!present.has_value() || record >= present->size() || (*present)[record]) continue;
    if (unmanaged(folder)) return folder;
  }
  return std::nullopt;
}

Result<void> restore_file(const std::filesystem::path& backup_file,
                          const std::filesystem::path& target, bool present, fs::FileOps& ops) {
  if (present) {
    // The whole copy is read before the target is touched, so a failed read leaves the target as
    // it was.
    const std::string bytes = VELMO_TRY(ops.read_file(backup_file));
    return fs::atomic_write(target, bytes, ops);
  }
  return fs::remove_written_file(target, ops);
}

Result<void> BackupSet::restore_file(const std::filesystem::path& folder, std::size_t index,
                                     bool present) const {
  // `at` throws std::out_of_range for an index past the managed files.
  const ManagedFile& file = m_files.at(index);
  return config_backups::restore_file(folder / file.backup_name, file.path, present, *m_ops);
}

Result<void> BackupSet::prune(const std::vector<std::filesystem::path>& newest_first,
                              const std::optional<std::filesystem::path>& baseline) const {
  // Starting at index kBackupsKept always spares the first 10 entries. With 13 folders, only
  // indexes 10 to 12 are candidates; with 10 or fewer, nothing is deleted.
  for (std::size_t i = kBackupsKept; i < newest_first.size(); ++i) {
    const std::filesystem::path& folder = newest_first[i];
    if (baseline && folder == *baseline) continue;
    // A backup this operation took may be what rolls it back, however the clock named it.
    if (m_last_taken && folder == *m_last_taken) continue;
    // A failed removal returns at once and leaves the later folders in place.
    VELMO_TRY(m_ops->remove_all(folder));
  }
  return ok();
}

}  // namespace velmo::config_backups

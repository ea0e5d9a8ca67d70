#pragma once

// The backups an agent configuration manager takes before it changes the files it manages: one
// folder per backup, named by the UTC time ("%Y%m%d-%H%M%S-%3f", then "-1", "-2", … when that
// name is taken), holding a copy of each managed file that existed and a manifest that says which
// did. The manifest is written last and marks the backup complete. Newest first is descending
// byte order of the folder names. Pruning keeps the 10 newest folders, the baseline (the newest
// backup taken while the application did not manage the files, which the manager chooses) and
// the backup this set took last, which the operation under way may still need to roll back.
//
// The Codex and Claude managers differ in the files, the manifest's form and which folders are
// listed; what counts as present when a backup is taken is the caller's, which passes the bytes
// it read. Backup folders are created 0700 and copies 0600: they hold tokens and logins. Every
// change goes through the `fs::FileOps` given, so tests can fail any step.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/tasks.h"
#include "core/time.h"

namespace velmo::config_backups {

inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::size_t kBackupsKept = 10;

// The required RFC 3339 time at `key` of a manifest or an applied record.
Result<time::TimePoint> read_time(const json::ObjectReader& reader, std::string_view key);

// Puts a backup copy back when `present` (read whole, replaced atomically), else deletes
// `target` when it exists (`fs::remove_written_file`).
Result<void> restore_file(const std::filesystem::path& backup_file,
                          const std::filesystem::path& target, bool present,
                          fs::FileOps& ops = fs::system_file_ops());

// One file the backups hold: its name inside a backup folder, and the file itself.
struct ManagedFile {
  std::string_view backup_name;
  std::filesystem::path path;
};

// How one kind of backup writes and reads its manifest. Presence lists follow the order of the
// set's managed files.
class ManifestFormat {
 public:
  virtual ~ManifestFormat() = default;
  virtual Result<std::string> write(const std::vector<bool>& present,
                                    time::TimePoint created_at) const = 0;
  // Json when the text is not a manifest of this kind.
  virtual Result<std::vector<bool>> read(std::string_view text) const = 0;
};

// Which backup folders count as backups for listing and for being the baseline. Pruning always
// considers every folder.
enum class Listing {
  EveryFolder,   // any folder, or link to one
  WithManifest,  // a folder that holds the manifest as a regular file
};

class BackupSet {
 public:
  BackupSet(std::filesystem::path root, std::vector<ManagedFile> files,
            const ManifestFormat& format, Listing listing, tasks::Clock& clock, fs::FileOps& ops);

  const std::filesystem::path& root() const { return m_root; }
  std::span<const ManagedFile> files() const { return m_files; }

  // A backup whose copies are written and on their way to storage, and whose manifest is still
  // to be written: after the copies are flushed, together with the files the operation then
  // replaces, so that one flush covers them all.
  struct Pending {
    std::filesystem::path folder;
    std::string manifest;
    fs::NewFiles copies;
  };

  // Creates the next free folder and starts writing a copy of every file whose `contents` (one
  // per managed file, in order) is not none. The folder it creates is the one last taken.
  Result<Pending> start(std::span<const std::optional<std::string_view>> contents);
  // Flushes the copies and writes the manifest alone, for an operation that changes nothing.
  Result<void> complete(Pending& backup);
  // Flushes the copies, then writes the manifest and replaces `replaced` with one flush of
  // all (`fs::write_together`): the backup is complete before any of them changes.
  Result<void> complete_with(Pending& backup, std::span<const fs::FileWrite> replaced);
  // `start` and `complete`.
  Result<std::filesystem::path> create(std::span<const std::optional<std::string_view>> contents);

  // Every folder (links to folders included), newest first; empty when none can be listed.
  std::vector<std::filesystem::path> folders_newest_first() const;
  // The backups the listing rule keeps, newest first.
  std::vector<std::filesystem::path> newest_first() const;
  std::vector<std::filesystem::path> listed(std::vector<std::filesystem::path> folders) const;
  // Puts a folder into a newest-first list where its name sorts.
  static void insert_newest_first(std::vector<std::filesystem::path>& newest_first,
                                  const std::filesystem::path& folder);

  // Which managed files the folder's manifest says it holds: Io when the manifest cannot be
  // read, Json when it is not one.
  Result<std::vector<bool>> presence(const std::filesystem::path& folder) const;
  // The first backup of the list whose manifest reads, says the file at `record` (the
  // application's record) was absent, and which `unmanaged` accepts.
  std::optional<std::filesystem::path> find_baseline(
      const std::vector<std::filesystem::path>& newest_first, std::size_t record,
      const std::function<bool(const std::filesystem::path&)>& unmanaged) const;

  // Puts managed file `index` back from the folder's copy when `present`, else deletes it when
  // it exists.
  Result<void> restore_file(const std::filesystem::path& folder, std::size_t index,
                            bool present) const;

  // Deletes every folder of `newest_first` (a list of every folder) past the 10 newest, except
  // the baseline and the one last taken; the first failure stops it.
  Result<void> prune(const std::vector<std::filesystem::path>& newest_first,
                     const std::optional<std::filesystem::path>& baseline) const;

  const std::optional<std::filesystem::path>& last_taken() const { return m_last_taken; }

 private:
  std::filesystem::path m_root;
  std::vector<ManagedFile> m_files;
  const ManifestFormat* m_format;
  Listing m_listing;
  tasks::Clock* m_clock;
  fs::FileOps* m_ops;
  std::optional<std::filesystem::path> m_last_taken;
};

}  // namespace velmo::config_backups

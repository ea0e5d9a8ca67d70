#pragma once

// The agent runtime that ships inside the application: its release folder under the data
// folder's `runtime`, the release record, and installation from the two archives in the
// resource folder `Kestrin`.
//
// A published release is never edited in place. An installation builds a complete release in a
// staging folder inside `releases`, then `activate` publishes it with two renames in that same
// folder (the current release moved aside first, rolled back when the second rename fails).
// Releases moved aside, and releases of earlier versions, are deleted only when no running
// process uses them.
//
// Archives are judged entry by entry before each entry is written (core/archive.h): an entry
// outside the one expected top-level folder, a parent reference, an absolute path, a device or
// pipe, or any link refuses the whole archive. Only folders and regular files are ever written,
// below the destination, never through a symbolic link; a regular file keeps its stored
// permission bits (masked to 0777) and modification time.
//
// Nothing here locks: installations run under the application's operation lock; `inspect` and
// the start-up clean-up run without it and only read, or delete folders no process uses.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive.h"
#include "core/error.h"
#include "core/fs.h"

namespace velmo {

namespace platform {
class ProcessTable;
}  // namespace platform

namespace runtime {

inline constexpr std::string_view kReleaseName = "kestrin-v0.2.12-darwin-arm64";
inline constexpr std::string_view kReleasesFolder = "releases";
inline constexpr std::string_view kLauncherName = "velmo-kestrin";
inline constexpr std::string_view kMetadataName = ".velmo-runtime.json";
inline constexpr std::string_view kRuntimeExecutableName = "kestrin";
inline constexpr std::string_view kPackageDistName = "package-dist";
inline constexpr std::string_view kOverlayFolderName = ".velmo-overlay";

// In the resource folder.
inline constexpr std::string_view kResourceFolder = "Kestrin";
inline constexpr std::string_view kBaseArchiveName =
    "kestrin-v0.2.12-velmo-core-darwin-arm64.tar.gz";
inline constexpr std::string_view kOverlayArchiveName =
    "kestrin-cli-v0.2.12-velmo.11-package-dist.tar.gz";

// The launcher's Node.js: the one inside the installed ChatGPT desktop application.
inline constexpr std::string_view kNodeExecutable =
    "/Applications/ChatGPT.app/Contents/Resources/cua_node/bin/node";

// The values this build pins: written into every release record and required of it, and (the
// two digests) the SHA-256 of the two archives the build ships.
struct RuntimePins {
  std::string version;
  std::string commit;
  std::string archive_sha256;
  std::string overlay_version;
  std::string overlay_sha256;
  std::string runtime_profile;

  friend bool operator==(const RuntimePins&, const RuntimePins&) = default;
};

// The pins compiled into the application; the digests are computed by the build from the
// archives it ships.
const RuntimePins& bundled_pins();

// The release record, `.velmo-runtime.json`.
struct RuntimeMetadata {
  std::string version;
  std::string commit;
  std::string archive_sha256;
  std::optional<std::string> overlay_version;
  std::optional<std::string> overlay_sha256;
  std::optional<std::string> runtime_profile;

  friend bool operator==(const RuntimeMetadata&, const RuntimeMetadata&) = default;
};

// Pretty-printed, two-space indent, the six keys in order (a missing optional value as null),
// no line feed after the closing brace.
Result<std::string> write_runtime_metadata(const RuntimeMetadata& record);
// One JSON document; the three base keys required; the others optional (null reads as none);
// other keys ignored; a known key given twice or of the wrong type is `Json`.
Result<RuntimeMetadata> read_runtime_metadata(std::string_view text);

// The record a release of these pins carries.
RuntimeMetadata metadata_for(const RuntimePins& pins);

// The launcher script `velmo-kestrin`, 311 bytes.
std::string_view launcher_script();

// SHA-256 of a file as 64 lowercase hexadecimal characters, read 1 MiB at a time.
Result<std::string> sha256_file(const std::filesystem::path& path);

// 24 lowercase hexadecimal characters from 12 random bytes; Component
// "无法创建安装临时目录：" and the cause when the random source fails.
Result<std::string> random_suffix();

// ---------------------------------------------------------------------------------------------
// Archives

enum class ArchiveKind {
  Base,     // one top-level folder, the release folder
  Overlay,  // one top-level folder, `dist`
};

using archive::EntryType;
using EntryAction = archive::Verdict;
using archive::path_components;

// The verdict on one entry before anything of it is written: written, skipped (parts of the
// base runtime this application never uses), or the archive refused with the error the user
// sees. Pure: looks at nothing but its arguments.
Result<EntryAction> judge_entry(ArchiveKind kind, std::string_view path, EntryType type);

// Reads a gzip-compressed tar archive held in memory and judges every entry as extraction
// would, writing nothing. For checking archives from outside without touching the disk.
Result<void> check_archive_entries(ArchiveKind kind, std::span<const std::uint8_t> archive);

// Unpacks the base archive below `destination`; the first refused entry ends it, and what was
// written stays for the caller's staging guard to remove.
Result<void> extract_archive(const std::filesystem::path& archive,
                             const std::filesystem::path& destination);
// The same for the overlay archive, with its own refusals and no skipped entries.
Result<void> extract_overlay_archive(const std::filesystem::path& archive,
                                     const std::filesystem::path& destination);

// ---------------------------------------------------------------------------------------------
// Installation steps on a staged release

// Verifies the overlay archive against `pins` and swaps its `dist` in as `package-dist`.
Result<void> install_verified_overlay(const std::filesystem::path& resource_dir,
                                      const std::filesystem::path& staged,
                                      const RuntimePins& pins = bundled_pins(),
                                      fs::FileOps& ops = fs::system_file_ops());

// Removes the parts of the base runtime this application never uses.
Result<void> prune_optional_runtime_assets(const std::filesystem::path& staged,
                                           fs::FileOps& ops = fs::system_file_ops());

// Writes `velmo-kestrin` (mode 0755) into the staged release, in place of whatever stands at
// that name (a link itself, never what it leads to).
Result<void> write_platform_launcher(const std::filesystem::path& staged,
                                     fs::FileOps& ops = fs::system_file_ops());

// Copies a folder with its permission bits; symbolic links are copied as links, other kinds of
// entry (sockets, pipes) are passed over.
Result<void> copy_directory(const std::filesystem::path& source,
                            const std::filesystem::path& target,
                            fs::FileOps& ops = fs::system_file_ops());

// ---------------------------------------------------------------------------------------------
// Names in `releases`

enum class EntryKind { Folders, RegularFiles };

// The entries of `folder` whose own type (links not followed) is the kind asked for, in listing
// order; names that are not valid UTF-8 and entries whose type cannot be read are passed over.
// A folder that cannot be listed gives none.
std::vector<std::string> directory_names(const std::filesystem::path& folder, EntryKind kind);

// The names that denote releases of other versions.
std::vector<std::string> stale_release_names(const std::vector<std::string>& names);

}  // namespace runtime

// The verdict on the installed release.
enum class RuntimeState { Missing, WrongVersion, Ready };

// "missing", "wrong_version", "ready".
std::string_view runtime_state_name(RuntimeState state);

// A progress text of a long operation; the callee never waits on it.
using ProgressCallback = std::function<void(std::string_view message)>;

// Removes a staging folder with everything in it when it ends, once, ignoring failures.
class StagingCleanup {
 public:
  explicit StagingCleanup(std::filesystem::path folder, fs::FileOps& ops = fs::system_file_ops())
      : m_folder(std::move(folder)), m_ops(&ops) {}
  StagingCleanup(const StagingCleanup&) = delete;
  StagingCleanup& operator=(const StagingCleanup&) = delete;
  ~StagingCleanup() { finish(); }

  void finish();

 private:
  std::filesystem::path m_folder;
  fs::FileOps* m_ops;
  bool m_done = false;
};

// The runtime's releases under one runtime folder. A plain value built for one operation; all
// state lives on disk.
class RuntimeManager {
 public:
  // What the manager works with besides the folder; tests replace any of them.
  struct Dependencies {
    const runtime::RuntimePins* pins = nullptr;   // none: the bundled pins
    platform::ProcessTable* processes = nullptr;  // none: the system's
    fs::FileOps* ops = nullptr;                   // none: the system's
  };

  explicit RuntimeManager(std::filesystem::path runtime_dir);
  RuntimeManager(std::filesystem::path runtime_dir, Dependencies deps);

  const std::filesystem::path& runtime_dir() const { return m_runtime_dir; }
  std::filesystem::path releases_dir() const;
  std::filesystem::path release_dir() const;
  std::filesystem::path executable() const;
  std::filesystem::path metadata_path() const;

  // Writes the record of this build's pins into `release` (a staged release), in place of
  // whatever stands at its name.
  Result<void> write_metadata(const std::filesystem::path& release) const;

  RuntimeState inspect() const;
  bool base_release_ready() const;

  // Installs from the archives in `resource_dir`/Kestrin (or repairs from the installed copy
  // when its base is current) and publishes the result. The caller holds the operation lock and
  // has stopped a running background service. Staging folders that installations killed before
  // their end left behind are removed first; one that a running installation holds is left.
  Result<void> install_from_bundle(const std::filesystem::path& resource_dir,
                                   const ProgressCallback& progress) const;

  // Publishes a staged release in place of the current one.
  Result<void> activate(const std::filesystem::path& staged) const;

  void cleanup_stale_versions_best_effort() const;
  void discard_bundled_archive_if_ready() const;

 private:
  Result<void> install_road(const std::filesystem::path& resource_dir,
                            const ProgressCallback& progress) const;
  Result<void> repair_road(const std::filesystem::path& resource_dir,
                           const ProgressCallback& progress) const;
  Result<void> finish_staged(const std::filesystem::path& resource_dir,
                             const std::filesystem::path& staged) const;
  void remove_abandoned_staging() const;
  const runtime::RuntimePins& pins() const;
  platform::ProcessTable& processes() const;
  fs::FileOps& ops() const;

  std::filesystem::path m_runtime_dir;
  Dependencies m_deps;
};

}  // namespace velmo

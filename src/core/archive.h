#pragma once

// Unpacking a gzip-compressed tar archive into a folder, every entry judged before anything of
// it is written.
//
// Each entry is judged in archive order, first by the checks every archive gets, then by the
// caller's own rules; the first refusal ends the run with the caller's error, and what was
// written before it stays for the caller to remove (unpack into a staging folder of its own).
// The checks every archive gets:
// - the path must be relative, not empty, and free of parent references ("..");
// - a device, pipe or socket is never written;
// - a symbolic link must lead below its own folder (relative, no parent reference), so that no
//   chain of links leads outside the destination; a hard link must name a path that passes the
//   path checks.
// Writing never follows a symbolic link: every folder on the way is opened without following
// one, so an entry whose way passes through a link (one written earlier, or one already in the
// destination) is refused as lying outside, and an existing file is replaced, never written
// through. Folders are created with mode 0777 before the umask; a regular file gets its stored
// permission bits without the set-user-ID, set-group-ID and sticky bits, and its stored
// modification time; ownership and extended attributes are not restored.
//
// The archive is streamed through a 32 KiB buffer and never held in memory. Folders on the way
// stay open from one entry to the next (up to a bound), so an entry costs the same system calls
// however deep it lies.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velmo::archive {

// What an entry is, as its header says.
enum class EntryType {
  Directory,
  File,
  Symlink,
  Hardlink,
  Other,  // a device, pipe or socket
};

struct Entry {
  std::string_view path;                         // as stored
  std::span<const std::string_view> components;  // `path_components` of the path
  EntryType type = EntryType::File;
  std::string_view link;  // a link's target as stored; empty for other entries
};

enum class Verdict { Write, Skip };

// Why the checks every archive gets refuse an entry.
enum class Refusal {
  UnsafePath,   // empty, absolute, or with a parent reference
  Special,      // a device, pipe or socket
  LinkOutside,  // a link that could lead outside the destination
  Outside,      // its way passes through a symbolic link
};

// What a caller adds to the common checks.
struct Policy {
  // The caller's verdict on an entry whose path passed the common checks; an error refuses the
  // archive with it. Entries it skips are neither written nor checked further.
  std::function<Result<Verdict>(const Entry&)> judge;
  // The error that refuses the archive when the common checks refuse an entry.
  std::function<AppError(Refusal, const Entry&)> refuse;
};

// The components of an entry path as an ordinary path parser gives them: repeated and trailing
// separators and interior "." segments do not count; a leading "." does; a leading "/" is kept
// as the component "/".
std::vector<std::string_view> path_components(std::string_view path);

// The verdict on one entry as extraction would give it, writing nothing.
Result<Verdict> judge(const Entry& entry, const Policy& policy);

// Unpacks the archive at `archive` below `destination`, an existing folder.
Result<void> extract(const std::filesystem::path& archive, const std::filesystem::path& destination,
                     const Policy& policy);

// Reads an archive held in memory and judges every entry as extraction would, writing nothing.
Result<void> check(std::span<const std::uint8_t> archive, const Policy& policy);

}  // namespace velmo::archive

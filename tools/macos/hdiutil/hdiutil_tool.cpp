/*
 * Attaches a tar-archived test volume onto an ordinary folder and detaches it again. attach_image
 * first checks that the folder is a real, empty directory. unpack then writes a marker file and
 * extracts each tar entry in turn, accepting only directories and regular files under relative
 * paths, and any failure empties the folder again. detach_image acts only on a folder holding that
 * marker, deletes everything else and removes the marker last. hdiutil_main parses the command
 * line, calls one of the two and turns the Result into the printed line and the exit status.
 */
#include "hdiutil/hdiutil_tool.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/fs.h"

namespace velmo::macos_tools {
namespace {

namespace stdfs = std::filesystem;

// The one reason given for every archive the code refuses, whether libarchive cannot read it or an
// entry breaks the volume's rules.
constexpr std::string_view kNotRecognized = "image not recognized";

// Deleter for unique_ptr, so the libarchive reader is freed on every return path of unpack.
struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// An entry's path inside the volume: relative, without "." or ".." steps; none when the path
// is unacceptable. The volume root itself ("." or "./") reads as an empty path.
std::optional<stdfs::path> volume_path(std::string_view name) {
  // Absolute paths are refused outright; empty and "." steps are dropped, so "a//./b/" yields
  // "a/b" and "./" yields an empty path.
  if (name.empty() || name.front() == '/') return std::nullopt;
  stdfs::path out;
  std::size_t start = 0;
  // The loop runs once past the last slash: for the final step end is set to size, so start
  // becomes size + 1 and the loop stops.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view step = name.substr(start, end - start);
    // Any ".." step refuses the whole path, even "a/../b", so no entry can reach outside the mount
    // point.
    if (step == "..") return std::nullopt;
    if (!step.empty() && step != ".") out /= stdfs::path(std::string(step));
    start = end + 1;
  }
  return out;
}

// False with a printable reason in `why`; lstat is used rather than stat, so a symbolic link to a
// folder is refused as not a folder.
bool is_empty_folder(const stdfs::path& dir, std::string& why) {
  struct ::stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    why = std::error_code(errno, std::generic_category()).message();
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    why = "mount point is not a folder";
    return false;
  }
  std::error_code ec;
  // is_empty returns false with ec set when it fails, so both the non-empty case and the error
  // case land here, and ec chooses the message.
  if (!stdfs::is_empty(dir, ec) || ec) {
    why = ec ? ec.message() : "mount point is not empty";
    return false;
  }
  return true;
}

// Best effort: children are collected before any deletion, so the iterator never walks a folder
// that is changing. Every error is ignored because this only runs while another error is already
// being returned.
void empty_folder(const stdfs::path& dir) {
  std::error_code ec;
  std::vector<stdfs::path> children;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    children.push_back(it->path());
  for (const stdfs::path& child : children) {
    std::error_code ignored;
    stdfs::remove_all(child, ignored);
  }
}

// Creates `target` fresh and copies the current entry's data into it; O_EXCL makes a second entry
// with the same path fail with the system's text, and O_NOFOLLOW refuses a link at the target.
Result<void> write_entry_data(struct archive* archive, const stdfs::path& target, mode_t mode) {
  fs::UniqueFd fd(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return AppError::invalid(std::error_code(errno, std::generic_category()).message());
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t written = 0;
  for (;;) {
    const int rc = archive_read_data_block(archive, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    // Blocks must follow each other without gaps: after a first block of 10240 bytes at offset 0,
    // the next must start at 10240, so any hole is refused as unrecognised.
    if (rc != ARCHIVE_OK || offset != written)
      return AppError::invalid(std::string(kNotRecognized));
    VELMO_TRY(fs::system_file_ops().write_all(
        fd.get(), std::string_view(static_cast<const char*>(block), size)));
    written += static_cast<la_int64_t>(size);
  }
  return ok();
}

Result<void> unpack(const stdfs::path& image, const stdfs::path& mount_point) {
  // The mark comes first, so that a stand-in killed half way leaves a folder that detach
  // still empties.
  VELMO_TRY(fs::atomic_write(mount_point / kMountMarker, image.string() + "\n"));
  std::unique_ptr<struct archive, ArchiveFree> archive(archive_read_new());
  if (!archive) return AppError::invalid("out of memory");
  archive_read_support_format_tar(archive.get());
  // A failed open is reported as a missing file when the image path does not exist, and as an
  // unrecognised image otherwise.
  if (archive_read_open_filename(archive.get(), image.c_str(), 64 * 1024) != ARCHIVE_OK) {
    std::error_code ec;
    if (!stdfs::exists(image, ec)) return AppError::invalid("No such file or directory");
    return AppError::invalid(std::string(kNotRecognized));
  }
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(archive.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return AppError::invalid(std::string(kNotRecognized));
    const char* name = archive_entry_pathname(entry);
    const std::optional<stdfs::path> relative = volume_path(name == nullptr ? "" : name);
    // An entry named like the marker is refused, so the image cannot replace or fake the mark that
    // detach relies on.
    if (!relative || *relative == stdfs::path(kMountMarker))
      return AppError::invalid(std::string(kNotRecognized));
    // Sparse entries could unpack to far more than the image holds.
    if (archive_entry_sparse_count(entry) > 0)
      return AppError::invalid(std::string(kNotRecognized));
    const stdfs::path target = mount_point / *relative;
    std::error_code ec;
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        // The root entry ("." or "./") needs no folder; directory permissions from the archive are
        // not applied.
        if (!relative->empty()) stdfs::create_directories(target, ec);
        if (ec) return AppError::invalid(ec.message());
        break;
      case AE_IFREG: {
        if (relative->empty()) return AppError::invalid(std::string(kNotRecognized));
        // Parent folders are made even when the archive lists no directory entry for them.
        stdfs::create_directories(target.parent_path(), ec);
        if (ec) return AppError::invalid(ec.message());
        // Only the permission bits are kept, so set-id and sticky bits from the archive never
        // reach the file.
        const mode_t mode = static_cast<mode_t>(archive_entry_perm(entry)) & 0777;
        VELMO_TRY(write_entry_data(archive.get(), target, mode));
        break;
      }
      default:
        return AppError::invalid(std::string(kNotRecognized));
    }
  }
  return ok();
}

}  // namespace

Result<void> attach_image(const stdfs::path& image, const stdfs::path& mount_point) {
  std::string why;
  // A folder that fails the check is returned from untouched, so the emptying below only ever runs
  // on a folder that started out empty.
  if (!is_empty_folder(mount_point, why)) return AppError::invalid(why);
  Result<void> unpacked = unpack(image, mount_point);
  // The marker is a child like any other, so this removes it too.
  if (!unpacked.has_value()) empty_folder(mount_point);
  return unpacked;
}

Result<void> detach_image(const stdfs::path& mount_point) {
  struct ::stat st {};
  const stdfs::path marker = mount_point / kMountMarker;
  // Both checks use lstat: the folder must be a real directory and the marker a real regular file.
  // Anything else, a symbolic link in either place included, counts as no mount point.
  if (::lstat(mount_point.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      ::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return AppError::invalid("No such file or directory");
  }
  std::error_code ec;
  std::vector<stdfs::path> children;
  // The marker is skipped here and removed only at the end; a listing error returns before
  // anything is deleted.
  for (stdfs::directory_iterator it(mount_point, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != stdfs::path(kMountMarker)) children.push_back(it->path());
  }
  if (ec) return AppError::invalid(ec.message());
  for (const stdfs::path& child : children) {
    stdfs::remove_all(child, ec);
    if (ec) return AppError::invalid(ec.message());
  }
  // The mark goes last, so that a detach that failed half way can be repeated.
  stdfs::remove(marker, ec);
  if (ec) return AppError::invalid(ec.message());
  return ok();
}

// Returns the exit status and appends text to `out` and `err` rather than printing; `args` starts
// with the verb.
int hdiutil_main(std::span<const std::string> args, std::string& out, std::string& err) {
  static constexpr std::string_view kUsage =
      "Usage: hdiutil attach [-nobrowse] [-readonly] [-noautoopen] -mountpoint <folder> <image>\n"
      "       hdiutil detach <folder> [-force]\n";
  if (args.empty()) {
    err += kUsage;
    return 1;
  }
  const std::string& verb = args[0];
  std::optional<std::string> target;
  std::optional<std::string> mount_point;
  // Options and the single positional argument may come in any order; the positional is the image
  // for attach and the folder for detach.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool attach = verb == "attach";
    if (attach && (arg == "-nobrowse" || arg == "-readonly" || arg == "-noautoopen")) continue;
    if (!attach && arg == "-force") continue;
    // A -mountpoint with nothing after it is not taken here and falls through to the error below;
    // a repeated -mountpoint keeps the last value.
    if (attach && arg == "-mountpoint" && i + 1 < args.size()) {
      mount_point = args[++i];
      continue;
    }
    // A second positional is an error, as is any option the verb does not accept, so "detach
    // -mountpoint" and "attach -force" both fail here.
    if (arg.starts_with('-') || target) {
      err += "hdiutil: " + verb + ": unknown option or extra argument \"" + arg + "\"\n" +
             std::string(kUsage);
      return 1;
    }
    target = arg;
  }

  if (verb == "attach") {
    if (!target || !mount_point) {
      err += kUsage;
      return 1;
    }
    Result<void> attached = attach_image(*target, *mount_point);
    if (!attached.has_value()) {
      err += "hdiutil: attach failed - " + attached.error().detail() + "\n";
      return 1;
    }
    // The device name and filesystem type in this line are fixed text; only the mount point
    // varies.
    out += "/dev/velmo-image\tApple_HFS\t" + *mount_point + "\n";
    return 0;
  }
  if (verb == "detach") {
    if (!target) {
      err += kUsage;
      return 1;
    }
    Result<void> detached = detach_image(*target);
    if (!detached.has_value()) {
      err += "hdiutil: detach failed - " + detached.error().detail() + "\n";
      return 1;
    }
    out += "\"" + *target + "\" ejected.\n";
    return 0;
  }
  err += "hdiutil: unknown verb \"" + verb + "\"\n" + std::string(kUsage);
  return 1;
}

}  // namespace velmo::macos_tools

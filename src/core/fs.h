#pragma once

// File operations of the application, behind one interface so tests can fail any single step
// (tests run as root, so permissions cannot be used to provoke failures).

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace velmo::fs {

// An owned file descriptor, closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  int release() { return std::exchange(m_fd, -1); }
  void reset(int fd = -1);

 private:
  int m_fd = -1;
};

// An open folder listing, closed when it goes out of scope.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// Every primitive the application's file writes are made of. The default implementation calls
// the system; a test subclass overrides one method to fail it.
class FileOps {
 public:
  virtual ~FileOps() = default;

  // Creates the folder and its missing ancestors with mode 0777 before the umask.
  virtual Result<void> create_directories(const std::filesystem::path& dir);
  // Creates a new, uniquely named file in `dir` with mode 0600 and opens it for writing.
  virtual Result<UniqueFd> create_temp(const std::filesystem::path& dir, std::string_view stem,
                                       std::filesystem::path& created);
  // Creates `file`, which must not exist yet, with mode 0600 and opens it for writing.
  virtual Result<UniqueFd> create_new(const std::filesystem::path& file);
  // Gives `fd` the permission bits and owner of `like` (an owner change refused to a process
  // that is not root is skipped).
  virtual Result<void> copy_mode_and_owner(int fd, const struct ::stat& like);
  virtual Result<void> write_all(int fd, std::string_view bytes);
  virtual Result<void> sync(int fd);
  // Starts writing the file's data to storage without waiting, so that the `sync` calls of
  // several files that follow overlap. Only a hint: `sync` is what guarantees anything.
  virtual void start_writeback(int fd);
  virtual Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // Renames as `rename` does when both paths are on one mount; false, with nothing changed, when
  // they are not (the data would have to be copied).
  virtual Result<bool> rename_within_mount(const std::filesystem::path& from,
                                           const std::filesystem::path& to);
  // Creates one folder with `mode` before the umask; an existing entry of that name is an error.
  virtual Result<void> create_directory(const std::filesystem::path& dir, mode_t mode);
  // Deletes a file; a missing file is an error (callers test for presence first).
  virtual Result<void> remove_file(const std::filesystem::path& path);
  // Deletes a folder with everything in it (a symbolic link is deleted, not followed).
  virtual Result<void> remove_all(const std::filesystem::path& path);
  // Creates the symbolic link `link` leading to `target`; an existing entry is an error.
  virtual Result<void> create_symlink(const std::filesystem::path& target,
                                      const std::filesystem::path& link);
  // Reads a whole regular file; anything else (a folder, a pipe, a device) is Io, at once.
  virtual Result<std::string> read_file(const std::filesystem::path& path);
};

FileOps& system_file_ops();

// Who may read a replaced file.
enum class Access {
  KeepTarget,  // an existing target's permission bits (a new file is the owner's alone)
  OwnerOnly,   // 0600 whatever the target had, for files that hold secrets
  Program,     // 0755 whatever the target had, for scripts that other programs run
};

// What a write or a deletion does with a symbolic link at the path it is given. A file saved
// where the user chose (`atomic_move`) takes neither: it replaces whatever stands at the name,
// as a new file of the user's.
enum class Links {
  Follow,   // the file the link leads to is written or deleted, the link stays: the user's
            // configuration files, which a dotfile manager may keep elsewhere. In a sticky folder
            // that every user can write, only a link of the user's own or of the folder's owner
            // is followed, as the kernel follows links there; another is refused (Io) and
            // nothing is written or deleted
  Replace,  // the link itself is replaced or deleted, its target never touched: files the
            // application owns in its own folders
};

// One file to write and the bytes it gets.
struct FileWrite {
  std::filesystem::path path;
  std::string_view bytes;
  Access access = Access::KeepTarget;  // for a replaced file; a created one is always 0600
  Links links = Links::Follow;
};

// Replaces `path` with `bytes` in one step: a temporary file in the target's folder (created
// 0600; an existing target's permission bits, unless the write asks for `Access::OwnerOnly`, and
// its owner are copied to it), all bytes written and flushed to stable storage, then renamed over
// the target. The file never stands in place with other bits than it ends with. Missing parent
// folders are created. On failure the temporary file is removed and the target is left as it was;
// the guarantee does not extend to the parent folder's entry surviving a power loss (the folder is
// not synced).
//
// When `path` is a symbolic link, the file it leads to is replaced (the temporary file goes into
// that file's folder) and the link stays as it is, unless another user's link in a shared
// folder stands on the way (see `Links::Follow`); with `Links::Replace` the link itself is
// replaced by the new file, and anything else that is not a regular file there counts as no
// file. Temporary files that an earlier write of the same target left behind when its process
// was killed are deleted first; callers must not write one target from two places at once.
Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                          FileOps& ops = system_file_ops(), Links links = Links::Follow);

// Puts the regular file `from` in the place of `path` in one step, as a program saves a new
// file there: whatever entry stands at `path` is replaced, a symbolic link itself (where it
// leads is never touched), and the file gets the permission bits a new file of the user's gets
// (0666 less the umask). `from` is flushed to stable storage and renamed over `path`; where the
// two are on different mounts its bytes are copied into a temporary file beside `path` instead,
// which is the owner's alone until every byte is in it, and `from` stays. `from` itself is never
// followed: a link there is refused, as is anything else that is not a regular file. Missing parent
// folders are created. On failure `path` is left as it was.
Result<void> atomic_move(const std::filesystem::path& from, const std::filesystem::path& path,
                         FileOps& ops = system_file_ops());

// Deletes `path` when it exists, with the temporary files that killed `atomic_write`s of it
// left behind: they hold what the file held, and nothing would write the file again to sweep
// them. Through a symbolic link the file it leads to is deleted and the link stays, as writes go
// through the link: deleting what a write created leaves the user's link as it was. With
// `Links::Replace` a link is deleted itself and its target left alone.
Result<void> remove_written_file(const std::filesystem::path& path,
                                 FileOps& ops = system_file_ops(), Links links = Links::Follow);

// Deletes only the temporary files that killed `atomic_write`s of `path` left behind (beside
// `path`, and beside the file a symbolic link there leads to), for an operation that may end
// without writing or deleting `path`. One that cannot be deleted is left.
void remove_leftover_temporaries(const std::filesystem::path& path,
                                 FileOps& ops = system_file_ops());

// `atomic_write` of several files whose data is flushed to storage together: every temporary
// file is written and flushed before the first rename, and the renames follow in the given
// order. A failure before the first rename changes no target; a failed rename leaves the
// targets renamed before it replaced and the rest as they were.
Result<void> atomic_write_all(std::span<const FileWrite> writes, FileOps& ops = system_file_ops());

// Creates files that do not exist yet (mode 0600), writes them and flushes them to storage
// together, for a folder whose completeness a later file marks. On failure the files written
// so far stay.
Result<void> write_new_files(std::span<const FileWrite> files, FileOps& ops = system_file_ops());

// `write_new_files` in two halves, so that other work runs while the data travels: `start`
// creates and writes the files and starts their writeback, `flush` waits until all of them are
// on storage. Files started and never flushed stay as written.
class NewFiles {
 public:
  static Result<NewFiles> start(std::span<const FileWrite> files, FileOps& ops = system_file_ops());
  Result<void> flush();

 private:
  NewFiles(std::vector<UniqueFd> fds, FileOps& ops) : m_fds(std::move(fds)), m_ops(&ops) {}

  std::vector<UniqueFd> m_fds;
  FileOps* m_ops;
};

// `write_new_files` of `created` and `atomic_write_all` of `replaced` in one go: the data of
// every file is flushed to storage before the first rename. What lets a folder's last file (a
// manifest that marks it complete) reach storage together with the replacements that follow.
Result<void> write_together(std::span<const FileWrite> created, std::span<const FileWrite> replaced,
                            FileOps& ops = system_file_ops());

// The file a write of `path` changes: `path` itself, or where its chain of symbolic links
// leads (the last link's target need not exist). Io when the chain loops, and when a link on it
// is another user's in a shared folder (`Links::Follow`).
Result<std::filesystem::path> link_target(const std::filesystem::path& path);

// Whether something stands at `path` as a write or a deletion with the same `links` finds it:
// with `Links::Follow` what a symbolic link there leads to (a dangling link is nothing), with
// `Links::Replace` the entry itself (any link, a dangling one included). False when it cannot be
// told.
bool exists(const std::filesystem::path& path, Links links);

// Whether `path` leads to a regular file (through symbolic links; with `Links::Replace` the entry
// itself must be one, so a link is none); false when it cannot be told.
bool regular_file_at(const std::filesystem::path& path, Links links = Links::Follow);

// The process's file-creation mask, read without changing it (changing it would race with other
// threads creating files); none when /proc cannot tell.
std::optional<mode_t> current_umask();

// What `open_own_file` keeps of the file's bytes.
enum class OwnFileWrite { Append, Truncate };

// Opens a file in the application's own folders for writing, created 0666 before the umask when
// missing, never through a link and never waiting: a symbolic link in its place is deleted
// itself and a new file created, so nothing is written where the link leads; anything else that
// is not a regular file (a FIFO, a device, a folder) is Io and stays as it is.
Result<UniqueFd> open_own_file(const std::filesystem::path& path, OwnFileWrite write,
                               FileOps& ops = system_file_ops());

// Opens a regular file for reading, without ever waiting: a folder is Io (EISDIR), anything
// else that is not a regular file (a pipe, a device, a socket) Io (EINVAL).
Result<UniqueFd> open_regular_file(const std::filesystem::path& path);

// Reads a whole regular file (`FileOps::read_file`).
Result<std::string> read_file(const std::filesystem::path& path);

// Reads a whole regular file of at most `max_bytes`, for files whose real size is small and
// known: a larger one is Io (EFBIG) after reading no more than `max_bytes` + 1 bytes of it, so
// that a huge file in its place costs nothing. Anything but a regular file is refused as by
// `open_regular_file`.
Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace velmo::fs

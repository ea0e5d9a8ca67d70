#include "core/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "core/scope_guard.h"
#include "core/text.h"

namespace velmo::fs {
namespace {

constexpr std::string_view kTempMarker = ".tmp-";
// mkostemp replaces these with letters and digits.
constexpr std::string_view kTempPattern = "XXXXXX";

// What a temporary name adds to its target's: the leading dot, the marker and the pattern.
constexpr std::size_t kTempExtra = 1 + kTempMarker.size() + kTempPattern.size();

// FNV-1a, 64 bits: a stable digest of a name without a cryptographic library, which launcher
// mode, whose program writes files too, must not load.
std::uint64_t name_digest(std::string_view name) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// ".<name>.tmp-" for a name with room for what follows it. A name too long for that (the file
// systems here take at most NAME_MAX bytes a name) keeps its head and adds a digest of the whole
// name, so that long names which share their head still never share a prefix; the head ends
// on a whole UTF-8 character.
std::string temp_prefix(std::string_view target_name) {
  if (target_name.size() + kTempExtra <= NAME_MAX) {
    return "." + std::string(target_name) + std::string(kTempMarker);
  }
  char tag[20];
  std::snprintf(tag, sizeof tag, "~%016llx",
                static_cast<unsigned long long>(name_digest(target_name)));
  std::size_t head = NAME_MAX - kTempExtra - std::strlen(tag);
  while (head > 0 && (static_cast<unsigned char>(target_name[head]) & 0xC0) == 0x80)
    --head;
  return "." + std::string(target_name.substr(0, head)) + tag + std::string(kTempMarker);
}

bool is_temp_of(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kTempPattern.size() || !name.starts_with(prefix)) return false;
  return std::all_of(
      name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      });
}

// A write killed between creating its temporary file and renaming it leaves the file behind,
// readable by the owner only but holding the same secrets as the target. The next write of that
// target deletes such files; one that cannot be deleted does not stop the write.
void remove_stale_temporaries(const std::filesystem::path& dir,
                              const std::vector<std::string>& target_names, FileOps& ops) {
  std::vector<std::string> prefixes;
  for (const std::string& name : target_names)
    prefixes.push_back(temp_prefix(name));
  std::vector<std::string> stale;
  if (DIR* listing = ::opendir(dir.c_str())) {
    while (const struct dirent* entry = ::readdir(listing)) {
      for (const std::string& prefix : prefixes) {
        if (is_temp_of(entry->d_name, prefix)) stale.emplace_back(entry->d_name);
      }
    }
    ::closedir(listing);
  }
  for (const std::string& name : stale)
    (void)ops.remove_file(dir / name);
}

// A path with its folder spelt out, so that a bare file name has "." for its parent.
std::filesystem::path in_folder(const std::filesystem::path& file) {
  return file.parent_path().empty() ? "." / file : file;
}

// A temporary file being written for one target.
struct PendingWrite {
  std::filesystem::path target;
  bool exists = false;
  struct ::stat status {};  // of the target, when it exists
  std::filesystem::path temp;
  UniqueFd fd;
};

// Finds the file a write of `path` replaces, and its status when it exists; creates its missing
// folders.
Result<void> find_target(const std::filesystem::path& path, Links links, PendingWrite& next,
                         FileOps& ops) {
  next.target = links == Links::Follow ? VELMO_TRY(link_target(path)) : path;
  if (next.target.parent_path().empty()) next.target = "." / next.target;
  if (links == Links::Follow) {
    next.exists = ::stat(next.target.c_str(), &next.status) == 0;
  } else {
    // A link or anything else in the file's place lends it nothing: the rename replaces it.
    next.exists = ::lstat(next.target.c_str(), &next.status) == 0 && S_ISREG(next.status.st_mode);
  }
  // An existing target's folder exists.
  if (!next.exists) VELMO_TRY(ops.create_directories(next.target.parent_path()));
  return ok();
}

// The permission bits a file the user creates gets: 0666 less the process's umask; where the
// umask cannot be told, the owner's alone.
mode_t new_file_mode() {
  const std::optional<mode_t> mask = current_umask();
  return mask ? static_cast<mode_t>(0666 & ~*mask) : 0600;
}

// Whether a symbolic link may be followed as the kernel follows one in a shared folder: in a
// sticky folder that every user can write, only a link of this user's own or of the folder's
// owner. Resolved by hand, a link never meets the kernel's own rule, and another user's link
// there could point a write at any file of this user's.
Result<void> may_follow(const std::filesystem::path& link, const struct ::stat& link_status) {
  if (link_status.st_uid == ::geteuid()) return ok();
  const std::filesystem::path folder = in_folder(link).parent_path();
  struct ::stat folder_status {};
  if (::stat(folder.c_str(), &folder_status) != 0) return AppError::io_errno(errno);
  constexpr mode_t kShared = S_ISVTX | S_IWOTH;
  if ((folder_status.st_mode & kShared) != kShared) return ok();
  if (link_status.st_uid == folder_status.st_uid) return ok();
  return AppError::io(text::from_utf8_lossy(link.native()) +
                      " is another user's symbolic link in a shared folder; it is not followed");
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
}

Result<void> FileOps::create_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return AppError::io(ec);
  return ok();
}

Result<UniqueFd> FileOps::create_temp(const std::filesystem::path& dir, std::string_view stem,
                                      std::filesystem::path& created) {
  std::string pattern = (dir / (temp_prefix(stem) + std::string(kTempPattern))).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return AppError::io_errno(errno);
  created = pattern;
  return UniqueFd(fd);
}

Result<UniqueFd> FileOps::create_new(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return AppError::io_errno(errno);
  return UniqueFd(fd);
}

Result<void> FileOps::copy_mode_and_owner(int fd, const struct ::stat& like) {
  if (::fchmod(fd, like.st_mode & 07777) != 0) return AppError::io_errno(errno);
  if (::fchown(fd, like.st_uid, like.st_gid) != 0 && errno != EPERM) {
    return AppError::io_errno(errno);
  }
  return ok();
}

Result<void> FileOps::write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppError::io_errno(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

Result<void> FileOps::sync(int fd) {
  if (::fsync(fd) != 0) return AppError::io_errno(errno);
  return ok();
}

void FileOps::start_writeback(int fd) {
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

Result<void> FileOps::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return AppError::io_errno(errno);
  return ok();
}

Result<bool> FileOps::rename_within_mount(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno == EXDEV) return false;
  return AppError::io_errno(errno);
}

Result<void> FileOps::create_directory(const std::filesystem::path& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) != 0) return AppError::io_errno(errno);
  return ok();
}

Result<void> FileOps::remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return AppError::io_errno(errno);
  return ok();
}

Result<void> FileOps::remove_all(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return AppError::io(ec);
  return ok();
}

Result<void> FileOps::create_symlink(const std::filesystem::path& target,
                                     const std::filesystem::path& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) return AppError::io_errno(errno);
  return ok();
}

bool exists(const std::filesystem::path& path, Links links) {
  struct ::stat st {};
  return (links == Links::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

bool regular_file_at(const std::filesystem::path& path, Links links) {
  struct ::stat st {};
  if ((links == Links::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    return false;
  }
  return S_ISREG(st.st_mode);
}

Result<UniqueFd> open_own_file(const std::filesystem::path& path, OwnFileWrite write,
                               FileOps& ops) {
  // Without O_NONBLOCK a FIFO in the file's place would hold the caller until something reads it;
  // with it such a FIFO cannot be opened, or is refused below when a reader holds it open. A
  // regular file ignores the flag.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW |
                    (write == OwnFileWrite::Append ? O_APPEND : O_TRUNC);
  UniqueFd fd(::open(path.c_str(), flags, 0666));
  if (!fd && errno == ELOOP) {
    VELMO_TRY(ops.remove_file(path));
    fd.reset(::open(path.c_str(), flags | O_EXCL, 0666));
  }
  if (!fd) return AppError::io_errno(errno);
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return AppError::io_errno(errno);
  if (!S_ISREG(st.st_mode)) return AppError::io_errno(EINVAL);
  return fd;
}

Result<UniqueFd> open_regular_file(const std::filesystem::path& path) {
  // A pipe or device put where a file was expected must not block the caller (opening a pipe
  // waits for a writer, reading it for data) nor feed it without end: the file is opened without
  // waiting until it is known to be a regular one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return AppError::io_errno(errno);
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return AppError::io_errno(errno);
  if (S_ISDIR(st.st_mode)) return AppError::io_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) return AppError::io_errno(EINVAL);
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    return AppError::io_errno(errno);
  }
  return fd;
}

Result<std::string> FileOps::read_file(const std::filesystem::path& path) {
  const UniqueFd fd = VELMO_TRY(open_regular_file(path));
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppError::io_errno(errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

FileOps& system_file_ops() {
  static FileOps ops;
  return ops;
}

std::optional<mode_t> current_umask() {
  // Read from /proc: the only call that reports the umask also changes it, for every thread.
  auto status = read_small_file("/proc/self/status", 64 * 1024);
  if (!status.has_value()) return std::nullopt;
  constexpr std::string_view kUmask = "\nUmask:";
  const std::size_t at = status->find(kUmask);
  if (at == std::string::npos) return std::nullopt;
  unsigned mask = 0;
  if (std::sscanf(status->c_str() + at + kUmask.size(), " %o", &mask) != 1) return std::nullopt;
  return static_cast<mode_t>(mask & 0777);
}

Result<std::filesystem::path> link_target(const std::filesystem::path& path) {
  // The kernel's own limit on links followed in one lookup.
  constexpr int kMaxLinks = 40;
  std::filesystem::path current = path;
  for (int followed = 0; followed <= kMaxLinks; ++followed) {
    struct ::stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    VELMO_TRY(may_follow(current, st));
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
      if (n < 0) return AppError::io_errno(errno);
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);  // the link changed since lstat: read it again
    }
    std::filesystem::path next(target);
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return AppError::io_errno(ELOOP);
}

Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes, FileOps& ops,
                          Links links) {
  const FileWrite write{path, bytes, Access::KeepTarget, links};
  return write_together({}, std::span(&write, 1), ops);
}

Result<void> atomic_move(const std::filesystem::path& from, const std::filesystem::path& path,
                         FileOps& ops) {
  const UniqueFd source(
      ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (!source) return AppError::io_errno(errno);
  struct ::stat from_status {};
  if (::fstat(source.get(), &from_status) != 0) return AppError::io_errno(errno);
  if (!S_ISREG(from_status.st_mode)) return AppError::io_errno(EINVAL);

  PendingWrite next;
  VELMO_TRY(find_target(path, Links::Replace, next, ops));
  remove_stale_temporaries(next.target.parent_path(), {next.target.filename().string()}, ops);
  struct ::stat like = from_status;
  like.st_mode = (like.st_mode & ~07777) | new_file_mode();
  VELMO_TRY(ops.copy_mode_and_owner(source.get(), like));
  VELMO_TRY(ops.sync(source.get()));
  if (VELMO_TRY(ops.rename_within_mount(from, next.target))) return ok();

  // Another mount: the bytes travel as atomic_write's do.
  next.fd = VELMO_TRY(
      ops.create_temp(next.target.parent_path(), next.target.filename().string(), next.temp));
  ScopeGuard remove_temp([&] { ::unlink(next.temp.c_str()); });
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(source.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppError::io_errno(errno);
    }
    if (n == 0) break;
    VELMO_TRY(ops.write_all(next.fd.get(), std::string_view(buffer, static_cast<std::size_t>(n))));
  }
  // Only a whole file gets the mode that may let others read it: a copy killed half way stays
  // the owner's alone.
  VELMO_TRY(ops.copy_mode_and_owner(next.fd.get(), like));
  VELMO_TRY(ops.sync(next.fd.get()));
  next.fd.reset();
  VELMO_TRY(ops.rename(next.temp, next.target));
  remove_temp.disarm();
  return ok();
}

Result<void> remove_written_file(const std::filesystem::path& path, FileOps& ops, Links links) {
  const std::filesystem::path own = in_folder(path);
  std::filesystem::path file = own;
  if (links == Links::Follow) {
    file = in_folder(VELMO_TRY(link_target(path)));
    remove_leftover_temporaries(path, ops);
  } else {
    // Only what writes of this name left beside it: where a link leads is not ours.
    remove_stale_temporaries(own.parent_path(), {own.filename().string()}, ops);
  }
  struct ::stat status {};
  if (::lstat(file.c_str(), &status) != 0) return ok();
  return ops.remove_file(file);
}

void remove_leftover_temporaries(const std::filesystem::path& path, FileOps& ops) {
  const std::filesystem::path own = in_folder(path);
  remove_stale_temporaries(own.parent_path(), {own.filename().string()}, ops);
  // A link that loops leads nowhere a write could have gone.
  auto target = link_target(path);
  if (!target.has_value()) return;
  const std::filesystem::path file = in_folder(*target);
  if (file != own) remove_stale_temporaries(file.parent_path(), {file.filename().string()}, ops);
}

Result<void> atomic_write_all(std::span<const FileWrite> writes, FileOps& ops) {
  return write_together({}, writes, ops);
}

Result<void> write_new_files(std::span<const FileWrite> files, FileOps& ops) {
  return write_together(files, {}, ops);
}

Result<NewFiles> NewFiles::start(std::span<const FileWrite> files, FileOps& ops) {
  std::vector<UniqueFd> fds;
  fds.reserve(files.size());
  for (const FileWrite& file : files) {
    fds.push_back(VELMO_TRY(ops.create_new(file.path)));
    VELMO_TRY(ops.write_all(fds.back().get(), file.bytes));
  }
  for (const UniqueFd& fd : fds)
    ops.start_writeback(fd.get());
  return NewFiles(std::move(fds), ops);
}

Result<void> NewFiles::flush() {
  for (UniqueFd& fd : m_fds) {
    VELMO_TRY(m_ops->sync(fd.get()));
    fd.reset();
  }
  m_fds.clear();
  return ok();
}

Result<void> write_together(std::span<const FileWrite> created, std::span<const FileWrite> replaced,
                            FileOps& ops) {
  std::vector<UniqueFd> created_fds;
  created_fds.reserve(created.size());
  for (const FileWrite& file : created) {
    created_fds.push_back(VELMO_TRY(ops.create_new(file.path)));
    VELMO_TRY(ops.write_all(created_fds.back().get(), file.bytes));
  }

  std::vector<PendingWrite> pending;
  pending.reserve(replaced.size());
  ScopeGuard remove_temps([&] {
    for (const PendingWrite& write : pending) {
      if (!write.temp.empty()) ::unlink(write.temp.c_str());
    }
  });
  for (const FileWrite& write : replaced)
    VELMO_TRY(find_target(write.path, write.links, pending.emplace_back(), ops));
  // One look at each folder finds what killed writes of all its targets left behind.
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const std::filesystem::path dir = pending[i].target.parent_path();
    bool seen = false;
    for (std::size_t j = 0; j < i; ++j)
      seen = seen || pending[j].target.parent_path() == dir;
    if (seen) continue;
    std::vector<std::string> names;
    for (std::size_t j = i; j < pending.size(); ++j) {
      if (pending[j].target.parent_path() == dir) {
        names.push_back(pending[j].target.filename().string());
      }
    }
    remove_stale_temporaries(dir, names, ops);
  }
  for (std::size_t i = 0; i < pending.size(); ++i) {
    PendingWrite& next = pending[i];
    next.fd = VELMO_TRY(
        ops.create_temp(next.target.parent_path(), next.target.filename().string(), next.temp));
    const Access access = replaced[i].access;
    if (next.exists || access == Access::Program) {
      struct ::stat like = next.status;
      // A new file keeps the owner it was created with.
      if (!next.exists && ::fstat(next.fd.get(), &like) != 0) return AppError::io_errno(errno);
      if (access == Access::OwnerOnly) like.st_mode = (like.st_mode & ~07777) | 0600;
      if (access == Access::Program) like.st_mode = (like.st_mode & ~07777) | 0755;
      VELMO_TRY(ops.copy_mode_and_owner(next.fd.get(), like));
    }
    VELMO_TRY(ops.write_all(next.fd.get(), replaced[i].bytes));
  }

  // Writeback of every file starts before the first flush waits, so the flushes overlap.
  if (created_fds.size() + pending.size() > 1) {
    for (const UniqueFd& fd : created_fds)
      ops.start_writeback(fd.get());
    for (const PendingWrite& write : pending)
      ops.start_writeback(write.fd.get());
  }
  for (const UniqueFd& fd : created_fds)
    VELMO_TRY(ops.sync(fd.get()));
  for (PendingWrite& write : pending) {
    VELMO_TRY(ops.sync(write.fd.get()));
    write.fd.reset();
  }
  for (PendingWrite& write : pending) {
    VELMO_TRY(ops.rename(write.temp, write.target));
    write.temp.clear();
  }
  remove_temps.disarm();
  return ok();
}

Result<std::string> read_file(const std::filesystem::path& path) {
  return system_file_ops().read_file(path);
}

Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const UniqueFd fd = VELMO_TRY(open_regular_file(path));
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return AppError::io_errno(errno);
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return AppError::io_errno(EFBIG);
  // The size is where the file stood when it was opened: a writer may still be adding to it, so
  // the read itself stops one byte past the limit.
  std::string out;
  char buffer[16384];
  while (out.size() <= max_bytes) {
    const std::size_t wanted = std::min(sizeof buffer, max_bytes + 1 - out.size());
    const ssize_t n = ::read(fd.get(), buffer, wanted);
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppError::io_errno(errno);
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return AppError::io_errno(EFBIG);
}

}  // namespace velmo::fs

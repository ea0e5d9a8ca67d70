#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/scope_guard.h"

namespace velmo::fs {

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
  std::string pattern = (dir / ("." + std::string(stem) + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return AppError::io_errno(errno);
  created = pattern;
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

Result<void> FileOps::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return AppError::io_errno(errno);
  return ok();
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

Result<std::string> FileOps::read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return AppError::io_errno(errno);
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

Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes, FileOps& ops) {
  std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) VELMO_TRY(ops.create_directories(dir));
  if (dir.empty()) dir = ".";

  std::filesystem::path temp;
  UniqueFd fd = VELMO_TRY(ops.create_temp(dir, path.filename().string(), temp));
  ScopeGuard remove_temp([&] { ::unlink(temp.c_str()); });

  struct stat target {};
  if (::stat(path.c_str(), &target) == 0) VELMO_TRY(ops.copy_mode_and_owner(fd.get(), target));
  VELMO_TRY(ops.write_all(fd.get(), bytes));
  VELMO_TRY(ops.sync(fd.get()));
  fd.reset();
  VELMO_TRY(ops.rename(temp, path));
  remove_temp.disarm();
  return ok();
}

Result<std::string> read_file(const std::filesystem::path& path) {
  return system_file_ops().read_file(path);
}

}  // namespace velmo::fs

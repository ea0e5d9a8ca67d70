#pragma once

// File operations of the application, behind one interface so tests can fail any single step
// (tests run as root, so permissions cannot be used to provoke failures).

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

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
  // Gives `fd` the permission bits and owner of `like` (an owner change refused to a process
  // that is not root is skipped).
  virtual Result<void> copy_mode_and_owner(int fd, const struct ::stat& like);
  virtual Result<void> write_all(int fd, std::string_view bytes);
  virtual Result<void> sync(int fd);
  virtual Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // Creates one folder with `mode` before the umask; an existing entry of that name is an error.
  virtual Result<void> create_directory(const std::filesystem::path& dir, mode_t mode);
  // Deletes a file; a missing file is an error (callers test for presence first).
  virtual Result<void> remove_file(const std::filesystem::path& path);
  // Deletes a folder with everything in it (a symbolic link is deleted, not followed).
  virtual Result<void> remove_all(const std::filesystem::path& path);
  virtual Result<std::string> read_file(const std::filesystem::path& path);
};

FileOps& system_file_ops();

// Replaces `path` with `bytes` in one step: a temporary file in the target's folder (created
// 0600; an existing target's permission bits and owner are copied to it), all bytes written and
// flushed to stable storage, then renamed over the target. Missing parent folders are created.
// On failure the temporary file is removed and the target is left as it was; the guarantee does
// not extend to the parent folder's entry surviving a power loss (the folder is not synced).
Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                          FileOps& ops = system_file_ops());

// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace velmo::fs

namespace velmo::codex_config {
using fs::atomic_write;
}  // namespace velmo::codex_config

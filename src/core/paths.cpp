/*
 * Finds the user's home folder, builds the application's folder layout from it, and creates those
 * folders. `home_dir` prefers $HOME and falls back to the password entry for the real user id; the
 * other path helpers add fixed parts to it. `from_root` only computes paths, and `ensure` creates
 * them, parents first.
 */
#include "core/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace velmo {

namespace paths {

Result<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  // sysconf gives -1 when the system sets no limit; a 16384-byte buffer is used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r can return 0 with `found` null when the uid has no entry, so both are checked.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return AppError::invalid("无法确定当前用户的主目录。");
}

Result<std::filesystem::path> application_support_dir() {
  auto home = home_dir();
  if (!home.has_value()) return AppError::invalid("无法确定系统应用数据目录。");
  return *home / "Library" / "Application Support";
}

Result<std::filesystem::path> desktop_codex_home() {
  auto home = home_dir();
  if (!home.has_value()) return AppError::invalid("无法确定当前用户的 Codex 配置目录。");
  return *home / ".codex";
}

}  // namespace paths

Result<AppPaths> AppPaths::discover() {
  auto support = VELMO_TRY(paths::application_support_dir());
  return from_root(support / "VelmoDesktop");
}

Result<AppPaths> AppPaths::from_root(const std::filesystem::path& root) {
  // "/" is absolute but has no relative path, so the filesystem root itself is refused.
  if (!root.is_absolute() || !root.has_relative_path()) {
    return AppError::invalid("Velmo Desktop 数据目录不安全：" + root.string());
  }
  AppPaths p;
  p.root = root;
  p.codex_dir = root / "codex";
  p.codex_sqlite_dir = root / "codex" / "sqlite";
  p.kestrin_dir = root / "kestrin";
  p.runtime_dir = root / "runtime";
  p.desktop_bridge_dir = root / "desktop-bridge";
  p.updater_dir = root / "updater";
  return p;
}

namespace {

// mkdir -p with mode 0777 before the umask; an existing folder is fine, a file in the way is
// not.
Result<void> create_folder_all(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return ok();
  // The parent of "/" is "/", which ends the recursion there.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    VELMO_TRY(create_folder_all(dir.parent_path()));
  }
  if (::mkdir(dir.c_str(), 0777) != 0) {
    int err = errno;
    // EEXIST with a folder means another thread or process made it after the first check; a file
    // in the way still fails.
    if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return ok();
    return AppError::io_errno(err);
  }
  return ok();
}

}  // namespace

Result<void> AppPaths::ensure() const {
  for (const auto* dir : {&root, &codex_dir, &codex_sqlite_dir, &kestrin_dir, &runtime_dir,
                          &desktop_bridge_dir, &updater_dir}) {
    VELMO_TRY(create_folder_all(*dir));
  }
  return ok();
}

}  // namespace velmo

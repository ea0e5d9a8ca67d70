// Installing the runtime from the archives in the resource folder, and repairing it from the
// installed copy.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/fs.h"
#include "platform/tools.h"
#include "runtime/runtime.h"

namespace velmo {
namespace runtime {
namespace {

// Nine lines, 311 bytes for the Node.js in /Applications. The launcher finds its own folder
// whatever the caller's working folder and runs the application code on the Node.js inside the
// ChatGPT desktop application.
constexpr std::string_view kLauncherHead =
    "#!/bin/sh\n"
    "set -eu\n"
    "script_dir=$(CDPATH= cd -- \"$(dirname -- \"$0\")\" && pwd)\n"
    "node_bin=";
constexpr std::string_view kLauncherTail =
    "\n"
    "if [ ! -x \"$node_bin\" ]; then\n"
    "  echo \"Velmo 远程服务需要 Node.js 运行组件。\" >&2\n"
    "  exit 127\n"
    "fi\n"
    "exec \"$node_bin\" \"$script_dir/package-dist/index.mjs\" \"$@\"\n";

// A path as one shell word: bare when it holds nothing the shell would read, else quoted.
std::string shell_word(const std::string& path) {
  const bool plain = std::ranges::all_of(path, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '/' || c == '.' || c == '_' ||
           c == '-';
  });
  if (plain) return path;
  std::string quoted = "'";
  for (char c : path)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

constexpr std::array<std::string_view, 2> kStagingPrefixes = {".install-", ".repair-"};
// Files are copied through one buffer of this size.
constexpr std::size_t kCopyBlock = 1024 * 1024;

constexpr std::array<std::string_view, 4> kPrunedPaths = {
    "node_modules/@huggingface",
    "tools/unpacked/difft.exe",
    "tools/unpacked/difft",
    "tools/unpacked/difftastic-LICENSE",
};

AppError incomplete_bundle() {
  return AppError::component("Velmo Desktop 安装包不完整，请重新安装。");
}

AppError checksum_mismatch() {
  return AppError::component("Velmo 远程服务组件校验失败。");
}

AppError incomplete_files() {
  return AppError::component("Velmo 远程服务组件文件不完整。");
}

std::filesystem::path archive_path(const std::filesystem::path& resource_dir,
                                   std::string_view name) {
  return resource_dir / kResourceFolder / name;
}

void report(const ProgressCallback& progress, std::string_view message) {
  if (progress) progress(message);
}

// Whether every folder between `root` and `relative`'s last component is a real folder: a link
// on the way (which the repair road copies as a link) could lead anywhere.
bool folders_only_on_the_way(const std::filesystem::path& root,
                             const std::filesystem::path& relative) {
  std::filesystem::path folder = root;
  for (const std::filesystem::path& component : relative.parent_path()) {
    folder /= component;
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec))) return false;
  }
  return true;
}

// Writes a file of the release anew with `mode`: what stands at its name goes first (a link
// itself, never what it leads to), so nothing outside the release is ever written.
Result<void> write_release_file(const std::filesystem::path& path, std::string_view bytes,
                                mode_t mode, fs::FileOps& ops) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return AppError::io_errno(EISDIR);
    VELMO_TRY(ops.remove_file(path));
  }
  fs::UniqueFd fd = VELMO_TRY(ops.create_new(path));
  VELMO_TRY(ops.write_all(fd.get(), bytes));
  if (::fstat(fd.get(), &st) != 0) return AppError::io_errno(errno);
  st.st_mode = (st.st_mode & ~07777) | mode;
  return ops.copy_mode_and_owner(fd.get(), st);
}

// Copies a regular file's bytes and permission bits to the new file `to`.
Result<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::string& buffer, fs::FileOps& ops) {
  const fs::UniqueFd in = VELMO_TRY(fs::open_regular_file(from));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return AppError::io_errno(errno);
  const fs::UniqueFd out = VELMO_TRY(ops.create_new(to));
  VELMO_TRY(ops.copy_mode_and_owner(out.get(), st));
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppError::io_errno(errno);
    }
    if (n == 0) return ok();
    VELMO_TRY(ops.write_all(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n))));
  }
}

Result<void> copy_tree(const std::filesystem::path& source, const std::filesystem::path& target,
                       std::string& buffer, fs::FileOps& ops) {
  VELMO_TRY(ops.create_directories(target));
  std::error_code ec;
  std::filesystem::directory_iterator it(source, ec);
  if (ec) return AppError::io(ec);
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return AppError::io(ec);
    const std::filesystem::path& from = it->path();
    const std::filesystem::path to = target / from.filename();
    // The entry's own type: a link is copied as the link it is, so no link can lead the copy
    // out of the release or round in a loop.
    const std::filesystem::file_status status = it->symlink_status(ec);
    if (ec) return AppError::io(ec);
    if (std::filesystem::is_symlink(status)) {
      const std::filesystem::path leads_to = std::filesystem::read_symlink(from, ec);
      if (ec) return AppError::io(ec);
      VELMO_TRY(ops.create_symlink(leads_to, to));
    } else if (std::filesystem::is_directory(status)) {
      VELMO_TRY(copy_tree(from, to, buffer, ops));
    } else if (std::filesystem::is_regular_file(status)) {
      VELMO_TRY(copy_file(from, to, buffer, ops));
    }
  }
  if (ec) return AppError::io(ec);
  return ok();
}

// ".install-" or ".repair-" and a suffix of `random_suffix`: a name only an installation gives.
bool is_staging_name(std::string_view name) {
  for (std::string_view prefix : kStagingPrefixes) {
    if (!name.starts_with(prefix)) continue;
    std::string_view suffix = name.substr(prefix.size());
    return suffix.size() == 24 && std::ranges::all_of(suffix, [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
  }
  return false;
}

// Holds a staging folder for the installation that made it, until the descriptor is closed
// (the process's end included): a held folder is never taken for an abandoned one.
Result<fs::UniqueFd> hold_staging(const std::filesystem::path& staging) {
  fs::UniqueFd fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return AppError::io_errno(errno);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return AppError::io_errno(errno);
  return fd;
}

}  // namespace

std::filesystem::path node_executable() {
  return platform::tools::applications_root() / "ChatGPT.app/Contents/Resources/cua_node/bin/node";
}

std::string launcher_script() {
  return std::string(kLauncherHead) + shell_word(node_executable().string()) +
         std::string(kLauncherTail);
}

Result<std::string> random_suffix() {
  std::array<std::uint8_t, 12> bytes{};
  if (auto drawn = crypto::random_bytes(bytes); !drawn.has_value()) {
    return AppError::component("无法创建安装临时目录：" + drawn.error().detail());
  }
  return encoding::hex_encode(bytes);
}

Result<void> install_verified_overlay(const std::filesystem::path& resource_dir,
                                      const std::filesystem::path& staged, const RuntimePins& pins,
                                      fs::FileOps& ops) {
  std::filesystem::path archive = archive_path(resource_dir, kOverlayArchiveName);
  if (!fs::regular_file_at(archive)) return incomplete_bundle();
  if (VELMO_TRY(sha256_file(archive)) != pins.overlay_sha256) return checksum_mismatch();

  std::filesystem::path overlay = staged / kOverlayFolderName;
  if (fs::exists(overlay, fs::Links::Replace)) VELMO_TRY(ops.remove_all(overlay));
  VELMO_TRY(ops.create_directories(overlay));
  VELMO_TRY(extract_overlay_archive(archive, overlay));
  if (!fs::regular_file_at(overlay / "dist" / "index.mjs")) return incomplete_files();

  std::filesystem::path target = staged / kPackageDistName;
  std::filesystem::path backup = staged / (".previous-package-dist-" + VELMO_TRY(random_suffix()));
  // A link at these names (the repair road copies links as links) is renamed and removed
  // itself, so it counts as there whether or not it leads anywhere.
  bool had_target = fs::exists(target, fs::Links::Replace);
  if (had_target) VELMO_TRY(ops.rename(target, backup));
  if (auto moved = ops.rename(overlay / "dist", target); !moved.has_value()) {
    if (had_target && !fs::exists(target, fs::Links::Replace) &&
        fs::exists(backup, fs::Links::Replace)) {
      static_cast<void>(ops.rename(backup, target));
    }
    return moved.error();
  }
  if (fs::exists(backup, fs::Links::Replace)) VELMO_TRY(ops.remove_all(backup));
  return ops.remove_all(overlay);
}

Result<void> prune_optional_runtime_assets(const std::filesystem::path& staged, fs::FileOps& ops) {
  for (std::string_view relative : kPrunedPaths) {
    std::filesystem::path path = staged / relative;
    if (!folders_only_on_the_way(staged, relative)) continue;
    std::error_code ec;
    std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
    if (std::filesystem::is_directory(status)) {
      VELMO_TRY(ops.remove_all(path));
    } else if (std::filesystem::is_regular_file(status)) {
      VELMO_TRY(ops.remove_file(path));
    }
  }
  return ok();
}

Result<void> write_platform_launcher(const std::filesystem::path& staged, fs::FileOps& ops) {
  return write_release_file(staged / kLauncherName, launcher_script(), 0755, ops);
}

Result<void> copy_directory(const std::filesystem::path& source,
                            const std::filesystem::path& target, fs::FileOps& ops) {
  std::string buffer(kCopyBlock, '\0');
  return copy_tree(source, target, buffer, ops);
}

}  // namespace runtime

Result<void> RuntimeManager::install_from_bundle(const std::filesystem::path& resource_dir,
                                                 const ProgressCallback& progress) const {
  VELMO_TRY(ops().create_directories(releases_dir()));
  remove_abandoned_staging();
  if (base_release_ready()) return repair_road(resource_dir, progress);
  return install_road(resource_dir, progress);
}

void RuntimeManager::remove_abandoned_staging() const {
  for (const std::string& name :
       runtime::directory_names(releases_dir(), runtime::EntryKind::Folders)) {
    if (!runtime::is_staging_name(name)) continue;
    const std::filesystem::path folder = releases_dir() / name;
    // Held by a running installation (or unreadable): not ours to judge.
    auto held = runtime::hold_staging(folder);
    if (held.has_value()) static_cast<void>(ops().remove_all(folder));
  }
}

Result<void> RuntimeManager::install_road(const std::filesystem::path& resource_dir,
                                          const ProgressCallback& progress) const {
  std::filesystem::path staging =
      releases_dir() / (".install-" + VELMO_TRY(runtime::random_suffix()));
  VELMO_TRY(ops().create_directories(staging));
  StagingCleanup cleanup(staging, ops());
  const fs::UniqueFd held = VELMO_TRY(runtime::hold_staging(staging));

  std::filesystem::path archive = runtime::archive_path(resource_dir, runtime::kBaseArchiveName);
  if (!fs::regular_file_at(archive)) return runtime::incomplete_bundle();
  runtime::report(progress, "正在从完整安装包准备远程服务组件…");
  runtime::report(progress, "正在校验远程服务组件 SHA-256…");
  if (VELMO_TRY(runtime::sha256_file(archive)) != pins().archive_sha256) {
    return runtime::checksum_mismatch();
  }
  runtime::report(progress, "校验通过，正在安全解压…");

  std::filesystem::path extracted = staging / "extracted";
  VELMO_TRY(ops().create_directories(extracted));
  VELMO_TRY(runtime::extract_archive(archive, extracted));
  std::filesystem::path staged = extracted / runtime::kReleaseName;
  if (!fs::regular_file_at(staged / runtime::kRuntimeExecutableName)) {
    return runtime::incomplete_files();
  }

  runtime::report(progress, "正在安装 Velmo 远程服务组件…");
  VELMO_TRY(finish_staged(resource_dir, staged));
  runtime::report(progress, "正在启用 Velmo 远程服务…");
  VELMO_TRY(activate(staged));
  cleanup.finish();

  if (inspect() != RuntimeState::Ready) {
    return AppError::component("Velmo 远程服务启用后校验失败。");
  }
  cleanup_stale_versions_best_effort();
  runtime::report(progress, "Velmo 远程服务已就绪。");
  return ok();
}

Result<void> RuntimeManager::repair_road(const std::filesystem::path& resource_dir,
                                         const ProgressCallback& progress) const {
  runtime::report(progress, "正在升级 Velmo 远程服务组件…");
  std::filesystem::path staging =
      releases_dir() / (".repair-" + VELMO_TRY(runtime::random_suffix()));
  VELMO_TRY(ops().create_directories(staging));
  StagingCleanup cleanup(staging, ops());
  const fs::UniqueFd held = VELMO_TRY(runtime::hold_staging(staging));

  // The base runtime comes from the installed release, whose record vouches for it; the base
  // archive is not opened.
  std::filesystem::path staged = staging / runtime::kReleaseName;
  VELMO_TRY(runtime::copy_directory(release_dir(), staged, ops()));
  VELMO_TRY(finish_staged(resource_dir, staged));
  VELMO_TRY(activate(staged));
  cleanup.finish();

  if (inspect() != RuntimeState::Ready) {
    return AppError::component("Velmo 远程服务组件升级后校验失败。");
  }
  cleanup_stale_versions_best_effort();
  runtime::report(progress, "Velmo 远程服务已就绪。");
  return ok();
}

Result<void> RuntimeManager::write_metadata(const std::filesystem::path& release) const {
  std::string text = VELMO_TRY(runtime::write_runtime_metadata(runtime::metadata_for(pins())));
  // Written in place: the record only ever goes into a staged release, which is published
  // afterwards by renaming its folder.
  return runtime::write_release_file(release / runtime::kMetadataName, text, 0644, ops());
}

Result<void> RuntimeManager::finish_staged(const std::filesystem::path& resource_dir,
                                           const std::filesystem::path& staged) const {
  VELMO_TRY(runtime::install_verified_overlay(resource_dir, staged, pins(), ops()));
  VELMO_TRY(runtime::prune_optional_runtime_assets(staged, ops()));
  VELMO_TRY(runtime::write_platform_launcher(staged, ops()));
  return write_metadata(staged);
}

}  // namespace velmo

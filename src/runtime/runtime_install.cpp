// Installing the runtime from the archives in the resource folder, and repairing it from the
// installed copy.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include "core/crypto.h"
#include "core/encoding.h"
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

bool regular_file_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Anything at all at `path`, a dangling link included.
bool anything_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() !=
             std::filesystem::file_type::not_found &&
         !ec;
}

std::filesystem::path archive_path(const std::filesystem::path& resource_dir,
                                   std::string_view name) {
  return resource_dir / kResourceFolder / name;
}

void report(const ProgressCallback& progress, std::string_view message) {
  if (progress) progress(message);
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
  if (!regular_file_at(archive)) return incomplete_bundle();
  if (VELMO_TRY(sha256_file(archive)) != pins.overlay_sha256) return checksum_mismatch();

  std::filesystem::path overlay = staged / kOverlayFolderName;
  if (anything_at(overlay)) VELMO_TRY(ops.remove_all(overlay));
  VELMO_TRY(ops.create_directories(overlay));
  VELMO_TRY(extract_overlay_archive(archive, overlay));
  if (!regular_file_at(overlay / "dist" / "index.mjs")) return incomplete_files();

  std::filesystem::path target = staged / kPackageDistName;
  std::filesystem::path backup = staged / (".previous-package-dist-" + VELMO_TRY(random_suffix()));
  bool had_target = present(target);
  if (had_target) VELMO_TRY(ops.rename(target, backup));
  if (auto moved = ops.rename(overlay / "dist", target); !moved.has_value()) {
    if (had_target && !present(target) && present(backup)) {
      static_cast<void>(ops.rename(backup, target));
    }
    return moved.error();
  }
  if (present(backup)) VELMO_TRY(ops.remove_all(backup));
  return ops.remove_all(overlay);
}

Result<void> prune_optional_runtime_assets(const std::filesystem::path& staged, fs::FileOps& ops) {
  for (std::string_view relative : kPrunedPaths) {
    std::filesystem::path path = staged / relative;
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

Result<void> write_platform_launcher(const std::filesystem::path& staged) {
  std::filesystem::path path = staged / kLauncherName;
  fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (!fd) return AppError::io_errno(errno);
  VELMO_TRY(fs::system_file_ops().write_all(fd.get(), launcher_script()));
  if (::fchmod(fd.get(), 0755) != 0) return AppError::io_errno(errno);
  return ok();
}

Result<void> copy_directory(const std::filesystem::path& source,
                            const std::filesystem::path& target) {
  std::error_code ec;
  std::filesystem::create_directories(target, ec);
  if (ec) return AppError::io(ec);
  std::filesystem::directory_iterator it(source, ec);
  if (ec) return AppError::io(ec);
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return AppError::io(ec);
    const std::filesystem::path& from = it->path();
    std::filesystem::path to = target / from.filename();
    std::error_code type_ec;
    if (std::filesystem::is_directory(from, type_ec)) {
      VELMO_TRY(copy_directory(from, to));
    } else if (std::filesystem::is_regular_file(from, type_ec)) {
      std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) return AppError::io(ec);
    }
  }
  if (ec) return AppError::io(ec);
  return ok();
}

}  // namespace runtime

Result<void> RuntimeManager::install_from_bundle(const std::filesystem::path& resource_dir,
                                                 const ProgressCallback& progress) const {
  VELMO_TRY(ops().create_directories(releases_dir()));
  if (base_release_ready()) return repair_road(resource_dir, progress);
  return install_road(resource_dir, progress);
}

Result<void> RuntimeManager::install_road(const std::filesystem::path& resource_dir,
                                          const ProgressCallback& progress) const {
  std::filesystem::path staging =
      releases_dir() / (".install-" + VELMO_TRY(runtime::random_suffix()));
  VELMO_TRY(ops().create_directories(staging));
  StagingCleanup cleanup(staging, ops());

  std::filesystem::path archive = runtime::archive_path(resource_dir, runtime::kBaseArchiveName);
  if (!runtime::regular_file_at(archive)) return runtime::incomplete_bundle();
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
  if (!runtime::regular_file_at(staged / runtime::kRuntimeExecutableName)) {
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

  // The base runtime comes from the installed release, whose record vouches for it; the base
  // archive is not opened.
  std::filesystem::path staged = staging / runtime::kReleaseName;
  VELMO_TRY(runtime::copy_directory(release_dir(), staged));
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

Result<void> RuntimeManager::finish_staged(const std::filesystem::path& resource_dir,
                                           const std::filesystem::path& staged) const {
  VELMO_TRY(runtime::install_verified_overlay(resource_dir, staged, pins(), ops()));
  VELMO_TRY(runtime::prune_optional_runtime_assets(staged, ops()));
  VELMO_TRY(runtime::write_platform_launcher(staged));
  return write_metadata(staged);
}

}  // namespace velmo

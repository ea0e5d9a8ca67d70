/*
 * Applies the shared installer routines to the Claude profile, which also requires a URL path
 * prefix and one of two bundle identifiers, and deletes the partial file on any failure. A status
 * check reads the installed version before building the client, so a catalog failure becomes a
 * status made of that version and the error's text. The installed version is looked up in three
 * bundle locations in turn. A download resolves, fetches, verifies and opens the image, then
 * replaces the status detail with its own note.
 */
#include "desktop_apps/claude_desktop.h"

#include <chrono>

#include "core/paths.h"
#include "platform/tools.h"

namespace velmo::claude_desktop {
namespace {

using namespace std::chrono_literals;

constexpr auto kCheckTimeLimit = 20s;
constexpr auto kDownloadTimeLimit = 1800s;
constexpr std::string_view kCheckUserAgent = "Velmo-Desktop-Claude-Desktop-Check";
constexpr std::string_view kDownloadUserAgent = "Velmo-Desktop-Claude-Desktop-Download";

// `AlwaysDeleted` removes the partial file whatever the failure; `wrong_path` is reported for a
// download URL outside `url_path_prefix`.
constexpr installer::Profile kProfile = {
    .catalog_path = "/claude/latest.json",
    .platform_key = kPlatform,
    .app_name = "Claude",
    .url_path_prefix = "/claude/",
    .file_stem = "Velmo-Claude-Desktop",
    .mount_prefix = "velmo-claude-dmg",
    .team_id = kTeamId,
    .bundle_identifiers = kBundleIdentifiers,
    .partial_file = installer::PartialFile::AlwaysDeleted,
    .catalog_unavailable = "Velmo Claude Desktop 清单不可用：",
    .catalog_invalid = "Velmo Claude Desktop 清单格式无效：",
    .invalid_url = "Velmo Claude Desktop 清单包含无效下载地址。",
    .wrong_host = "Claude Desktop 下载地址不是 Velmo R2 地址，已拒绝回退到官方直链。",
    .wrong_path = "Claude Desktop 下载地址不在 Velmo Claude 镜像路径下。",
    .invalid_sha256 = "Velmo Claude Desktop 清单缺少有效 SHA-256。",
    .invalid_size = "Velmo Claude Desktop 清单包含无效文件大小。",
    .too_large = "Claude 安装包超过安全大小限制，已停止下载。",
    .digest_mismatch = "Claude 安装包校验失败，已删除下载文件。",
    .size_mismatch = "Claude 安装包校验失败，已删除下载文件。",
    .cannot_open_image = "Claude 安装包无法打开，已删除下载文件。",
    .signature_refused = "Claude 安装包没有通过 Anthropic 签名校验，已删除下载文件。",
    .opener_failed = "Claude 安装包已下载到 ",
};

}  // namespace

const installer::Profile& profile() {
  return kProfile;
}

Result<ClaudeDesktopStatus> status() {
  // The installed version is read first, so that a catalog failure can still report it.
  const std::optional<std::string> installed = installed_version();
  const installer::Client client =
      VELMO_TRY(installer::make_client(kCheckTimeLimit, kCheckUserAgent));
  Result<Artifact> artifact = resolve_artifact(client);
  // The error is moved into the fallback status, where only its display text survives.
  if (!artifact.has_value()) return status_without_catalog(installed, std::move(artifact).error());
  return status_for(*artifact, installed);
}

std::optional<std::string> installed_version() {
  // Without a home folder nothing is tried, not even the two locations that do not need it.
  const Result<std::filesystem::path> home = paths::home_dir();
  if (!home.has_value()) return std::nullopt;
  const std::filesystem::path applications = platform::tools::applications_root();
  for (const std::filesystem::path& app :
       {applications / "Claude.app", *home / "Applications" / "Claude.app",
        applications / "Claude Desktop.app"}) {
    installer::VersionProbe probe = installer::probe_version(app / "Contents" / "Info.plist");
    // Example: no Claude.app in the applications folder (NoFile) and a home copy whose Info.plist
    // has a version gives that version, and the third location is never probed.
    switch (probe.outcome) {
      case installer::VersionProbe::Outcome::Found:
        return std::move(probe.version);
      case installer::VersionProbe::Outcome::CannotStart:
        return std::nullopt;
      case installer::VersionProbe::Outcome::NoFile:
      case installer::VersionProbe::Outcome::NoVersion:
        break;
    }
  }
  return std::nullopt;
}

Result<Artifact> resolve_artifact(const installer::Client& client) {
  return installer::resolve_artifact(client, kProfile);
}

Result<void> validate_catalog_artifact(const CatalogArtifact& entry) {
  return installer::validate_catalog_artifact(entry, kProfile);
}

ClaudeDesktopStatus status_for(const Artifact& artifact,
                               const std::optional<std::string>& installed) {
  // `installer::app_status` converts the catalog status into this module's record type.
  return installer::app_status(installer::build_status(kProfile, artifact, installed));
}

ClaudeDesktopStatus status_without_catalog(const std::optional<std::string>& installed,
                                           AppError error) {
  ClaudeDesktopStatus status;
  status.platform = std::string(kPlatform);
  status.installed = installed.has_value();
  status.installed_version = installed;
  // The state follows only whether a version was found, since there is no latest version to
  // compare it with.
  status.state =
      installed ? installer::InstallState::Installed : installer::InstallState::NotInstalled;
  // Both texts end with the error's display text, so the user sees why the latest version is
  // missing.
  status.detail = installed
                      ? "已安装 " + *installed + "；暂时无法获取最新版本信息：" + error.display()
                      : "尚未安装 Claude Desktop；暂时无法获取最新版本信息：" + error.display();
  return status;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  return installer::compare_versions(a, b);
}

bool signed_by_team(std::string_view text, std::string_view team_id) {
  return installer::signed_by_team(text, team_id);
}

Result<ClaudeDesktopStatus> download_and_open(const installer::ProgressCallback& on_progress) {
  // There is no install callback, so no text reaches the page between the download and the
  // opening.
  installer::clear_stale_run(kProfile);
  const installer::Client client =
      VELMO_TRY(installer::make_client(kDownloadTimeLimit, kDownloadUserAgent));
  const Artifact artifact = VELMO_TRY(resolve_artifact(client));
  const installer::CheckedDownload image =
      VELMO_TRY(installer::download_image(client, artifact, kProfile, on_progress));
  VELMO_TRY(installer::install_downloaded(image, kProfile));
  // The state comes from a fresh read of the installed version, while the detail is overwritten to
  // name the catalog version just opened.
  ClaudeDesktopStatus status = status_for(artifact, installed_version());
  status.detail = "已打开 Claude Desktop 安装包（" + artifact.version + "），安装完成后点击检查。";
  return status;
}

Result<void> verify_macos_installer(const std::filesystem::path& image) {
  return installer::verify_image(image, kProfile);
}

Result<void> verify_mounted_app(const std::filesystem::path& mount_point) {
  return installer::verify_mounted_app(mount_point, kProfile);
}

}  // namespace velmo::claude_desktop

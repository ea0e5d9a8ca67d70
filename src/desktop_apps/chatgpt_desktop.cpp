/*
 * Binds the shared installer routines to one fixed profile: the catalog path, platform key, file
 * and mount names, team identifier and the message each failure reports. Each call builds its own
 * HTTP client, with a short time limit for checks and a long one for downloads. A download clears
 * a stale run, resolves the catalog entry, fetches and checks the image, sends the install text,
 * verifies and opens it, and then reads the installed version again for the answer.
 */
#include "desktop_apps/chatgpt_desktop.h"

#include <chrono>

#include "platform/tools.h"

namespace velmo::chatgpt_desktop {
namespace {

using namespace std::chrono_literals;

// 20 seconds bound a status check; 1800 seconds, thirty minutes, bound a whole image download.
constexpr auto kCheckTimeLimit = 20s;
constexpr auto kDownloadTimeLimit = 1800s;
constexpr std::string_view kCheckUserAgent = "Velmo-Desktop-ChatGPT-Desktop-Check";
constexpr std::string_view kDownloadUserAgent = "Velmo-Desktop-ChatGPT-Desktop-Download";

// Unlike the Claude profile, this one sets no URL path prefix, no wrong-path text and no bundle
// identifiers, and it keeps the partial file when a transfer fails.
constexpr installer::Profile kProfile = {
    .catalog_path = "/codex/latest.json",
    .platform_key = kPlatform,
    .app_name = "ChatGPT",
    .url_path_prefix = "",
    .file_stem = "Velmo-ChatGPT-Desktop",
    .mount_prefix = "velmo-chatgpt-dmg",
    .team_id = kTeamId,
    .bundle_identifiers = {},
    .partial_file = installer::PartialFile::KeptOnTransferFailure,
    .catalog_unavailable = "Velmo ChatGPT Desktop 清单不可用：",
    .catalog_invalid = "Velmo ChatGPT Desktop 清单格式无效：",
    .invalid_url = "Velmo ChatGPT Desktop 清单包含无效下载地址。",
    .wrong_host = "ChatGPT Desktop 下载地址不是 Velmo R2 地址，已拒绝回退到官方直链。",
    .wrong_path = "",
    .invalid_sha256 = "Velmo ChatGPT Desktop 清单缺少有效 SHA-256。",
    .invalid_size = "Velmo ChatGPT Desktop 清单包含无效文件大小。",
    .too_large = "ChatGPT 安装包超过安全大小限制，已停止下载。",
    .digest_mismatch = "ChatGPT 安装包 SHA-256 校验失败，已删除下载文件。",
    .size_mismatch = "ChatGPT 安装包大小校验失败，已删除下载文件。",
    .cannot_open_image = "ChatGPT 安装包无法打开，已删除下载文件。",
    .signature_refused = "ChatGPT 安装包没有通过 OpenAI 签名校验，已删除下载文件。",
    .opener_failed = "安装包已下载到 ",
};

}  // namespace

const installer::Profile& profile() {
  return kProfile;
}

Result<ChatGPTDesktopStatus> status() {
  const installer::Client client =
      VELMO_TRY(installer::make_client(kCheckTimeLimit, kCheckUserAgent));
  // A catalog failure ends the check with its error, so no installed version is reported without
  // the catalog.
  const Artifact artifact = VELMO_TRY(resolve_artifact(client));
  return installer::build_status(kProfile, artifact, installed_version());
}

Result<Artifact> resolve_artifact(const installer::Client& client) {
  return installer::resolve_artifact(client, kProfile);
}

Result<void> validate_catalog_artifact(const CatalogArtifact& entry) {
  return installer::validate_catalog_artifact(entry, kProfile);
}

std::optional<std::string> installed_version() {
  // Only this one place counts: a copy installed elsewhere is not the one the bridge and the
  // runtime use.
  installer::VersionProbe probe = installer::probe_version(
      platform::tools::applications_root() / "ChatGPT.app" / "Contents" / "Info.plist");
  // NoFile, NoVersion and CannotStart all read as not installed.
  if (probe.outcome != installer::VersionProbe::Outcome::Found) return std::nullopt;
  return std::move(probe.version);
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  return installer::compare_versions(a, b);
}

Result<ChatGPTDesktopStatus> download_and_open(const installer::ProgressCallback& on_progress,
                                               const installer::InstallCallback& on_install) {
  installer::clear_stale_run(kProfile);
  const installer::Client client =
      VELMO_TRY(installer::make_client(kDownloadTimeLimit, kDownloadUserAgent));
  const Artifact artifact = VELMO_TRY(resolve_artifact(client));
  const installer::CheckedDownload image =
      VELMO_TRY(installer::download_image(client, artifact, kProfile, on_progress));
  VELMO_TRY(install_downloaded(image, on_install));
  // The version is read right after the installer image was opened, so it may still be the old one
  // until the user finishes installing.
  return installer::build_status(kProfile, artifact, installed_version());
}

Result<void> install_downloaded(const installer::CheckedDownload& image,
                                const installer::InstallCallback& on_install) {
  // The text goes out before verification starts, so the page can show it while the signature is
  // checked; an empty callback is skipped.
  if (on_install) on_install(std::string(kInstallText));
  return installer::install_downloaded(image, kProfile);
}

Result<void> verify_macos_installer(const std::filesystem::path& image) {
  return installer::verify_image(image, kProfile);
}

Result<void> verify_mounted_app(const std::filesystem::path& mount_point) {
  return installer::verify_mounted_app(mount_point, kProfile);
}

bool signed_by_team(std::string_view text, std::string_view team_id) {
  return installer::signed_by_team(text, team_id);
}

Result<void> open_installer(const std::filesystem::path& image) {
  return installer::open_installer(image, kProfile);
}

}  // namespace velmo::chatgpt_desktop

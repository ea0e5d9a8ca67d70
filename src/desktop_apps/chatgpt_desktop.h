#pragma once

// The ChatGPT desktop application: what the download host's catalog offers, what is installed,
// and downloading, verifying and opening its installer image.
//
// Installers come only from the download host, with the SHA-256 digest and size its catalog
// gives, and only when every application in the image carries OpenAI's signature with
// OpenAI's team identifier. The module never installs anything itself: it opens the checked
// image for the user. Nothing is kept between calls.

#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "desktop_apps/installer.h"

namespace velmo {

// The page's record (the desktop's page records write it): platform "darwin-aarch64". Every
// status is read against the catalog, so it always names the latest version.
using ChatGPTDesktopStatus = installer::CatalogStatus;

namespace chatgpt_desktop {

inline constexpr std::string_view kPlatform = "darwin-aarch64";
inline constexpr std::string_view kTeamId = "2DC432GLL2";
inline constexpr std::string_view kInstallText = "正在校验 ChatGPT Desktop 的 OpenAI 签名…";

using CatalogArtifact = installer::CatalogArtifact;
using Artifact = installer::Artifact;
using DownloadProgress = installer::DownloadProgress;

const installer::Profile& profile();

// The catalog first (every failure of it is the answer's error), then the installed version.
Result<ChatGPTDesktopStatus> status();

// Reads and checks the catalog's "darwin-aarch64" entry with the caller's client.
Result<Artifact> resolve_artifact(const installer::Client& client);
Result<void> validate_catalog_artifact(const CatalogArtifact& entry);

// The version in "<applications>/ChatGPT.app/Contents/Info.plist"; none on any problem.
std::optional<std::string> installed_version();

std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// Downloads the catalog's image into the download folder (progress after every chunk written),
// sends the install text, verifies and opens it, and answers the status as it stands then.
Result<ChatGPTDesktopStatus> download_and_open(const installer::ProgressCallback& on_progress,
                                               const installer::InstallCallback& on_install);

// Sends the install text, verifies the image under its partial name, deletes it when that
// fails, and renames and opens it when it passes.
Result<void> install_downloaded(const installer::CheckedDownload& image,
                                const installer::InstallCallback& on_install);
Result<void> verify_macos_installer(const std::filesystem::path& image);
Result<void> verify_mounted_app(const std::filesystem::path& mount_point);
bool signed_by_team(std::string_view text, std::string_view team_id);
Result<void> open_installer(const std::filesystem::path& image);

}  // namespace chatgpt_desktop
}  // namespace velmo

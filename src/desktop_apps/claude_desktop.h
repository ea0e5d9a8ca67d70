#pragma once

// The Claude desktop application: the same catalog, status, download, verification and opening
// as the ChatGPT module (see chatgpt_desktop.h), with its own catalog, names and texts, and
// these differences: the installer must lie under "/claude/" on the download host; the
// installed application is looked for in three places; the check still answers (with the
// installed version and the reason) when the catalog cannot be read; the application in the
// image must also have one of Claude's bundle identifiers; a download never leaves its partial
// file behind; and there is no install callback.

#include <array>
#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "desktop_apps/installer.h"

namespace velmo {

// The page's record (the desktop's page records write it): platform "darwin-universal"; the
// state is Installed, and no latest version is named, when the catalog could not be read.
using ClaudeDesktopStatus = installer::AppStatus;

namespace claude_desktop {

inline constexpr std::string_view kPlatform = "darwin-universal";
inline constexpr std::string_view kTeamId = "Q6L2SF6YDW";
inline constexpr std::array<std::string_view, 2> kBundleIdentifiers = {
    "com.anthropic.claude", "com.anthropic.claudefordesktop"};

using CatalogArtifact = installer::CatalogArtifact;
using Artifact = installer::Artifact;
using DownloadProgress = installer::DownloadProgress;

const installer::Profile& profile();

// The installed version first, then the catalog; a catalog that cannot be read gives the
// status without a catalog. Fails only when the HTTP client cannot be built.
Result<ClaudeDesktopStatus> status();

// The first of "<applications>/Claude.app", "<home>/Applications/Claude.app" and
// "<applications>/Claude Desktop.app" whose Info.plist gives a version. A property tool that
// cannot be started ends the search with none.
std::optional<std::string> installed_version();

Result<Artifact> resolve_artifact(const installer::Client& client);
Result<void> validate_catalog_artifact(const CatalogArtifact& entry);

ClaudeDesktopStatus status_for(const Artifact& artifact,
                               const std::optional<std::string>& installed);
// The installed version with the reason the catalog could not be read.
ClaudeDesktopStatus status_without_catalog(const std::optional<std::string>& installed,
                                           AppError error);

std::strong_ordering compare_versions(std::string_view a, std::string_view b);
bool signed_by_team(std::string_view text, std::string_view team_id);

// Downloads, verifies and opens the catalog's image; the answer's detail tells the user to
// check again once installed.
Result<ClaudeDesktopStatus> download_and_open(const installer::ProgressCallback& on_progress);

Result<void> verify_macos_installer(const std::filesystem::path& image);
Result<void> verify_mounted_app(const std::filesystem::path& mount_point);

}  // namespace claude_desktop
}  // namespace velmo

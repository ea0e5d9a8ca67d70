#pragma once

// What the ChatGPT and Claude desktop-application modules share: the download host and its
// catalogs, the installed-version probe, the status record, the streamed download of an
// installer image, its verification on a private mount and its opening. Each module describes
// its application with a `Profile` (names, texts, checks) and calls these.
//
// Nothing here keeps state between calls, and nothing takes a lock: the file names are fixed,
// so a caller must not run two downloads of the same application at once.

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/json.h"
#include "platform/tools.h"

namespace velmo::installer {

// The one host that serves catalogs and installers.
inline constexpr std::string_view kDownloadOrigin = "https://download.velmo.example";
// The largest installer accepted, for a catalog's size and for the bytes received.
inline constexpr std::uint64_t kMaxInstallerBytes = 1'200'000'000;

// Where catalogs come from and how they are reached: the compiled-in host, unless a test
// redirected it.
struct DownloadHost {
  // "https://host[:port]", without a path.
  std::string origin;
  // The host an installer URL must name.
  std::string host;
  // Trust store and routing of the HTTP clients (their time limits are set per client).
  http::ClientOptions transport;
  // The cap on the bytes of one download.
  std::uint64_t size_cap = kMaxInstallerBytes;
  // The file operations of a download.
  fs::FileOps* file_ops = nullptr;
};

DownloadHost download_host();

// Test hooks; the release build never calls them. `origin` must be "https://host[:port]".
void set_download_host_for_testing(std::string origin, http::ClientOptions transport);
void set_size_cap_for_testing(std::uint64_t cap);
void set_file_ops_for_testing(fs::FileOps* ops);
void reset_for_testing();

// An HTTPS client with the user agent and time limit of one check or download.
struct Client {
  http::Client transport;
  std::string user_agent;
};

// Fails (`Http`) when the transfer machinery cannot be set up.
Result<Client> make_client(std::chrono::seconds time_limit, std::string_view user_agent);

// One entry of a catalog's `platforms`.
struct CatalogArtifact {
  std::string version;
  std::string url;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;

  friend bool operator==(const CatalogArtifact&, const CatalogArtifact&) = default;
};

// A catalog entry that passed its checks.
struct Artifact {
  std::string version;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string extension = "dmg";

  friend bool operator==(const Artifact&, const Artifact&) = default;
};

// Reads a catalog document and returns its entry for `platform_key` (none when the key is
// missing). `Json` when the document is not a catalog: not one JSON value, `platforms` missing,
// not a map or given twice, or the entry lacking a required key, holding a key twice or a
// value of the wrong type. Other keys, and other platforms' entries, are not looked at; a
// platform key given twice counts with its later entry.
Result<std::optional<CatalogArtifact>> read_catalog(std::string_view body,
                                                    std::string_view platform_key);

// Where the installed application stands against a catalog that was read: not installed, older
// than the catalog's version, or as new. Page texts "not_installed", "update_available",
// "latest".
enum class CatalogState { NotInstalled, UpdateAvailable, Latest };

// The same, or installed while the catalog could not be read ("installed").
enum class InstallState { NotInstalled, UpdateAvailable, Latest, Installed };

std::string_view catalog_state_name(CatalogState state);
std::string_view install_state_name(InstallState state);

// The record the page shows for an application checked against its catalog.
struct CatalogStatus {
  std::string platform;
  bool installed = false;
  std::optional<std::string> installed_version;
  std::string latest_version;
  bool update_available = false;
  CatalogState state = CatalogState::NotInstalled;
  std::string detail;
  std::string download_url;

  friend bool operator==(const CatalogStatus&, const CatalogStatus&) = default;
};

// The record the page shows for an application whose catalog may not have been read: then no
// latest version, and a state of "not_installed" or "installed".
struct AppStatus {
  std::string platform;
  bool installed = false;
  std::optional<std::string> installed_version;
  std::optional<std::string> latest_version;
  bool update_available = false;
  InstallState state = InstallState::NotInstalled;
  std::string detail;
  std::string download_url;

  friend bool operator==(const AppStatus&, const AppStatus&) = default;
};

AppStatus app_status(CatalogStatus status);

// One progress record of a download: bytes written so far and the expected size.
struct DownloadProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;

  friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

using ProgressCallback = std::function<void(const DownloadProgress&)>;
using InstallCallback = std::function<void(const std::string&)>;

// What happens to the partial file when a download fails before its checks.
enum class PartialFile {
  // Kept after a failed read, write, flush or rename (the next run truncates it).
  KeptOnTransferFailure,
  // Deleted whenever the download ends.
  AlwaysDeleted,
};

// An application's names, texts and checks.
struct Profile {
  std::string_view catalog_path;  // "/codex/latest.json"
  std::string_view platform_key;  // "darwin-aarch64"
  std::string_view app_name;      // "ChatGPT", as in "尚未安装 ChatGPT Desktop"
  // The path an installer URL must begin with; empty: any.
  std::string_view url_path_prefix;
  std::string_view file_stem;     // "Velmo-ChatGPT-Desktop"
  std::string_view mount_prefix;  // "velmo-chatgpt-dmg"
  std::string_view team_id;
  // Bundle identifiers the application in the image may have; empty: not checked.
  std::span<const std::string_view> bundle_identifiers;
  PartialFile partial_file = PartialFile::KeptOnTransferFailure;

  // Catalog texts.
  std::string_view catalog_unavailable;  // followed by the client's error
  std::string_view catalog_invalid;      // followed by the reader's error
  std::string_view invalid_url;
  std::string_view wrong_host;
  std::string_view wrong_path;
  std::string_view invalid_sha256;
  std::string_view invalid_size;
  // Download and verification texts.
  std::string_view too_large;
  std::string_view digest_mismatch;
  std::string_view size_mismatch;
  std::string_view cannot_open_image;
  std::string_view signature_refused;
  // Followed by the image's path, "，但无法打开系统安装器：" and the opener's error.
  std::string_view opener_failed;
};

// Fetches the catalog with `client` and returns its checked entry for the profile's platform.
Result<Artifact> resolve_artifact(const Client& client, const Profile& profile);

// Checks an entry: an absolute URL, https on the download host (any port), under the profile's
// path, a 64-digit hexadecimal SHA-256 and a size of 1 to kMaxInstallerBytes.
Result<void> validate_catalog_artifact(const CatalogArtifact& entry, const Profile& profile);

// The address a download of the catalog's `url` fetches: the URL as the checks above read it,
// written out again. The transport reads text by other rules than the checks (a backslash, for
// one, ends the host for the checks but not for it), so it is never given the catalog's own
// text. None when the URL does not parse.
std::optional<std::string> download_address(std::string_view url);

// Splits each text at every character that is not an ASCII digit and compares the numbers
// piece by piece, a missing piece (or one too large for 64 bits) counting as 0.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

using platform::tools::probe_version;
using platform::tools::VersionProbe;

// The status for a checked catalog entry and the installed version.
CatalogStatus build_status(const Profile& profile, const Artifact& artifact,
                           const std::optional<std::string>& installed);

// Whether a line of `text` is exactly "TeamIdentifier=<team_id>" once trimmed.
bool signed_by_team(std::string_view text, std::string_view team_id);

// A download that passed its digest and size checks, still under its partial name: the final
// name (the profile's file stem plus the extension) only ever holds an image that passed the
// verification as well, whenever the process is stopped.
struct CheckedDownload {
  std::filesystem::path partial;
  std::filesystem::path final_image;
};

// Removes what a download of the profile's application left when its process was killed: the
// entry under the partial name (a link itself, never what it leads to), and the mount folders
// of processes that have ended, each detached first in case its image is still attached.
// Nothing else is touched, and failures are left for the download to meet.
void clear_stale_run(const Profile& profile);

// Downloads the artifact from its `download_address` into the partial file of the download
// folder and checks its digest and size. The partial file is always created afresh: whatever
// stood under its name (a link, a pipe, a file linked elsewhere) is removed, never written
// through.
Result<CheckedDownload> download_image(const Client& client, const Artifact& artifact,
                                       const Profile& profile, const ProgressCallback& on_progress);

// Mounts the image on a fresh private folder, checks the applications on it, and always
// detaches it and removes the folder again.
Result<void> verify_image(const std::filesystem::path& image, const Profile& profile);

// Checks every application at the top level of a mounted image: every entry whose name ends in
// ".app" in any case, as the file systems of the image's platform ignore case.
Result<void> verify_mounted_app(const std::filesystem::path& mount_point, const Profile& profile);

// Hands the image to the system opener.
Result<void> open_installer(const std::filesystem::path& image, const Profile& profile);

// Verifies the image under its partial name and deletes it when that fails; otherwise renames
// it to the final name (replacing whatever entry stood there) and opens it. A failed rename
// keeps the partial file unless the profile never keeps one.
Result<void> install_downloaded(const CheckedDownload& download, const Profile& profile);

}  // namespace velmo::installer

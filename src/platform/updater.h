#pragma once

// The self-updater: the signed update feed, the package download with its signature check, and
// the install that swaps the application's bundle for the new one.
//
// Every input comes from `Settings` (feed address, trusted key, trust store, running version,
// bundle folder), so that a test build can point it at a test bed and a test key; the release
// build passes the compiled-in configuration. Nothing here touches the window: the work runs on
// worker threads, and the page reaches it through the commands `register_page_commands` adds.
//
// Check: GET the feed within the caller's time limit. 204 means no update; any other status
// outside 2xx is an error. The feed is a JSON object with "version" (a semantic version),
// "notes", "pub_date" and "platforms"; an update is offered only when "version" is newer than the
// running version, with the first of `kPlatformKeys` whose entry holds both "url" and "signature".
//
// Download: the package comes over https only, no redirect followed, within the caller's time
// limit and at most `Settings::max_package_bytes`, into a file without a name in
// `Settings::download_dir` (nothing is left behind when the process dies), and it is checked
// against the feed's minisign signature with the trusted key before the download answers.
//
// Install: the package is a gzip tar of the bundle folder `kBundleFolder`. It is unpacked into a
// staging folder beside the bundle under the checks every archive gets (core/archive.h: no path
// outside, no link leading out, no device or pipe) and the package's own (nothing beside the
// bundle folder, which must hold the program, and whose Info.plist must declare the offered
// version as its CFBundleShortVersionString, newer than the running one: a signature never
// expires, so an old package offered as new would otherwise roll the application back), flushed
// to storage, and the new bundle and the installed one are then exchanged in one rename; the old
// bundle is removed after. A kill at any moment leaves the old or the new bundle whole at the
// bundle's path. While an install runs, the folder at the bundle's path is locked (flock), so a
// staging folder beside an unlocked bundle is one that a killed install left: the next install
// removes it, and so does the next start (`remove_stale_staging`), both only when it is a real
// folder of this user's; an install refuses to unpack beside anything else under that name.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/minisign.h"
#include "core/semver.h"
#include "platform/page_commands.h"
#include "platform/shell_commands.h"

namespace velmo::updater {

// The feed entries of this build's package, tried in this order: the platform followed by the
// bundle type, then the platform alone.
inline constexpr std::array<std::string_view, 2> kPlatformKeys = {"darwin-aarch64-app",
                                                                  "darwin-aarch64"};
// The folder a package holds, and the program inside it, which a restart starts.
inline constexpr std::string_view kBundleFolder = "Velmo Desktop.app";
inline constexpr std::string_view kBundleProgram = "Contents/MacOS/velmo-desktop";
// A feed is a small document; an answer past this is refused.
inline constexpr std::size_t kMaxFeedBytes = 1024 * 1024;
// The largest package accepted, announced or received.
inline constexpr std::uint64_t kMaxPackageBytes = 1ULL << 30;

struct Settings {
  // https.
  std::string feed_url;
  // Standard Base64 of the minisign public-key file that signs packages.
  std::string public_key;
  // The running version, a semantic version.
  std::string current_version;
  // The application's bundle folder (".../Velmo Desktop.app"); an install replaces it.
  std::filesystem::path bundle;
  // Where a downloaded package waits for its install; never inside the bundle.
  std::filesystem::path download_dir;
  // Trust store and routing of the HTTP client; its time limit is replaced by each call's own.
  http::ClientOptions transport;
  std::uint64_t max_package_bytes = kMaxPackageBytes;
};

// An update the feed offers.
struct Update {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  // Where the package is downloaded from, and the standard Base64 of its signature file.
  std::string url;
  std::string signature;

  friend bool operator==(const Update&, const Update&) = default;
};

// Reads a feed document: none when its version is not newer than `current`. `Json` when the
// text is not a feed; `DesktopApp` when an update is offered and no entry of `kPlatformKeys`
// holds both "url" and "signature".
Result<std::optional<Update>> read_feed(std::string_view body,
                                        const semver::SemanticVersion& current,
                                        std::string_view current_text);

struct DownloadEvent {
  enum class Kind { Started, Progress, Finished };
  Kind kind = Kind::Started;
  // Started: the announced size, none when the answer gives none.
  std::optional<std::uint64_t> content_length;
  // Progress: the bytes of this piece.
  std::uint64_t chunk_length = 0;

  friend bool operator==(const DownloadEvent&, const DownloadEvent&) = default;
};
using DownloadHandler = std::function<void(const DownloadEvent&)>;

// A downloaded package whose signature passed, open and without a name, so nothing else can
// change it between the check and the install. Move-only.
class Package {
 public:
  std::uint64_t size() const { return m_size; }
  int fd() const { return m_fd.get(); }
  // The version the feed offered it as, which its bundle must declare.
  const std::string& version() const { return m_version; }

 private:
  friend class Updater;
  Package(fs::UniqueFd fd, std::uint64_t size, std::string version)
      : m_fd(std::move(fd)), m_size(size), m_version(std::move(version)) {}
  fs::UniqueFd m_fd;
  std::uint64_t m_size = 0;
  std::string m_version;
};

class Updater {
 public:
  // Fails when the feed address is not https, the key or the running version does not parse,
  // or the HTTP client cannot be set up.
  static Result<std::unique_ptr<Updater>> create(Settings settings);

  const Settings& settings() const { return m_settings; }

  // Asks the feed; none when no newer version is offered.
  Result<std::optional<Update>> check(std::chrono::milliseconds time_limit) const;

  // Downloads `update`'s package, reporting Started, then Progress for each piece, then
  // Finished once the whole body has arrived, and answers it once its signature passed. A
  // triggered `stop` ends the download.
  Result<Package> download(const Update& update, std::chrono::milliseconds time_limit,
                           const DownloadHandler& on_event, std::stop_token stop = {}) const;

  // Replaces the bundle with the package's. Installs are serialised, within the process and
  // with those of other processes on the same bundle.
  Result<void> install(const Package& package) const;

  // Removes the staging folder a killed install left beside the bundle, at a start: only when
  // no install holds the bundle, and as an install does before it unpacks: only a folder of this
  // user's, never through a link inside it, whatever the modes of the user's own folders inside
  // it (they are given the owner's permissions as they are emptied; nothing of another user's is
  // changed); anything else there is left alone and refused. An error names the folder. A
  // failure is also written to standard error, since a start goes on without waiting for it.
  Result<void> remove_stale_staging() const;

  // Where an install unpacks: a hidden folder beside the bundle.
  static std::filesystem::path staging_folder(const std::filesystem::path& bundle);

 private:
  Updater(Settings settings, minisign::PublicKey key, semver::SemanticVersion current,
          http::Client client)
      : m_settings(std::move(settings)),
        m_key(key),
        m_current(std::move(current)),
        m_client(std::move(client)) {}

  Settings m_settings;
  minisign::PublicKey m_key;
  semver::SemanticVersion m_current;
  http::Client m_client;
  mutable std::mutex m_install;
};

// Runs a job away from the calling thread (the application's blocking pool); the job must run
// even when it is handed over during shutdown, or its call goes unanswered.
using Executor = page::Executor;

// What the shell needs to offer the updater to the page.
struct PageSetup {
  std::shared_ptr<const Updater> updater;
  Executor run;
};

// The page's updater commands, for the shell to register. `permitted` is asked first on every
// call (the shell's permission list); then the arguments are read, and the work runs on
// `PageSetup::run`, except closing a handle. A found update is kept under a handle until the
// page closes it; arguments and answers (times in milliseconds):
//   "updater:check" {"timeout"?} -> null, or {"rid", "currentVersion", "version", "date",
//       "notes"} (date and notes null when the feed gives none)
//   "updater:download" {"rid", "onEvent": channel, "timeout"?} -> null once the package is
//       downloaded and its signature passed; the channel carries {"event": "Started", "data":
//       {"contentLength"?}}, {"event": "Progress", "data": {"chunkLength"}} and
//       {"event": "Finished"}
//   "updater:install" {"rid"} -> null once the downloaded package is installed
//   "updater:download_and_install" {"rid", "onEvent", "timeout"?} -> both in one call
//   "resources:close" {"rid"} -> null; forgets the update and its downloaded package
// Without "timeout", or with null, a call has no time limit. Fails, registering nothing, without
// `PageSetup::run`.
Result<void> register_page_commands(platform::CommandRegistry& registry, PageSetup setup,
                                    page::Permission permitted);

// What the commands act on: the updater and the handles the page holds.
struct PageCommands;

// The commands as rows, from which the page's types are generated.
std::span<const page::Row<PageCommands>> page_command_table();

}  // namespace velmo::updater

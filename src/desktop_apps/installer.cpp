/*
 * Fetches an application's catalog from the download host and checks the entry for its platform.
 * It then streams the installer image into a partial file while hashing it, and mounts the image
 * read-only on a private folder to check each application's bundle identifier, code signature and
 * team. Only after that is the image renamed to its final name and handed to the system opener.
 * Every stage reads the origin, size cap and file operations through download_host, which copies
 * the process-wide test overrides under one mutex. resolve_artifact yields the Artifact that
 * download_image takes, download_image yields the CheckedDownload that install_downloaded takes,
 * and AttachedImage ties detaching and folder removal to scope exit.
 */
#include "desktop_apps/installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/fs.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/scope_guard.h"
#include "core/text.h"
#include "core/time.h"
#include "core/url.h"
#include "platform/process_table.h"
#include "platform/tools.h"

namespace velmo::installer {
namespace {

namespace stdfs = std::filesystem;
using platform::tools::Tool;

constexpr std::string_view kDownloadHostName = "download.velmo.example";
constexpr std::string_view kImageExtension = "dmg";
constexpr std::string_view kPartialSuffix = ".part";

// Process-wide test redirections: an empty optional or a null pointer means the compiled-in
// default, and every read or write holds `mutex`.
struct Overrides {
  std::mutex mutex;
  std::optional<std::pair<std::string, std::string>> origin_and_host;
  http::ClientOptions transport;
  std::optional<std::uint64_t> size_cap;
  fs::FileOps* file_ops = nullptr;
};

// A function-local static, so the overrides are built on first use with initialisation the
// language makes thread-safe.
Overrides& overrides() {
  static Overrides instance;
  return instance;
}

// The request of a check or download: a plain GET with the client's user agent and nothing
// else of ours.
http::Request get(const Client& client, std::string url) {
  http::Request request = http::Request::get(std::move(url));
  request.header("User-Agent", client.user_agent);
  return request;
}

// Only the 4xx and 5xx ranges count as failures; any other status, redirects included, is treated
// as an answer to read.
bool is_error_status(int status) {
  return status >= 400 && status <= 599;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Collects each maximal run of ASCII digits as one number and skips everything else, so
// "1.10-beta2" gives {1, 10, 2}.
std::vector<std::uint64_t> version_numbers(std::string_view text) {
  std::vector<std::uint64_t> numbers;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
      ++i;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data() + start, text.data() + i, value);
    // from_chars reports a run too long for 64 bits as out of range, and that piece then counts as
    // 0.
    numbers.push_back(ec == std::errc() ? value : 0);
  }
  return numbers;
}

// The decoded output is trimmed, so a tool's trailing newline takes no part in comparisons.
std::string trimmed_output(std::string_view bytes) {
  return std::string(text::trim(text::from_utf8_lossy(bytes)));
}

// The outcome is dropped: callers use this on cleanup paths, where a file that is already gone
// must not replace the error they return.
void remove_quietly(fs::FileOps& ops, const stdfs::path& path) {
  static_cast<void>(ops.remove_file(path));
}

// Removes the entry under `path` itself, whatever it is (a link, a pipe, a file), without
// opening or following it. A folder stays, and the creation that follows fails on it.
void remove_entry(fs::FileOps& ops, const stdfs::path& path) {
  struct ::stat st {};
  // lstat examines a symbolic link itself, so a link to a folder is removed as an entry; nothing
  // there (lstat fails) means nothing to remove.
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  remove_quietly(ops, path);
}

std::string image_name(const Profile& profile, std::string_view extension) {
  return std::string(profile.file_stem) + "." + std::string(extension);
}

// The user's Downloads folder comes first, then an application-support subfolder, and an error
// only when neither location resolves.
Result<stdfs::path> download_folder() {
  if (Result<stdfs::path> home = paths::home_dir(); home.has_value()) return *home / "Downloads";
  if (Result<stdfs::path> support = paths::application_support_dir(); support.has_value())
    return *support / "VelmoDesktop";
  return AppError::invalid("无法确定安装包下载目录。");
}

// A fresh folder only this user can enter, named after the application, this process and the
// time, with a random tail so that nobody can prepare it in the shared temporary folder.
Result<stdfs::path> create_mount_folder(const Profile& profile, fs::FileOps& ops) {
  std::error_code ec;
  const stdfs::path temp = stdfs::temp_directory_path(ec);
  if (ec) return AppError::io(ec);
  // The temporary folder is made to exist before mkdtemp creates a child inside it.
  VELMO_TRY(ops.create_directories(temp));
  // For pid 4242 this gives "<mount_prefix>-4242-<nanos>-XXXXXX", the shape mount_folder_owner
  // parses; mkdtemp replaces the six X characters in place and creates the folder with mode 0700.
  std::string pattern =
      (temp / (std::string(profile.mount_prefix) + "-" + std::to_string(::getpid()) + "-" +
               std::to_string(time::unix_nanos(time::now())) + "-XXXXXX"))
          .string();
  // mkdtemp writes the chosen name into the buffer, which is why the pattern is a mutable
  // std::string and is returned afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return AppError::io_errno(errno);
  return stdfs::path(pattern);
}

// An image attached on a mount folder: detached (forcibly) and the folder removed when it is
// empty, whatever the check on it concluded.
class AttachedImage {
 public:
  // Holding the path is what commits to the detach: the destructor runs on every exit from the
  // owning scope, early returns included.
  explicit AttachedImage(stdfs::path mount_point) : m_mount_point(std::move(mount_point)) {}
  // Copying is refused, since two owners would each detach the image and remove the folder.
  AttachedImage(const AttachedImage&) = delete;
  AttachedImage& operator=(const AttachedImage&) = delete;
  ~AttachedImage() {
    // Whether the detach starts or succeeds changes nothing for the caller: the image was
    // already judged, and a folder it left behind stays (it is not empty, so rmdir keeps it).
    static_cast<void>(
        platform::tools::run(Tool::Hdiutil, {"detach", "-force", m_mount_point.string()}));
    ::rmdir(m_mount_point.c_str());
  }

 private:
  stdfs::path m_mount_point;
};

// The process that named a mount folder "<prefix>-<pid>-<nanos>-<random>"; none for any other
// name.
std::optional<pid_t> mount_folder_owner(std::string_view name, std::string_view prefix) {
  // With prefix "p", "p-4242-77-Ab3xYz" becomes "4242-77-Ab3xYz" and yields 4242; "p4242-…" fails
  // the dash test, and a missing dash ends the match.
  if (!name.starts_with(prefix) || !name.substr(prefix.size()).starts_with('-'))
    return std::nullopt;
  name.remove_prefix(prefix.size() + 1);
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  // The whole field before the dash must be the number: "12a-…" stops early at `end`, "0-…" is
  // refused by the sign test, and "--5-…" leaves an empty field that from_chars rejects.
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

// Only a process that has ended leaves a mount folder to clear: a live one (another download
// of this process included) may still be checking its image. A process table that cannot be
// read clears nothing.
bool process_ended(pid_t pid) {
  // This process counts as live, because another download it runs may own the folder.
  if (pid == ::getpid()) return false;
  const Result<std::optional<platform::ProcessInfo>> found =
      platform::system_process_table().refresh(pid, platform::ProcessDetail::Executable);
  // Three outcomes: an error reading the table gives false, a found entry gives false, and only an
  // empty answer (no such process) gives true.
  return found.has_value() && !found->has_value();
}

// Every rejection of an image uses the same profile text, so the message alone does not tell which
// check failed.
AppError refusal(const Profile& profile) {
  return AppError::desktop_app(std::string(profile.signature_refused));
}

// One application in the mounted image: the bundle identifier when `check_identifier`, then
// the signature, then the team.
Result<void> verify_one_app(const stdfs::path& app, const Profile& profile, bool check_identifier) {
  if (check_identifier) {
    // PlistBuddy prints CFBundleIdentifier from the bundle's Info.plist; VELMO_TRY passes on only
    // a failure to run the tool.
    const process::Completion identifier = VELMO_TRY(platform::tools::run(
        Tool::PlistBuddy,
        {"-c", "Print :CFBundleIdentifier", (app / "Contents" / "Info.plist").string()}));
    // The exit status is not looked at: a failed run prints no accepted identifier.
    const std::string printed = trimmed_output(identifier.stdout_bytes);
    bool accepted = false;
    // The identifier must equal one listed exactly, after trimming the output.
    for (std::string_view id : profile.bundle_identifiers)
      accepted = accepted || printed == id;
    if (!accepted) return refusal(profile);
  }
  // codesign verifies the bundle's signature strictly, nested code included; a non-zero exit
  // refuses the application.
  const process::Completion verified = VELMO_TRY(
      platform::tools::run(Tool::Codesign, {"--verify", "--deep", "--strict", app.string()}));
  if (!verified.success()) return refusal(profile);
  // codesign -dv writes its description to standard error, hence stderr_bytes; the team must
  // appear on its own line there.
  const process::Completion described =
      VELMO_TRY(platform::tools::run(Tool::Codesign, {"-dv", app.string()}));
  if (!signed_by_team(text::from_utf8_lossy(described.stderr_bytes), profile.team_id))
    return refusal(profile);
  return ok();
}

}  // namespace

// Returns a copy made under the lock, so callers work on a snapshot that later test calls do not
// change.
DownloadHost download_host() {
  Overrides& o = overrides();
  std::scoped_lock lock(o.mutex);
  DownloadHost host;
  if (o.origin_and_host) {
    host.origin = o.origin_and_host->first;
    host.host = o.origin_and_host->second;
  } else {
    host.origin = std::string(kDownloadOrigin);
    host.host = std::string(kDownloadHostName);
  }
  host.transport = o.transport;
  host.size_cap = o.size_cap.value_or(kMaxInstallerBytes);
  // The pointer is stored, not owned: an object passed to set_file_ops_for_testing has to outlive
  // every download that uses it.
  host.file_ops = o.file_ops != nullptr ? o.file_ops : &fs::system_file_ops();
  return host;
}

// The host is taken from the parsed origin before the trailing slashes go; an unparsable or
// hostless origin leaves it empty.
void set_download_host_for_testing(std::string origin, http::ClientOptions transport) {
  const std::optional<url::Url> parsed = url::Url::parse(origin);
  Overrides& o = overrides();
  std::scoped_lock lock(o.mutex);
  std::string host = parsed && parsed->host() ? *parsed->host() : std::string();
  while (origin.ends_with('/'))
    origin.pop_back();
  o.origin_and_host.emplace(std::move(origin), std::move(host));
  o.transport = std::move(transport);
}

void set_size_cap_for_testing(std::uint64_t cap) {
  Overrides& o = overrides();
  std::scoped_lock lock(o.mutex);
  o.size_cap = cap;
}

void set_file_ops_for_testing(fs::FileOps* ops) {
  Overrides& o = overrides();
  std::scoped_lock lock(o.mutex);
  o.file_ops = ops;
}

// Puts every field back to the compiled-in default, transport options included.
void reset_for_testing() {
  Overrides& o = overrides();
  std::scoped_lock lock(o.mutex);
  o.origin_and_host.reset();
  o.transport = {};
  o.size_cap.reset();
  o.file_ops = nullptr;
}

// The transport options come from the current host snapshot, and only the time limit is set per
// client.
Result<Client> make_client(std::chrono::seconds time_limit, std::string_view user_agent) {
  http::ClientOptions options = download_host().transport;
  options.timeout = time_limit;
  Result<http::Client> transport = http::Client::create(std::move(options));
  if (!transport.has_value()) return AppError::http(transport.error().detail());
  return Client{std::move(*transport), std::string(user_agent)};
}

Result<std::optional<CatalogArtifact>> read_catalog(std::string_view body,
                                                    std::string_view platform_key) {
  const json::Document document = VELMO_TRY(json::parse(body));
  const json::ObjectReader catalog =
      VELMO_TRY(json::ObjectReader::open(document, "struct CatalogDocument"));
  const json::ordered_json* platforms = VELMO_TRY(catalog.find("platforms"));
  // find gives null for an absent key and an error for a malformed one, so an absent `platforms`
  // gets its own message.
  if (platforms == nullptr) return AppError::json("missing field `platforms`");
  const json::ObjectReader map = VELMO_TRY(catalog.nested(*platforms, "a map"));
  // A platform key given twice holds its later entry here, which is the one that counts.
  const auto found = map.value().find(std::string(platform_key));
  // A missing platform is not an error here; resolve_artifact turns the empty optional into its
  // "not published" message.
  if (found == map.value().end()) return std::optional<CatalogArtifact>();

  const json::ObjectReader entry = VELMO_TRY(catalog.nested(*found, "struct CatalogArtifact"));
  CatalogArtifact artifact;
  artifact.version = VELMO_TRY(entry.required<std::string>("version"));
  artifact.url = VELMO_TRY(entry.required<std::string>("url"));
  // sha256 and size may be absent when the catalog is read; validate_catalog_artifact later
  // requires both, which lets resolve_artifact dereference them.
  artifact.sha256 = VELMO_TRY(entry.optional<std::string>("sha256"));
  artifact.size = VELMO_TRY(entry.optional<std::uint64_t>("size"));
  return std::optional<CatalogArtifact>(std::move(artifact));
}

Result<Artifact> resolve_artifact(const Client& client, const Profile& profile) {
  const std::string url = download_host().origin + std::string(profile.catalog_path);
  bool head_seen = false;
  int status = 0;
  std::string body;
  // The body is buffered up to kMaxBufferedBodyBytes; the head callback records the status and
  // refuses to read the body of an error answer.
  Result<http::StreamResult> fetched = client.transport.stream(
      get(client, url).limit_body(http::kMaxBufferedBodyBytes),
      [&](const http::ResponseHead& head) {
        head_seen = true;
        status = head.status;
        return !is_error_status(status);
      },
      [&](std::string_view chunk) {
        body.append(chunk);
        return true;
      });
  if (!fetched.has_value()) {
    // Once the head has arrived, a failure is one of reading the body.
    if (!head_seen) return std::move(fetched).error();
    return AppError::desktop_app(std::string(profile.catalog_invalid) + fetched.error().detail());
  }
  // An error status whose stream still ended without failure is reported here, with the profile's
  // unavailability text.
  if (is_error_status(status))
    return AppError::desktop_app(std::string(profile.catalog_unavailable) +
                                 http::status_error(status, url));

  Result<std::optional<CatalogArtifact>> entry = read_catalog(body, profile.platform_key);
  if (!entry.has_value())
    return AppError::desktop_app(std::string(profile.catalog_invalid) + entry.error().detail());
  if (!entry->has_value()) {
    return AppError::desktop_app("Velmo 尚未发布当前平台的 " + std::string(profile.app_name) +
                                 " Desktop 安装包（" + std::string(profile.platform_key) + "）。");
  }
  const CatalogArtifact& found = **entry;
  // Only after validation are sha256 and size known to be present, so the next line may
  // dereference them.
  VELMO_TRY(validate_catalog_artifact(found, profile));
  return Artifact{found.version, found.url, *found.sha256, *found.size,
                  std::string(kImageExtension)};
}

// The checks run in a fixed order, and the first one that fails picks the message.
Result<void> validate_catalog_artifact(const CatalogArtifact& entry, const Profile& profile) {
  const std::optional<url::Url> parsed = url::Url::parse(entry.url);
  if (!parsed) return AppError::desktop_app(std::string(profile.invalid_url));
  if (parsed->scheme() != "https" || parsed->host() != download_host().host)
    return AppError::desktop_app(std::string(profile.wrong_host));
  // This is a plain text prefix, so "/a" also admits "/ab/…".
  if (!profile.url_path_prefix.empty() && !parsed->path().starts_with(profile.url_path_prefix))
    return AppError::desktop_app(std::string(profile.wrong_path));
  // Exactly 64 characters, each a hexadecimal digit of either case.
  if (!entry.sha256 || entry.sha256->size() != 64 ||
      !std::all_of(entry.sha256->begin(), entry.sha256->end(), is_hex_digit)) {
    return AppError::desktop_app(std::string(profile.invalid_sha256));
  }
  // The compiled-in cap applies here, not the test cap; a smaller test cap lets the entry pass and
  // stops the download at the head or chunk check.
  if (!entry.size || *entry.size == 0 || *entry.size > kMaxInstallerBytes)
    return AppError::desktop_app(std::string(profile.invalid_size));
  return ok();
}

std::optional<std::string> download_address(std::string_view url) {
  const std::optional<url::Url> parsed = url::Url::parse(url);
  if (!parsed) return std::nullopt;
  // The parsed URL written out again is the only text the transport receives, so the transport and
  // the checks read the same host.
  return parsed->serialize();
}

// Pieces are compared in order, and the shorter list is padded with zeros: "1.2" equals "1.2.0",
// "1.10" is above "1.9", and "2.0-beta" equals "2.0".
std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const std::vector<std::uint64_t> left = version_numbers(a);
  const std::vector<std::uint64_t> right = version_numbers(b);
  const std::size_t length = std::max(left.size(), right.size());
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint64_t x = i < left.size() ? left[i] : 0;
    const std::uint64_t y = i < right.size() ? right[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

std::string_view catalog_state_name(CatalogState state) {
  switch (state) {
    case CatalogState::NotInstalled:
      return "not_installed";
    case CatalogState::UpdateAvailable:
      return "update_available";
    case CatalogState::Latest:
      return "latest";
  }
  // An enum value outside the listed cases yields an empty view.
  return {};
}

// The three shared states reuse the catalog names, so both enums give the same page text.
std::string_view install_state_name(InstallState state) {
  switch (state) {
    case InstallState::NotInstalled:
      return catalog_state_name(CatalogState::NotInstalled);
    case InstallState::UpdateAvailable:
      return catalog_state_name(CatalogState::UpdateAvailable);
    case InstallState::Latest:
      return catalog_state_name(CatalogState::Latest);
    case InstallState::Installed:
      return "installed";
  }
  return {};
}

// Each catalog state maps to its namesake, so Installed never comes from here: it belongs to a
// catalog that was not read.
AppStatus app_status(CatalogStatus status) {
  InstallState state = InstallState::NotInstalled;
  switch (status.state) {
    case CatalogState::NotInstalled:
      state = InstallState::NotInstalled;
      break;
    case CatalogState::UpdateAvailable:
      state = InstallState::UpdateAvailable;
      break;
    case CatalogState::Latest:
      state = InstallState::Latest;
      break;
  }
  // The by-value parameter is moved from, and latest_version becomes an optional that holds a
  // value.
  return AppStatus{std::move(status.platform),
                   status.installed,
                   std::move(status.installed_version),
                   std::move(status.latest_version),
                   status.update_available,
                   state,
                   std::move(status.detail),
                   std::move(status.download_url)};
}

CatalogStatus build_status(const Profile& profile, const Artifact& artifact,
                           const std::optional<std::string>& installed) {
  CatalogStatus status;
  status.platform = std::string(profile.platform_key);
  status.installed = installed.has_value();
  status.installed_version = installed;
  status.latest_version = artifact.version;
  status.download_url = artifact.url;
  if (!installed) {
    status.state = CatalogState::NotInstalled;
    status.detail = "尚未安装 " + std::string(profile.app_name) + " Desktop";
  } else if (compare_versions(artifact.version, *installed) > 0) {
    status.state = CatalogState::UpdateAvailable;
    status.update_available = true;
    status.detail = "已安装 " + *installed + "，可更新到 " + artifact.version;
  } else {
    status.state = CatalogState::Latest;
    status.detail = "已安装 " + *installed + "，当前已是最新版本";
  }
  return status;
}

// Lines end at '\n' with an optional '\r' removed, and the last line is checked even without a
// newline; for "Identifier=x\r\nTeamIdentifier=ABC", team "ABC" matches the second line.
bool signed_by_team(std::string_view text, std::string_view team_id) {
  const std::string wanted = "TeamIdentifier=" + std::string(team_id);
  while (true) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (text::trim(line) == wanted) return true;
    if (end == std::string_view::npos) return false;
    text.remove_prefix(end + 1);
  }
}

void clear_stale_run(const Profile& profile) {
  fs::FileOps& ops = *download_host().file_ops;
  // remove_entry leaves a folder under the partial name in place, and the download's creation then
  // fails on it.
  if (Result<stdfs::path> folder = download_folder(); folder.has_value())
    remove_entry(ops,
                 *folder / (image_name(profile, kImageExtension) + std::string(kPartialSuffix)));

  std::error_code ec;
  const stdfs::path temp = stdfs::temp_directory_path(ec);
  if (ec) return;
  std::vector<stdfs::path> stale;
  // The error_code overloads end the listing quietly at the first error, and whatever was
  // collected so far is still cleared.
  for (stdfs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<pid_t> owner =
        mount_folder_owner(it->path().filename().native(), profile.mount_prefix);
    struct ::stat st {};
    // Only real folders of this user: the temporary folder is shared, and anyone may put a
    // folder or a link with such a name there.
    if (!owner || ::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid() || !process_ended(*owner)) {
      // The cheap name parse comes first; the process table is only asked about folders that
      // passed every other test.
      continue;
    }
    // Paths are collected first and detached after the loop, so the folder is not changed while it
    // is being listed.
    stale.push_back(it->path());
  }
  // Detached and removed as a finished check does it: a folder that stays attached keeps its
  // content, and rmdir then keeps the folder.
  for (stdfs::path& mount_point : stale) {
    // A temporary whose destructor, at the end of each iteration, detaches the image and removes
    // the folder when it is empty.
    const AttachedImage detached(std::move(mount_point));
  }
}

Result<CheckedDownload> download_image(const Client& client, const Artifact& artifact,
                                       const Profile& profile,
                                       const ProgressCallback& on_progress) {
  // The request goes to the re-serialised address, while error texts keep naming the catalog's
  // `url`.
  const std::optional<std::string> address = download_address(artifact.url);
  if (!address) return AppError::desktop_app(std::string(profile.invalid_url));
  const DownloadHost host = download_host();
  fs::FileOps& ops = *host.file_ops;
  const std::string file_name = image_name(profile, artifact.extension);

  // The stream only sees a callback return false; `stopped` keeps the reason so it can be reported
  // afterwards.
  std::optional<AppError> stopped;
  std::optional<std::uint64_t> expected;
  stdfs::path partial;
  stdfs::path final_image;
  fs::UniqueFd file;
  crypto::Sha256Stream digest;
  std::uint64_t downloaded = 0;

  // Whatever fails the download, a profile that never keeps a partial file loses it here; one
  // that passed its checks is left for the verification.
  ScopeGuard drop_partial([&] {
    // `partial` stays empty until on_head has created the file, so the guard never removes an
    // entry this run did not create; the descriptor is closed before the removal.
    if (profile.partial_file == PartialFile::AlwaysDeleted && !partial.empty()) {
      file.reset();
      remove_quietly(ops, partial);
    }
  });

  const auto on_head = [&](const http::ResponseHead& head) -> bool {
    if (is_error_status(head.status)) {
      stopped = AppError::http(http::status_error(head.status, artifact.url));
      return false;
    }
    // Content-Length, or else the catalog size, is both the progress total and the early cap test:
    // a declared 2,000,000,000 bytes against 1,200,000,000 stops before any file exists.
    expected = http::content_length(head.headers).value_or(artifact.size);
    if (*expected > host.size_cap) {
      stopped = AppError::desktop_app(std::string(profile.too_large));
      return false;
    }
    Result<stdfs::path> folder = download_folder();
    if (!folder.has_value()) {
      stopped = std::move(folder).error();
      return false;
    }
    if (Result<void> made = ops.create_directories(*folder); !made.has_value()) {
      stopped = std::move(made).error();
      return false;
    }
    // The final name is only computed here; nothing is written under it until install_downloaded
    // renames a verified image.
    final_image = *folder / file_name;
    const stdfs::path part = *folder / (file_name + std::string(kPartialSuffix));
    // Created anew rather than truncated: opening what stands under the name would write
    // through a link to its target, wait on a pipe, or truncate a file linked elsewhere.
    remove_entry(ops, part);
    Result<fs::UniqueFd> created = ops.create_new(part);
    if (!created.has_value()) {
      stopped = std::move(created).error();
      return false;
    }
    file = std::move(*created);
    partial = part;
    return true;
  };

  const auto on_chunk = [&](std::string_view chunk) -> bool {
    if (chunk.empty()) return true;
    // A saturating add: at most the room left below the 64-bit maximum is added, so `downloaded`
    // cannot wrap past the cap.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - downloaded;
    downloaded += std::min<std::uint64_t>(chunk.size(), room);
    // Checked before the write, so a chunk that crosses the cap never reaches the file.
    if (downloaded > host.size_cap) {
      file.reset();
      remove_quietly(ops, partial);
      stopped = AppError::desktop_app(std::string(profile.too_large));
      return false;
    }
    // Past the catalog's size the image can no longer pass its size check: a host that sends
    // without end is stopped here rather than at the cap.
    if (downloaded > artifact.size) {
      file.reset();
      remove_quietly(ops, partial);
      stopped = AppError::desktop_app(std::string(profile.size_mismatch));
      return false;
    }
    // Each accepted chunk is hashed and written, and progress is reported after the write.
    digest.update(chunk);
    if (Result<void> written = ops.write_all(file.get(), chunk); !written.has_value()) {
      stopped = std::move(written).error();
      return false;
    }
    if (on_progress) on_progress(DownloadProgress{downloaded, expected});
    return true;
  };

  Result<http::StreamResult> fetched =
      client.transport.stream(get(client, *address), on_head, on_chunk);
  // A transport error wins over a callback's reason; the guard still handles the partial file as
  // the profile says.
  if (!fetched.has_value()) return std::move(fetched).error();
  if (stopped) return std::move(*stopped);
  // No file means on_head never ran, so no head arrived.
  if (!file) return AppError::http("the answer ended before its head");

  // The last step of writing: the close reports what the file system could not store.
  if (::close(file.release()) != 0) return AppError::io_errno(errno);

  const std::string actual = encoding::hex_encode(digest.finish());
  // Compared regardless of case, because the catalog may write the digest in upper-case
  // hexadecimal.
  if (!text::ascii_iequals(actual, artifact.sha256)) {
    remove_quietly(ops, partial);
    return AppError::desktop_app(std::string(profile.digest_mismatch));
  }
  // A longer body was already stopped in on_chunk, so this catches a short one; the digest check
  // runs first and gives its own message.
  if (downloaded != artifact.size) {
    remove_quietly(ops, partial);
    return AppError::desktop_app(std::string(profile.size_mismatch));
  }
  // Both checks passed: the file stays for install_downloaded, whichever partial-file rule the
  // profile has.
  drop_partial.disarm();
  return CheckedDownload{partial, final_image};
}

Result<void> verify_image(const stdfs::path& image, const Profile& profile) {
  fs::FileOps& ops = *download_host().file_ops;
  // A folder that cannot be created fails the check before anything is mounted.
  const stdfs::path mount_point = VELMO_TRY(create_mount_folder(profile, ops));
  const Result<process::Completion> attach =
      platform::tools::run(Tool::Hdiutil, {"attach", "-nobrowse", "-readonly", "-noautoopen",
                                           "-mountpoint", mount_point.string(), image.string()});
  // A tool that cannot start mounted nothing: there is nothing to detach.
  if (!attach.has_value()) return attach.error();
  // The guard exists before the exit status is looked at, so a failed attach still gets its detach
  // and its empty folder removed.
  const AttachedImage attached(mount_point);
  if (!attach->success()) return AppError::desktop_app(std::string(profile.cannot_open_image));
  return verify_mounted_app(mount_point, profile);
}

Result<void> verify_mounted_app(const stdfs::path& mount_point, const Profile& profile) {
  std::vector<stdfs::path> apps;
  std::error_code ec;
  // Only the top level of the mount is listed; applications nested deeper are not collected.
  for (stdfs::directory_iterator it(mount_point, ec), end; !ec && it != end; it.increment(ec)) {
    if (text::ascii_iequals(it->path().extension().native(), ".app")) apps.push_back(it->path());
  }
  // A listing that failed part-way is an I/O error even when some applications were already found.
  if (ec) return AppError::io(ec);
  // An image with no application is refused, and only the first application listed also has its
  // bundle identifier checked.
  if (apps.empty()) return refusal(profile);
  // Every application at the top level is checked, not only the first one listed: the user
  // is shown all of them once the image is opened.
  for (std::size_t i = 0; i < apps.size(); ++i)
    VELMO_TRY(verify_one_app(apps[i], profile, i == 0 && !profile.bundle_identifiers.empty()));
  return ok();
}

Result<void> open_installer(const stdfs::path& image, const Profile& profile) {
  // The message names the image's path, so the user can open the file by hand.
  const std::string prefix =
      std::string(profile.opener_failed) + image.string() + "，但无法打开系统安装器：";
  const Result<process::Completion> opened = platform::tools::run(Tool::Open, {image.string()});
  if (!opened.has_value()) return AppError::desktop_app(prefix + opened.error().detail());
  if (opened->success()) return ok();
  // The opener's own error output is preferred; otherwise the exit status or, when there is none,
  // the ending signal explains the failure.
  std::string reason = trimmed_output(opened->stderr_bytes);
  if (reason.empty()) {
    // No exit code means the tool was ended by a signal; a missing signal number shows as 0.
    reason = opened->exit_code
                 ? "open exited with status " + std::to_string(*opened->exit_code)
                 : "open was ended by signal " + std::to_string(opened->signal.value_or(0));
  }
  return AppError::desktop_app(prefix + reason);
}

Result<void> install_downloaded(const CheckedDownload& download, const Profile& profile) {
  fs::FileOps& ops = *download_host().file_ops;
  // Verification runs under the partial name and deletes the file on failure, whatever the
  // profile, so an unverified image never takes the final name.
  if (Result<void> verified = verify_image(download.partial, profile); !verified.has_value()) {
    remove_quietly(ops, download.partial);
    return verified;
  }
  if (Result<void> renamed = ops.rename(download.partial, download.final_image);
      !renamed.has_value()) {
    // A profile that keeps partial files leaves the verified image under its partial name after a
    // failed rename.
    if (profile.partial_file == PartialFile::AlwaysDeleted) remove_quietly(ops, download.partial);
    return renamed;
  }
  // A failure to open leaves the verified image under its final name, and the message tells the
  // user where it is.
  return open_installer(download.final_image, profile);
}

}  // namespace velmo::installer

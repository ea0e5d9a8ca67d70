#include "platform/updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/archive.h"
#include "core/json.h"
#include "core/scope_guard.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/tools.h"

namespace velmo::updater {
namespace {

namespace stdfs = std::filesystem;
using platform::Json;

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

// The address a package is fetched from: the feed's URL as parsed, written out again, and only
// over https.
Result<std::string> package_address(std::string_view text) {
  const auto parsed = url::Url::parse(text);
  if (!parsed || parsed->scheme() != "https" || !parsed->host() || parsed->host()->empty()) {
    return AppError::desktop_app("the update package's address is not an https URL");
  }
  return parsed->serialize();
}

AppError too_large(std::uint64_t cap) {
  return AppError::desktop_app("the update package is larger than " + std::to_string(cap) +
                               " bytes");
}

// A file in `dir` that has no name, so that nothing can reach it but this process, and nothing
// is left when the process ends. File systems without unnamed files get a named one that is
// removed at once.
Result<fs::UniqueFd> open_unnamed_file(const stdfs::path& dir) {
  fs::UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR) return AppError::io_errno(errno);
  stdfs::path created;
  fs::UniqueFd named = VELMO_TRY(fs::system_file_ops().create_temp(dir, "package", created));
  if (::unlink(created.c_str()) != 0) return AppError::io_errno(errno);
  // The descriptor is write-only; reading needs one of its own.
  fs::UniqueFd readable(
      ::open(("/proc/self/fd/" + std::to_string(named.get())).c_str(), O_RDWR | O_CLOEXEC));
  if (!readable) return AppError::io_errno(errno);
  return readable;
}

AppError unsafe_package(std::string_view what, std::string_view path) {
  return AppError::desktop_app("the update package " + std::string(what) + ": " +
                               text::from_utf8_lossy(path));
}

// What a package may hold beyond the checks every archive gets: the bundle folder and what lies
// below it, nothing beside it (a package that spills files into the folder it is unpacked in).
archive::Policy bundle_policy() {
  archive::Policy policy;
  policy.judge = [](const archive::Entry& entry) -> Result<archive::Verdict> {
    if (entry.components.front() != kBundleFolder) {
      return unsafe_package("holds a file outside " + std::string(kBundleFolder), entry.path);
    }
    if (entry.components.size() == 1) {
      // The bundle folder itself: the unpacking creates it as a folder.
      if (entry.type != archive::EntryType::Directory) {
        return unsafe_package("holds no folder " + std::string(kBundleFolder), entry.path);
      }
      return archive::Verdict::Skip;
    }
    if (entry.type == archive::EntryType::Hardlink) {
      const auto target = archive::path_components(entry.link);
      if (target.size() < 2 || target.front() != kBundleFolder) {
        return unsafe_package("holds a link that leads outside its folder", entry.path);
      }
    }
    return archive::Verdict::Write;
  };
  policy.refuse = [](archive::Refusal why, const archive::Entry& entry) {
    switch (why) {
      case archive::Refusal::UnsafePath:
        return unsafe_package("holds an unsafe path", entry.path);
      case archive::Refusal::Special:
        return unsafe_package("holds a device, pipe or socket", entry.path);
      case archive::Refusal::LinkOutside:
        return unsafe_package("holds a link that leads outside its folder", entry.path);
      case archive::Refusal::Outside:
        return unsafe_package("writes through a link", entry.path);
    }
    std::unreachable();
  };
  return policy;
}

// The unpacked bundle must be a folder holding the program, or a restart would find nothing.
Result<void> check_unpacked(const stdfs::path& incoming) {
  struct stat st {};
  const stdfs::path program = incoming / kBundleProgram;
  if (::lstat(incoming.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      ::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return AppError::desktop_app(
        "the update package holds no application: " + std::string(kBundleFolder) + "/" +
        std::string(kBundleProgram) + " is missing");
  }
  return ok();
}

// A signature never expires, so an old package offered as a new version would install as well
// as the new one: the bundle must declare the version it was offered as, and that version must
// be newer than the running one.
Result<void> check_version(const stdfs::path& incoming, const std::string& offered,
                           const semver::SemanticVersion& current, std::string_view current_text) {
  const std::string where = std::string(kBundleFolder) + "/Contents/Info.plist";
  const platform::tools::VersionProbe probe =
      platform::tools::probe_version(incoming / "Contents" / "Info.plist");
  switch (probe.outcome) {
    case platform::tools::VersionProbe::Outcome::NoFile:
      return AppError::desktop_app("the update package declares no version: " + where +
                                   " is missing");
    case platform::tools::VersionProbe::Outcome::CannotStart:
      return AppError::desktop_app(
          "the update package's version cannot be read: " +
          std::string(platform::tools::mac_path(platform::tools::Tool::PlistBuddy)) +
          " did not start");
    case platform::tools::VersionProbe::Outcome::NoVersion:
      return AppError::desktop_app("the update package declares no version: " + where +
                                   " holds no CFBundleShortVersionString");
    case platform::tools::VersionProbe::Outcome::Found:
      break;
  }
  const std::string& declared = probe.version;
  if (declared != offered) {
    return AppError::desktop_app("the update package holds version " + declared +
                                 ", not the offered " + offered);
  }
  const auto version = semver::parse_semantic_version(declared);
  if (!version.has_value() ||
      semver::precedence(*version, current) != std::strong_ordering::greater) {
    return AppError::desktop_app("the update package's version " + declared +
                                 " is not newer than the running " + std::string(current_text));
  }
  return ok();
}

enum class LockWait { Block, NoWait };

// An open of `folder` that holds its exclusive lock until it is closed; an empty descriptor when
// `NoWait` finds the lock held. The lock belongs to this open, so it also excludes the other
// opens of the same process. A folder swapped away while this open waited for its lock (an
// install that ended meanwhile) is let go, and the one at the path now is locked instead.
Result<fs::UniqueFd> lock_folder(const stdfs::path& folder, LockWait wait) {
  const int operation = LOCK_EX | (wait == LockWait::NoWait ? LOCK_NB : 0);
  for (;;) {
    fs::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return AppError::io_errno(errno);
    while (::flock(fd.get(), operation) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return fs::UniqueFd();
      return AppError::io_errno(errno);
    }
    struct stat locked {};
    struct stat now {};
    if (::fstat(fd.get(), &locked) != 0) return AppError::io_errno(errno);
    if (::stat(folder.c_str(), &now) != 0) return AppError::io_errno(errno);
    if (locked.st_dev == now.st_dev && locked.st_ino == now.st_ino) return fd;
  }
}

Result<void> remove_entry(int parent, const char* name, uid_t user);

// Removes what the folder `name` of `parent` (whose status is `st`) holds. A folder of the
// user's own that the user may not list or change gets the owner's permissions first: an
// install gives the new bundle the installed one's mode (0555, say), and every later removal of
// the staging folder would otherwise fail. The mode is changed without following a link, and a
// folder of another user's keeps its own.
Result<void> empty_folder(int parent, const char* name, const struct stat& st, uid_t user) {
  if (st.st_uid == user && (st.st_mode & S_IRWXU) != S_IRWXU &&
      ::fchmodat(parent, name, (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0) {
    return AppError::io_errno(errno);
  }
  fs::UniqueFd folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return AppError::io_errno(errno);
  const fs::UniqueDir listing(::fdopendir(folder.get()));
  if (!listing) return AppError::io_errno(errno);
  // The listing owns the descriptor now.
  const int opened = folder.release();
  // Named first and removed after, so that the listing never reads a folder it is changing.
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) break;
    const std::string_view entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
  }
  if (errno != 0) return AppError::io_errno(errno);
  for (const std::string& entry : names) {
    VELMO_TRY(remove_entry(opened, entry.c_str(), user));
  }
  return ok();
}

// Removes the entry `name` of `parent`: a folder with what it holds, anything else (a link
// included) itself.
Result<void> remove_entry(int parent, const char* name, uid_t user) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return AppError::io_errno(errno);
  const bool folder = S_ISDIR(st.st_mode);
  if (folder) VELMO_TRY(empty_folder(parent, name, st, user));
  if (::unlinkat(parent, name, folder ? AT_REMOVEDIR : 0) != 0) return AppError::io_errno(errno);
  return ok();
}

// The one way a staging folder goes, before an install and at a start: only a real folder of
// this user's is removed, whatever the modes of the user's own folders inside it; what lies
// inside goes with it, links as links, never followed. Anything else under the name (a link, a
// file, another user's folder) is left as it is and refused. Called with the bundle locked, so
// no install is at work in the folder.
Result<void> remove_staging(const stdfs::path& staging) {
  struct stat st {};
  if (::lstat(staging.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok();
    return AppError::io_errno(errno);
  }
  const std::string named = text::from_utf8_lossy(staging.native());
  const uid_t user = ::geteuid();
  if (!S_ISDIR(st.st_mode) || st.st_uid != user) {
    return AppError::desktop_app("the update's staging folder " + named +
                                 " is not a folder of this user's; it was left as it is");
  }
  if (auto removed = remove_entry(AT_FDCWD, staging.c_str(), user); !removed.has_value()) {
    return AppError::desktop_app("the update's staging folder " + named +
                                 " could not be removed: " + removed.error().display());
  }
  return ok();
}

Result<void> flush_file_system(const stdfs::path& folder) {
  const fs::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::syncfs(fd.get()) != 0) return AppError::io_errno(errno);
  return ok();
}

}  // namespace

Result<std::optional<Update>> read_feed(std::string_view body,
                                        const semver::SemanticVersion& current,
                                        std::string_view current_text) {
  const json::Document document = VELMO_TRY(json::parse(body));
  const json::ObjectReader feed =
      VELMO_TRY(json::ObjectReader::open(document, "struct UpdateFeed"));
  Update update;
  update.current_version = std::string(current_text);
  update.version = VELMO_TRY(feed.required<std::string>("version"));
  update.notes = VELMO_TRY(feed.optional<std::string>("notes"));
  update.date = VELMO_TRY(feed.optional<std::string>("pub_date"));
  const json::ordered_json* platforms = VELMO_TRY(feed.find("platforms"));
  if (platforms == nullptr) return AppError::json("missing field `platforms`");
  const json::ObjectReader map = VELMO_TRY(feed.nested(*platforms, "a map"));

  const auto offered = semver::parse_semantic_version(update.version);
  if (!offered.has_value()) return AppError::json("`version` is not a semantic version");
  if (semver::precedence(*offered, current) != std::strong_ordering::greater) {
    return std::optional<Update>();
  }

  for (std::string_view key : kPlatformKeys) {
    // A platform given twice holds its later entry here, which is the one that counts.
    const auto found = map.value().find(std::string(key));
    if (found == map.value().end() || !found->is_object()) continue;
    const json::ObjectReader entry = VELMO_TRY(feed.nested(*found, "struct PlatformEntry"));
    const auto url = VELMO_TRY(entry.optional<std::string>("url"));
    const auto signature = VELMO_TRY(entry.optional<std::string>("signature"));
    if (!url || !signature) continue;
    update.url = *url;
    update.signature = *signature;
    return std::optional<Update>(std::move(update));
  }
  std::string keys;
  for (std::string_view key : kPlatformKeys)
    keys += (keys.empty() ? "" : " or ") + std::string(key);
  return AppError::desktop_app("the update feed offers no package for " + keys);
}

Result<std::unique_ptr<Updater>> Updater::create(Settings settings) {
  const auto feed = url::Url::parse(settings.feed_url);
  if (!feed || feed->scheme() != "https") {
    return AppError::invalid("the update feed's address is not an https URL");
  }
  minisign::PublicKey key = VELMO_TRY(minisign::decode_public_key(settings.public_key));
  semver::SemanticVersion current =
      VELMO_TRY(semver::parse_semantic_version(settings.current_version));
  http::Client client = VELMO_TRY(http::Client::create(settings.transport));
  return std::unique_ptr<Updater>(
      new Updater(std::move(settings), key, std::move(current), std::move(client)));
}

Result<std::optional<Update>> Updater::check(std::chrono::milliseconds time_limit) const {
  http::Request request = http::Request::get(m_settings.feed_url);
  request.time_limit(time_limit);
  int status = 0;
  bool oversized = false;
  std::string body;
  const http::HeadHandler on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    // No update, or an error whose body nobody reads.
    if (status == 204 || !is_success(status)) return false;
    if (http::content_length(head.headers).value_or(0) > kMaxFeedBytes) oversized = true;
    return !oversized;
  };
  const http::ChunkHandler on_chunk = [&](std::string_view piece) {
    if (body.size() + piece.size() > kMaxFeedBytes) {
      oversized = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  VELMO_TRY(m_client.stream(request, on_head, on_chunk));
  if (status == 204) return std::optional<Update>();
  if (!is_success(status)) return AppError::http(http::status_error(status, m_settings.feed_url));
  if (oversized) {
    return AppError::http("the update feed is larger than " + std::to_string(kMaxFeedBytes) +
                          " bytes");
  }
  return read_feed(body, m_current, m_settings.current_version);
}

Result<Package> Updater::download(const Update& update, std::chrono::milliseconds time_limit,
                                  const DownloadHandler& on_event, std::stop_token stop) const {
  // What cannot be checked needs no download.
  const minisign::Signature signature = VELMO_TRY(minisign::decode_signature(update.signature));
  const std::string address = VELMO_TRY(package_address(update.url));
  VELMO_TRY(fs::system_file_ops().create_directories(m_settings.download_dir));
  fs::UniqueFd file = VELMO_TRY(open_unnamed_file(m_settings.download_dir));

  const std::uint64_t cap = m_settings.max_package_bytes;
  std::uint64_t received = 0;
  std::optional<AppError> stopped;
  auto report = [&](const DownloadEvent& event) {
    if (on_event) on_event(event);
  };
  const http::HeadHandler on_head = [&](const http::ResponseHead& head) {
    if (!is_success(head.status)) {
      stopped = AppError::http(http::status_error(head.status, address));
      return false;
    }
    const auto length = http::content_length(head.headers);
    if (length.value_or(0) > cap) {
      stopped = too_large(cap);
      return false;
    }
    report({DownloadEvent::Kind::Started, length, 0});
    return true;
  };
  const http::ChunkHandler on_chunk = [&](std::string_view piece) {
    if (stop.stop_requested()) {
      stopped = AppError::desktop_app("the update download was stopped");
      return false;
    }
    if (piece.size() > cap - received) {
      stopped = too_large(cap);
      return false;
    }
    received += piece.size();
    if (auto written = fs::system_file_ops().write_all(file.get(), piece); !written.has_value()) {
      stopped = std::move(written).error();
      return false;
    }
    report({DownloadEvent::Kind::Progress, std::nullopt, piece.size()});
    return true;
  };
  http::Request request = http::Request::get(address);
  request.time_limit(time_limit);
  const auto fetched = m_client.stream(request, on_head, on_chunk);
  if (stopped) return std::move(*stopped);
  if (!fetched.has_value()) return fetched.error();
  report({DownloadEvent::Kind::Finished, std::nullopt, 0});

  VELMO_TRY(minisign::verify_file(m_key, signature, file.get()));
  return Package(std::move(file), received, update.version);
}

std::filesystem::path Updater::staging_folder(const std::filesystem::path& bundle) {
  return bundle.parent_path() / ("." + bundle.filename().string() + ".update");
}

Result<void> Updater::install(const Package& package) const {
  const std::lock_guard lock(m_install);
  fs::FileOps& ops = fs::system_file_ops();
  const stdfs::path& bundle = m_settings.bundle;
  const stdfs::path staging = staging_folder(bundle);
  const stdfs::path incoming = staging / kBundleFolder;

  // The folder at the bundle's path stays locked until the staging folder is gone: first the
  // installed bundle, then, from the exchange on, the new one. Both locks outlive the removal
  // below (they are declared before it), so no start and no other install ever finds the
  // bundle unlocked while this install still uses the staging folder.
  const fs::UniqueFd installed_lock = VELMO_TRY(lock_folder(bundle, LockWait::Block));
  struct stat installed {};
  if (::fstat(installed_lock.get(), &installed) != 0) return AppError::io_errno(errno);
  fs::UniqueFd incoming_lock;
  // A killed install leaves this folder holding a new bundle that never took its place or the
  // old one not yet removed; neither is the application any more.
  VELMO_TRY(remove_staging(staging));
  VELMO_TRY(ops.create_directory(staging, 0700));
  // Whatever happens next, the staging folder goes: before the exchange it holds the refused
  // or unfinished new bundle, after it the old one. What stays is the next start's to remove.
  ScopeGuard remove_at_end([&] { static_cast<void>(remove_staging(staging)); });

  const std::string package_path = "/proc/self/fd/" + std::to_string(package.fd());
  VELMO_TRY(archive::extract(package_path, staging, bundle_policy()));
  VELMO_TRY(check_unpacked(incoming));
  VELMO_TRY(check_version(incoming, package.version(), m_current, m_settings.current_version));
  if (::chmod(incoming.c_str(), installed.st_mode & 07777) != 0) return AppError::io_errno(errno);
  incoming_lock = VELMO_TRY(lock_folder(incoming, LockWait::Block));
  // The new bundle must be on storage before it takes the old one's place.
  VELMO_TRY(flush_file_system(staging));
  if (::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0) {
    return AppError::io_errno(errno);
  }
  return ok();
}

Result<void> Updater::remove_stale_staging() const {
  const stdfs::path& bundle = m_settings.bundle;
  const stdfs::path staging = staging_folder(bundle);
  auto removed = [&]() -> Result<void> {
    if (!fs::exists(staging, fs::Links::Replace)) return ok();
    const fs::UniqueFd lock = VELMO_TRY(lock_folder(bundle, LockWait::NoWait));
    // An install is running, and removes the folder itself when it ends.
    if (!lock) return ok();
    // Looked at under the lock: what lies there now cannot be an install's at work.
    return remove_staging(staging);
  }();
  // Nobody waits for this at a start; what stays beside the bundle is at least told.
  if (!removed.has_value()) {
    std::fprintf(stderr, "updater: left from an earlier update: %s\n",
                 removed.error().display().c_str());
  }
  return removed;
}

// ---------------------------------------------------------------------------------------------
// The page's commands

namespace {

// The updates the page has found and not closed, by handle.
class Handles {
 public:
  std::uint64_t add(Update update) {
    const std::lock_guard lock(m_mutex);
    const std::uint64_t rid = m_next++;
    m_open.emplace(rid, Entry{std::move(update), nullptr});
    return rid;
  }

  Result<Update> update(std::uint64_t rid) const {
    const std::lock_guard lock(m_mutex);
    const auto found = m_open.find(rid);
    if (found == m_open.end()) return unknown(rid);
    return found->second.update;
  }

  // Kept only while the handle is open: a package downloaded for a closed handle is dropped.
  void keep(std::uint64_t rid, std::shared_ptr<const Package> package) {
    const std::lock_guard lock(m_mutex);
    if (auto found = m_open.find(rid); found != m_open.end()) {
      found->second.package = std::move(package);
    }
  }

  Result<std::shared_ptr<const Package>> package(std::uint64_t rid) const {
    const std::lock_guard lock(m_mutex);
    const auto found = m_open.find(rid);
    if (found == m_open.end()) return unknown(rid);
    if (!found->second.package) {
      return AppError::desktop_app("the update has not been downloaded yet");
    }
    return found->second.package;
  }

  Result<void> close(std::uint64_t rid) {
    const std::lock_guard lock(m_mutex);
    if (m_open.erase(rid) == 0) return unknown(rid);
    return ok();
  }

 private:
  struct Entry {
    Update update;
    std::shared_ptr<const Package> package;
  };

  static AppError unknown(std::uint64_t rid) {
    return AppError::invalid("resource id " + std::to_string(rid) + " is invalid");
  }

  mutable std::mutex m_mutex;
  std::map<std::uint64_t, Entry> m_open;
  std::uint64_t m_next = 1;
};

// A handle of an update the page found.
struct ResourceId {
  std::uint64_t value = 0;
};

// A time limit the page gives, in milliseconds; zero is no limit.
struct TimeLimit {
  std::chrono::milliseconds value{0};
};

std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// An update the check found, as the page receives it: under the handle the page downloads,
// installs and closes it by.
struct FoundUpdate {
  std::uint64_t rid = 0;
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
};

// The messages of a download's channel: a start with the announced size (left out when the
// answer gives none), a piece's length each time one arrives, and the end.
struct DownloadStartedData {
  std::optional<std::uint64_t> content_length;
};
struct DownloadStarted {
  DownloadStartedData data;
};
struct DownloadChunkData {
  std::uint64_t chunk_length = 0;
};
struct DownloadProgressed {
  DownloadChunkData data;
};
struct DownloadFinished {};
using DownloadMessage = std::variant<DownloadStarted, DownloadProgressed, DownloadFinished>;

}  // namespace
}  // namespace velmo::updater

namespace velmo::page {

template <>
struct Form<updater::ResourceId> {
  static constexpr std::string_view kName = "";
  static constexpr std::string_view kTypeScript = "number";
  static Result<updater::ResourceId> read(const Json& v) {
    const auto rid = updater::non_negative_integer(v);
    if (!rid) return AppError::json("expected a non-negative integer");
    return updater::ResourceId{*rid};
  }
  static Json value(const updater::ResourceId& rid) { return rid.value; }
};

template <>
struct Form<updater::TimeLimit> {
  static constexpr std::string_view kName = "";
  static constexpr std::string_view kTypeScript = "number";
  static Result<updater::TimeLimit> read(const Json& v) {
    const auto limit = updater::non_negative_integer(v);
    if (!limit || *limit > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())) {
      return AppError::json("expected a non-negative number of milliseconds");
    }
    return updater::TimeLimit{std::chrono::milliseconds(*limit)};
  }
  static Json value(const updater::TimeLimit& limit) { return limit.value.count(); }
};

template <>
struct Fields<updater::FoundUpdate> {
  using U = updater::FoundUpdate;
  static constexpr std::string_view kName = "FoundUpdate";
  static constexpr std::tuple kFields{
      field("rid", &U::rid),         field("currentVersion", &U::current_version),
      field("version", &U::version), field("date", &U::date),
      field("notes", &U::notes),
  };
};

template <>
struct Fields<updater::DownloadStartedData> {
  static constexpr std::string_view kName = "UpdateDownloadStartedData";
  static constexpr std::tuple kFields{
      omitted_when_empty("contentLength", &updater::DownloadStartedData::content_length)};
};

template <>
struct Fields<updater::DownloadStarted> {
  static constexpr std::string_view kName = "UpdateDownloadStarted";
  static constexpr std::tuple kFields{tag("event", "Started"),
                                      field("data", &updater::DownloadStarted::data)};
};

template <>
struct Fields<updater::DownloadChunkData> {
  static constexpr std::string_view kName = "UpdateDownloadChunk";
  static constexpr std::tuple kFields{
      field("chunkLength", &updater::DownloadChunkData::chunk_length)};
};

template <>
struct Fields<updater::DownloadProgressed> {
  static constexpr std::string_view kName = "UpdateDownloadProgress";
  static constexpr std::tuple kFields{tag("event", "Progress"),
                                      field("data", &updater::DownloadProgressed::data)};
};

template <>
struct Fields<updater::DownloadFinished> {
  static constexpr std::string_view kName = "UpdateDownloadFinished";
  static constexpr std::tuple kFields{tag("event", "Finished")};
};

template <>
struct Union<updater::DownloadMessage> {
  static constexpr std::string_view kName = "UpdateDownloadEvent";
};

}  // namespace velmo::page

namespace velmo::updater {

struct PageCommands {
  std::shared_ptr<const Updater> updater;
  Handles handles;
};

namespace {

DownloadMessage event_message(const DownloadEvent& event) {
  switch (event.kind) {
    case DownloadEvent::Kind::Started:
      return DownloadStarted{{event.content_length}};
    case DownloadEvent::Kind::Progress:
      return DownloadProgressed{{event.chunk_length}};
    case DownloadEvent::Kind::Finished:
      break;
  }
  return DownloadFinished{};
}

Result<std::shared_ptr<const Package>> run_download(PageCommands& page, std::uint64_t rid,
                                                    const page::Channel<DownloadMessage>& channel,
                                                    std::optional<TimeLimit> limit) {
  const Update update = VELMO_TRY(page.handles.update(rid));
  const auto on_event = [&channel](const DownloadEvent& event) {
    channel.send(event_message(event));
  };
  Package package =
      VELMO_TRY(page.updater->download(update, limit.value_or(TimeLimit{}).value, on_event));
  auto kept = std::make_shared<const Package>(std::move(package));
  page.handles.keep(rid, kept);
  return kept;
}

Result<std::optional<FoundUpdate>> check(PageCommands& page, std::optional<TimeLimit> timeout) {
  auto found = VELMO_TRY(page.updater->check(timeout.value_or(TimeLimit{}).value));
  if (!found.has_value()) return std::optional<FoundUpdate>();
  const std::uint64_t rid = page.handles.add(*found);
  return std::optional<FoundUpdate>(
      FoundUpdate{rid, found->current_version, found->version, found->date, found->notes});
}

Result<void> download(PageCommands& page, ResourceId rid, page::Channel<DownloadMessage> on_event,
                      std::optional<TimeLimit> timeout) {
  VELMO_TRY(run_download(page, rid.value, on_event, timeout));
  return ok();
}

Result<void> install(PageCommands& page, ResourceId rid) {
  const auto package = VELMO_TRY(page.handles.package(rid.value));
  return page.updater->install(*package);
}

Result<void> download_and_install(PageCommands& page, ResourceId rid,
                                  page::Channel<DownloadMessage> on_event,
                                  std::optional<TimeLimit> timeout) {
  const auto package = VELMO_TRY(run_download(page, rid.value, on_event, timeout));
  return page.updater->install(*package);
}

Result<void> close(PageCommands& page, ResourceId rid) {
  return page.handles.close(rid.value);
}

// Everything that waits on the network or the disk runs away from the shell's thread; closing
// a handle only forgets it.
constexpr page::Row<PageCommands> kRows[] = {
    {"updater:check", page::Runs::Away, page::bind<&check>("timeout")},
    {"updater:download", page::Runs::Away, page::bind<&download>("rid", "onEvent", "timeout")},
    {"updater:install", page::Runs::Away, page::bind<&install>("rid")},
    {"updater:download_and_install", page::Runs::Away,
     page::bind<&download_and_install>("rid", "onEvent", "timeout")},
    {"resources:close", page::Runs::Here, page::bind<&close>("rid")},
};

}  // namespace

std::span<const page::Row<PageCommands>> page_command_table() {
  return kRows;
}

Result<void> register_page_commands(platform::CommandRegistry& registry, PageSetup setup,
                                    page::Permission permitted) {
  auto commands = std::make_shared<PageCommands>();
  commands->updater = std::move(setup.updater);
  return page::register_rows(registry, page_command_table(), std::move(commands),
                             std::move(permitted), std::move(setup.run));
}

}  // namespace velmo::updater

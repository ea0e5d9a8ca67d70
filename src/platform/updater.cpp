#include "platform/updater.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <utility>

#include "core/archive.h"
#include "core/json.h"
#include "core/scope_guard.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/tools.h"

namespace velmo::updater {
namespace {

namespace stdfs = std::filesystem;
using platform::ChannelSender;
using platform::CommandCall;
using platform::CommandReply;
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
  const stdfs::path info = incoming / "Contents" / "Info.plist";
  const std::string where = std::string(kBundleFolder) + "/Contents/Info.plist";
  if (!fs::regular_file_at(info)) {
    return AppError::desktop_app("the update package declares no version: " + where +
                                 " is missing");
  }
  const process::Completion printed =
      VELMO_TRY(platform::tools::run(platform::tools::Tool::PlistBuddy,
                                     {"-c", "Print :CFBundleShortVersionString", info.string()}));
  const std::string declared(text::trim(text::from_utf8_lossy(printed.stdout_bytes)));
  if (!printed.success() || declared.empty()) {
    return AppError::desktop_app("the update package declares no version: " + where +
                                 " holds no CFBundleShortVersionString");
  }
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
// opens of the same process.
Result<fs::UniqueFd> lock_folder(const stdfs::path& folder, LockWait wait) {
  fs::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return AppError::io_errno(errno);
  const int operation = LOCK_EX | (wait == LockWait::NoWait ? LOCK_NB : 0);
  while (::flock(fd.get(), operation) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return fs::UniqueFd();
    return AppError::io_errno(errno);
  }
  return fd;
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

  struct stat installed {};
  if (::lstat(bundle.c_str(), &installed) != 0) return AppError::io_errno(errno);
  // The folder at the bundle's path stays locked until the staging folder is gone: first the
  // installed bundle, then, from the exchange on, the new one. Both locks outlive the removal
  // below (they are declared before it), so no start and no other install ever finds the
  // bundle unlocked while this install still uses the staging folder.
  const fs::UniqueFd installed_lock = VELMO_TRY(lock_folder(bundle, LockWait::Block));
  fs::UniqueFd incoming_lock;
  // A killed install leaves this folder holding a new bundle that never took its place or the
  // old one not yet removed; neither is the application any more.
  if (std::error_code ec; stdfs::exists(stdfs::symlink_status(staging, ec))) {
    VELMO_TRY(ops.remove_all(staging));
  }
  VELMO_TRY(ops.create_directory(staging, 0700));
  // Whatever happens next, the staging folder goes: before the exchange it holds the refused
  // or unfinished new bundle, after it the old one.
  ScopeGuard remove_staging([&] { static_cast<void>(ops.remove_all(staging)); });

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
  if (std::error_code ec; !stdfs::exists(stdfs::symlink_status(staging, ec))) return ok();
  const fs::UniqueFd lock = VELMO_TRY(lock_folder(bundle, LockWait::NoWait));
  // An install is running, and removes the folder itself when it ends.
  if (!lock) return ok();
  // Looked at under the lock: what lies there now cannot be an install's at work.
  struct stat st {};
  if (::lstat(staging.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok();
    return AppError::io_errno(errno);
  }
  // Only a folder of this user's under the staging name is one an install made.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return ok();
  return fs::system_file_ops().remove_all(staging);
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

struct Shared {
  std::shared_ptr<const Updater> updater;
  Handles handles;
};

std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

Result<std::uint64_t> read_rid(const CommandCall& call) {
  const auto found = call.args().find("rid");
  if (found == call.args().end()) {
    return AppError::invalid(platform::shell_text::missing_argument(call.name(), "rid"));
  }
  const auto rid = non_negative_integer(*found);
  if (!rid) {
    return AppError::invalid(platform::shell_text::invalid_argument(
        call.name(), "rid", "expected a non-negative integer"));
  }
  return *rid;
}

// Milliseconds; none is no limit.
Result<std::chrono::milliseconds> read_timeout(const CommandCall& call) {
  const auto found = call.args().find("timeout");
  if (found == call.args().end() || found->is_null()) return std::chrono::milliseconds(0);
  const auto limit = non_negative_integer(*found);
  if (!limit || *limit > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())) {
    return AppError::invalid(platform::shell_text::invalid_argument(
        call.name(), "timeout", "expected a non-negative number of milliseconds"));
  }
  return std::chrono::milliseconds(*limit);
}

Json event_message(const DownloadEvent& event) {
  Json message = Json::object();
  switch (event.kind) {
    case DownloadEvent::Kind::Started: {
      message["event"] = "Started";
      Json data = Json::object();
      if (event.content_length) data["contentLength"] = *event.content_length;
      message["data"] = std::move(data);
      break;
    }
    case DownloadEvent::Kind::Progress:
      message["event"] = "Progress";
      message["data"] = Json{{"chunkLength", event.chunk_length}};
      break;
    case DownloadEvent::Kind::Finished:
      message["event"] = "Finished";
      break;
  }
  return message;
}

Json update_value(std::uint64_t rid, const Update& update) {
  Json value = Json::object();
  value["rid"] = rid;
  value["currentVersion"] = update.current_version;
  value["version"] = update.version;
  value["date"] = update.date ? Json(*update.date) : Json(nullptr);
  value["notes"] = update.notes ? Json(*update.notes) : Json(nullptr);
  return value;
}

// A download call's arguments, read on the calling thread.
struct DownloadCall {
  std::uint64_t rid = 0;
  Update update;
  ChannelSender channel;
  std::chrono::milliseconds time_limit{0};
};

Result<DownloadCall> read_download(const CommandCall& call, const Shared& shared) {
  const std::uint64_t rid = VELMO_TRY(read_rid(call));
  ChannelSender channel = VELMO_TRY(call.channel("onEvent"));
  const std::chrono::milliseconds limit = VELMO_TRY(read_timeout(call));
  Update update = VELMO_TRY(shared.handles.update(rid));
  return DownloadCall{rid, std::move(update), std::move(channel), limit};
}

Result<std::shared_ptr<const Package>> run_download(Shared& shared, const DownloadCall& call) {
  const auto on_event = [&call](const DownloadEvent& event) {
    call.channel.send(event_message(event));
  };
  Package package = VELMO_TRY(shared.updater->download(call.update, call.time_limit, on_event));
  auto kept = std::make_shared<const Package>(std::move(package));
  shared.handles.keep(call.rid, kept);
  return kept;
}

}  // namespace

void register_page_commands(platform::CommandRegistry& registry, PageSetup setup,
                            std::function<Result<void>(const CommandCall&)> permitted) {
  auto shared = std::make_shared<Shared>();
  shared->updater = std::move(setup.updater);
  const Executor run = std::move(setup.run);

  // Each command checks the permission and reads its arguments at once, then hands the work
  // to `run` with its reply.
  using Body = std::function<void(CommandCall, CommandReply)>;
  auto add = [&](std::string name, Body body) {
    registry.register_async_command(
        std::move(name), [permitted, body = std::move(body)](CommandCall call, CommandReply reply) {
          if (auto allowed = permitted(call); !allowed.has_value()) {
            reply.fail(allowed.error());
            return;
          }
          body(std::move(call), std::move(reply));
        });
  };

  add("updater:check", [shared, run](CommandCall call, CommandReply reply) {
    const auto limit = read_timeout(call);
    if (!limit.has_value()) return reply.fail(limit.error());
    run([shared, limit = *limit, reply = std::move(reply)]() mutable {
      auto found = shared->updater->check(limit);
      if (!found.has_value()) return reply.fail(found.error());
      if (!found->has_value()) return reply.resolve(nullptr);
      const std::uint64_t rid = shared->handles.add(**found);
      reply.resolve(update_value(rid, **found));
    });
  });

  add("updater:download", [shared, run](CommandCall call, CommandReply reply) {
    auto args = read_download(call, *shared);
    if (!args.has_value()) return reply.fail(args.error());
    run([shared, args = std::move(*args), reply = std::move(reply)]() mutable {
      auto downloaded = run_download(*shared, args);
      if (!downloaded.has_value()) return reply.fail(downloaded.error());
      reply.resolve(nullptr);
    });
  });

  add("updater:install", [shared, run](CommandCall call, CommandReply reply) {
    const auto rid = read_rid(call);
    if (!rid.has_value()) return reply.fail(rid.error());
    auto package = shared->handles.package(*rid);
    if (!package.has_value()) return reply.fail(package.error());
    run([shared, package = std::move(*package), reply = std::move(reply)]() mutable {
      auto installed = shared->updater->install(*package);
      if (!installed.has_value()) return reply.fail(installed.error());
      reply.resolve(nullptr);
    });
  });

  add("updater:download_and_install", [shared, run](CommandCall call, CommandReply reply) {
    auto args = read_download(call, *shared);
    if (!args.has_value()) return reply.fail(args.error());
    run([shared, args = std::move(*args), reply = std::move(reply)]() mutable {
      auto downloaded = run_download(*shared, args);
      if (!downloaded.has_value()) return reply.fail(downloaded.error());
      auto installed = shared->updater->install(**downloaded);
      if (!installed.has_value()) return reply.fail(installed.error());
      reply.resolve(nullptr);
    });
  });

  add("resources:close", [shared](CommandCall call, CommandReply reply) {
    const auto rid = read_rid(call);
    if (!rid.has_value()) return reply.fail(rid.error());
    auto closed = shared->handles.close(*rid);
    if (!closed.has_value()) return reply.fail(closed.error());
    reply.resolve(nullptr);
  });
}

}  // namespace velmo::updater

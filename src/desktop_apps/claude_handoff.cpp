/*
 * Runs launcher mode: it finds a Claude Code engine, then either passes stream-json input to the
 * conversation runner or replaces the process with the engine through execv. The engine comes from
 * the VELMO_CLAUDE_BINARY override, else the highest-versioned folder under the desktop
 * application's two support roots, else three fixed command-line paths. Arguments are matched as
 * raw bytes, and only the flag values handed on are decoded. Helpers that locate the config folder
 * and a session's transcript, and a write loop for the error descriptor, complete the module.
 */
#include "desktop_apps/claude_handoff.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/fs.h"
#include "core/paths.h"
#include "core/text.h"
#include "desktop_apps/claude_handoff_run.h"

namespace velmo::claude_handoff {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kNotInstalled =
    "Claude Code is not installed. Install Claude Desktop or Claude Code.\n";
constexpr std::string_view kEngineInside = "claude.app/Contents/MacOS/claude";

// Whether the argument, decoded, is `name` or starts with `name` followed by "=".
//
// Names are ASCII, and lossy decoding keeps every ASCII byte where it is and turns every other
// byte into non-ASCII ones, so the raw argument matches exactly when its decoded form does.
// Only a value that is handed out is decoded: a prompt of many kilobytes among the arguments is
// then never copied on its way to the engine.
enum class Match { None, Exact, Prefix };

// Example: for name "--resume", "--resume" is Exact, "--resume=abc" is Prefix, "--resume=" is
// Prefix with an empty value, and "--resumex" is None.
Match match_flag(std::string_view arg, std::string_view name) {
  if (arg == name) return Match::Exact;
  if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
    return Match::Prefix;
  }
  return Match::None;
}

}  // namespace

std::vector<stdfs::path> folder_entries(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  // A missing or unreadable folder gives an empty list, and an error midway keeps the entries read
  // so far, so callers see both as fewer candidates.
  if (ec) return out;
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

bool is_session_id(std::string_view text) {
  // Limits an id to 1–128 ASCII letters, digits and hyphens, so joined with ".jsonl" it can never
  // name a path outside its project folder.
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::optional<std::string> flag_value(std::span<const std::string> args,
                                      std::span<const std::string_view> names) {
  // Only the first argument matching any of the names counts; later occurrences are never looked
  // at.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    for (std::string_view name : names) {
      switch (match_flag(arg, name)) {
        case Match::None:
          continue;
        case Match::Prefix:
          return text::from_utf8_lossy(arg.substr(name.size() + 1));
        case Match::Exact: {
          // An exact flag takes the next argument as its value; no next argument, or one starting
          // with '-' (read as the next flag), gives none without searching further, while an empty
          // next argument is an empty value.
          if (i + 1 >= args.size()) return std::nullopt;
          const std::string_view next = args[i + 1];
          if (!next.empty() && next.front() == '-') return std::nullopt;
          return text::from_utf8_lossy(next);
        }
      }
    }
  }
  return std::nullopt;
}

bool has_flag(std::span<const std::string> args, std::span<const std::string_view> names) {
  for (const std::string& arg : args) {
    for (std::string_view name : names) {
      if (match_flag(arg, name) != Match::None) return true;
    }
  }
  return false;
}

std::vector<stdfs::path> desktop_engine_roots() {
  auto home = paths::home_dir();
  if (!home.has_value()) return {};
  const stdfs::path support = *home / "Library" / "Application Support";
  // The Claude-3p root comes first, which matters only on equal versions, where the later root's
  // engine wins.
  return {support / "Claude-3p" / "claude-code", support / "Claude" / "claude-code"};
}

std::vector<stdfs::path> desktop_data_roots() {
  std::vector<stdfs::path> out;
  for (const auto& root : desktop_engine_roots())
    out.push_back(root.parent_path());
  return out;
}

// Example: "2.1.14" gives {2, 1, 14}; "2" (fewer than two parts), "2." (empty piece), "2.x" and
// "-1.0" (not digits) all give none.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view name) {
  if (!text::is_valid_utf8(name)) return std::nullopt;
  std::vector<std::uint64_t> version;
  for (;;) {
    const std::size_t dot = name.find('.');
    const std::string_view piece = name.substr(0, dot);
    std::uint64_t number = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) {
      return std::nullopt;
    }
    version.push_back(number);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  if (version.size() < 2) return std::nullopt;
  return version;
}

std::optional<stdfs::path> engine_in_version(const stdfs::path& version_dir) {
  if (stdfs::path direct = version_dir / kEngineInside; fs::regular_file_at(direct)) return direct;

  struct Key {
    bool verified = false;
    std::optional<stdfs::file_time_type> modified;  // none: lowest of all

    // A verified folder beats an unverified one; between equals, a known modification time beats
    // an unknown one and a later one beats an earlier one. An unknown time on the other side makes
    // this key at least as great, so two unknowns compare equal.
    bool operator>=(const Key& other) const {
      if (verified != other.verified) return verified;
      if (!other.modified) return true;
      return modified && *modified >= *other.modified;
    }
  };
  std::optional<stdfs::path> best;
  Key best_key;
  for (const stdfs::path& entry : folder_entries(version_dir)) {
    stdfs::path executable = entry / kEngineInside;
    if (!fs::regular_file_at(executable)) continue;
    Key key;
    key.verified = fs::regular_file_at(entry / ".verified");
    std::error_code ec;
    const auto modified = stdfs::last_write_time(entry, ec);
    if (!ec) key.modified = modified;
    // On equal keys the entry listed later wins.
    if (!best || key >= best_key) {
      best = std::move(executable);
      best_key = key;
    }
  }
  return best;
}

std::optional<stdfs::path> newest_engine_in(std::span<const stdfs::path> roots) {
  std::optional<stdfs::path> best;
  std::vector<std::uint64_t> best_version;
  for (const stdfs::path& root : roots) {
    for (const stdfs::path& entry : folder_entries(root)) {
      // Entries whose names are not a dotted version of two or more numbers, and version folders
      // with no engine, are passed over.
      auto version = parse_version(entry.filename().native());
      if (!version) continue;
      auto executable = engine_in_version(entry);
      if (!executable) continue;
      // On equal versions the candidate met later wins: the second root's over the first's.
      if (!best || *version >= best_version) {
        best = std::move(executable);
        best_version = std::move(*version);
      }
    }
  }
  return best;
}

std::optional<stdfs::path> resolve_engine() {
  // The override is used only when it names an existing regular file; otherwise the search goes on
  // as if it were unset.
  if (const char* value = std::getenv("VELMO_CLAUDE_BINARY"); value != nullptr) {
    stdfs::path path(value);
    if (fs::regular_file_at(path)) return path;
  }
  const auto roots = desktop_engine_roots();
  if (auto engine = newest_engine_in(roots)) return engine;
  auto home = paths::home_dir();
  if (!home.has_value()) return std::nullopt;
  for (const stdfs::path& candidate :
       {*home / ".local" / "bin" / "claude", stdfs::path("/opt/homebrew/bin/claude"),
        stdfs::path("/usr/local/bin/claude")}) {
    if (fs::regular_file_at(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<stdfs::path> desktop_engine_roots_to_compare() {
  std::vector<stdfs::path> roots = desktop_engine_roots();
  // Only the original entries are resolved, and each one whose real path differs is added
  // alongside it, so a path given in either form can match.
  const std::size_t given = roots.size();
  for (std::size_t i = 0; i < given; ++i) {
    std::error_code ec;
    stdfs::path resolved = stdfs::weakly_canonical(roots[i], ec);
    if (!ec && resolved != roots[i]) roots.push_back(std::move(resolved));
  }
  return roots;
}

bool is_desktop_engine(const stdfs::path& path) {
  return is_desktop_engine(path, desktop_engine_roots_to_compare());
}

// Compares whole path components, not text, so a root ".../claude-code" does not contain
// ".../claude-code-old/x".
bool is_desktop_engine(const stdfs::path& path, std::span<const stdfs::path> roots) {
  for (const stdfs::path& root : roots) {
    auto it = path.begin();
    bool inside = true;
    for (const auto& component : root) {
      if (it == path.end() || *it != component) {
        inside = false;
        break;
      }
      ++it;
    }
    // The folder itself holds no engine; only what lies below it counts.
    if (inside && it != path.end()) return true;
  }
  return false;
}

std::optional<stdfs::path> claude_config_dir() {
  if (const char* value = std::getenv("CLAUDE_CONFIG_DIR"); value != nullptr) {
    stdfs::path dir(value);
    if (dir.is_absolute()) return dir;
  }
  auto home = paths::home_dir();
  if (!home.has_value()) return std::nullopt;
  return *home / ".claude";
}

std::optional<stdfs::path> find_transcript(std::string_view session) {
  if (!is_session_id(session)) return std::nullopt;
  auto config = claude_config_dir();
  if (!config) return std::nullopt;
  const std::string name = std::string(session) + ".jsonl";
  // Project folders are tried in directory-listing order, and the first holding `<session>.jsonl`
  // as a regular file wins.
  for (const stdfs::path& project : folder_entries(*config / "projects")) {
    stdfs::path transcript = project / name;
    if (fs::regular_file_at(transcript)) return transcript;
  }
  return std::nullopt;
}

fs::UniqueFd open_regular_file(const stdfs::path& path) {
  auto fd = fs::open_regular_file(path);
  return fd.has_value() ? std::move(*fd) : fs::UniqueFd();
}

std::optional<std::string> read_regular_file(const stdfs::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes.has_value()) return std::nullopt;
  return std::move(*bytes);
}

bool write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A parent may hand over a non-blocking descriptor: a full pipe is a wait, as it is for a
      // blocking one. A reader that went away shows as the error of the next write.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void run_passthrough(const stdfs::path& engine, std::span<const std::string> args,
                     const Context& context) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  // argv[0] is the engine path, followed by the arguments as given and the null execv requires;
  // the strings are borrowed, so `args` must stay alive until execv.
  argv.push_back(const_cast<char*>(engine.c_str()));
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(engine.c_str(), argv.data());
  // execv returns only on failure, so reaching here means the engine did not start; errno is saved
  // before building the message can change it.
  const int error = errno;
  write_fully(context.error, "Claude Code: " + text::from_utf8_lossy(engine.native()) + ": " +
                                 std::strerror(error) + "\n");
}

std::optional<int> run_if_requested(std::span<const std::string> args, const Context& context) {
  if (args.size() < 2 || args[1] != kLauncherFlag) return std::nullopt;
  // The program name and the launcher flag are dropped: the engine sees only what follows the
  // flag.
  const std::span<const std::string> engine_args = args.subspan(2);

  auto engine = resolve_engine();
  if (!engine) {
    write_fully(context.error, kNotInstalled);
    return 127;
  }

  static constexpr std::string_view kInputFormat[] = {"--input-format"};
  // Only an explicit stream-json input format takes the conversation path; any other value, or
  // none, falls through to a plain exec.
  if (flag_value(engine_args, kInputFormat) == "stream-json") {
    static constexpr std::string_view kSession[] = {"--resume", "-r", "--session-id"};
    std::optional<std::string> session = flag_value(engine_args, kSession);
    // A session value that is not a valid id is dropped rather than refused, and the conversation
    // runs without one.
    if (session && !is_session_id(*session)) session.reset();
    return run_conversation(*engine, {engine_args.begin(), engine_args.end()}, std::move(session),
                            context);
  }

  // A one-off print run must not leave a session behind that the phone never asked to keep,
  // unless it continues a session or already says what to do.
  static constexpr std::string_view kPrint[] = {"--print", "-p"};
  static constexpr std::string_view kContinues[] = {"--resume", "-r", "--continue", "-c",
                                                    "--session-id"};
  static constexpr std::string_view kNoPersistence[] = {"--no-session-persistence"};
  std::vector<std::string> passed;
  if (has_flag(engine_args, kPrint) && !has_flag(engine_args, kContinues) &&
      !has_flag(engine_args, kNoPersistence)) {
    // Example: ["-p", "hi"] becomes ["--no-session-persistence", "-p", "hi"], while ["-p", "-c",
    // "hi"] is passed on as given.
    passed.emplace_back(kNoPersistence[0]);
  }
  passed.insert(passed.end(), engine_args.begin(), engine_args.end());
  run_passthrough(*engine, passed, context);
  // run_passthrough returns only when execv failed, so 126 is the exit code for an engine that was
  // found but could not be started.
  return 126;
}

}  // namespace velmo::claude_handoff

/*
 * Keeps the per-user state on disk: the byte escaping shared by the environment file and the call
 * log, reading and writing the environment and fault files, finding the root folder, and the
 * per-domain lock. escape and unescape round-trip any bytes; the environment file is one escaped
 * "NAME=VALUE" line per variable, built by serialize_environment and checked by parse_environment,
 * and Root reads and writes it through them. A read-modify-write of a domain takes DomainLock
 * first and holds it across read_environment and write_environment.
 */
#include "launchd_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "core/paths.h"
#include "core/text.h"

namespace velmo::launchd {
namespace {

// Lowercase digits, so escape writes "\x1b", never "\x1B"; unescape accepts either case.
constexpr char kHex[] = "0123456789abcdef";

// The length of the UTF-8 sequence that starts at `s[i]`, or 0 when none does.
std::size_t utf8_sequence_at(std::string_view s, std::size_t i) {
  // The lead byte alone fixes the length (0xC0, 0xC1 and bytes above 0xF4 never start a sequence);
  // a sequence cut off by the end of `s` gives 0, and the candidate bytes are then checked whole
  // by text::is_valid_utf8.
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  if (lead < 0x80) {
    len = 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
  } else {
    return 0;
  }
  if (i + len > s.size() || !text::is_valid_utf8(s.substr(i, len))) return 0;
  return len;
}

// -1 for any other character; unescape tests for it before using the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

AppError line_error(std::size_t line, std::string_view what) {
  return AppError::invalid("line " + std::to_string(line) + ": " + std::string(what));
}

std::optional<std::filesystem::path> absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  // An unset, empty or relative value counts as unset, so locate falls through to its next choice.
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::string escape(std::string_view bytes, EscapeSpaces spaces) {
  std::string out;
  out.reserve(bytes.size());
  auto hex = [&out](unsigned char b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  };
  // Order matters: backslash and line feed get their short forms first, then control bytes, DEL
  // and (when asked) spaces become \xHH, and only then is a valid sequence copied whole. A byte
  // that starts no valid sequence is escaped alone and the scan resumes at the next byte, so 'a',
  // 0xFF, 0xC3, 0xA9 becomes "a\xff" followed by the two bytes unchanged.
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b == '\\') {
      out += "\\\\";
      ++i;
    } else if (b == '\n') {
      out += "\\n";
      ++i;
    } else if (b < 0x20 || b == 0x7F || (b == ' ' && spaces == EscapeSpaces::Yes)) {
      hex(b);
      ++i;
    } else if (std::size_t len = utf8_sequence_at(bytes, i); len == 0) {
      hex(b);
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

Result<std::string> unescape(std::string_view text) {
  // Whole text is checked first; a decoded \xHH may still yield NUL or bytes that are not UTF-8,
  // so the result is bytes, not text.
  if (!text::is_valid_utf8(text)) return AppError::invalid("not UTF-8");
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Raw control bytes are refused since escape never writes one.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return AppError::invalid("raw control character");
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 >= text.size()) return AppError::invalid("dangling backslash");
    const char kind = text[++i];
    if (kind == '\\') {
      out += '\\';
    } else if (kind == 'n') {
      out += '\n';
    } else if (kind == 'x' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      return AppError::invalid("bad escape");
    }
  }
  return out;
}

bool is_valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<UserEnvironment> parse_environment(std::string_view text) {
  UserEnvironment environment;
  if (text.empty()) return environment;
  // With a final line feed guaranteed, every find below finds one, so `end` is never npos; an
  // empty line fails as having no "=".
  if (text.back() != '\n') return AppError::invalid("the last line does not end");
  std::size_t line_number = 0;
  for (std::size_t start = 0; start < text.size();) {
    ++line_number;
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Splits at the first "=", so "A=b=c" gives name "A" and value "b=c"; unescaping comes before
    // the name and NUL checks, so "\x00" is caught.
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return line_error(line_number, "no \"=\"");
    auto name = unescape(line.substr(0, equals));
    if (!name.has_value()) return line_error(line_number, name.error().detail());
    auto value = unescape(line.substr(equals + 1));
    if (!value.has_value()) return line_error(line_number, value.error().detail());
    if (!is_valid_name(*name)) return line_error(line_number, "invalid name");
    if (value->find('\0') != std::string::npos) return line_error(line_number, "NUL in value");
    // emplace refuses a name already present, which makes a repeated name an error rather than a
    // later-one-wins.
    if (!environment.emplace(std::move(*name), std::move(*value)).second) {
      return line_error(line_number, "name given twice");
    }
  }
  return environment;
}

std::string serialize_environment(const UserEnvironment& environment) {
  std::string out;
  // std::map iteration writes the lines sorted by name; escape never emits a raw line feed, so
  // each variable stays one line.
  for (const auto& [name, value] : environment) {
    out += escape(name);
    out += '=';
    out += escape(value);
    out += '\n';
  }
  return out;
}

Result<Fault> parse_fault(std::string_view text) {
  Fault fault;
  bool have_kind = false;
  std::size_t line_number = 0;
  // Unlike the environment file, the last line may lack a line feed and blank lines are skipped;
  // "stderr x\nexit 3" gives Exit 3 with stderr_text "x\n".
  for (std::size_t start = 0; start < text.size();) {
    ++line_number;
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    // The have_kind test sends a second "exit" or "hang" line to the final branch, so a file names
    // exactly one kind.
    if (line == "hang" && !have_kind) {
      fault.kind = Fault::Kind::Hang;
      have_kind = true;
    } else if (line.starts_with("exit ") && !have_kind) {
      const std::string code(line.substr(5));
      char* rest = nullptr;
      errno = 0;
      const long value = std::strtol(code.c_str(), &rest, 10);
      // Rejects an empty code, trailing text such as "3a", overflow and anything outside 0 to 255;
      // strtol still accepts a leading sign or spaces, so "exit +7" gives 7.
      if (code.empty() || *rest != '\0' || errno != 0 || value < 0 || value > 255) {
        return line_error(line_number, "exit code is not 0 to 255");
      }
      fault.kind = Fault::Kind::Exit;
      fault.exit_code = static_cast<int>(value);
      have_kind = true;
    } else if (line.starts_with("stderr ")) {
      fault.stderr_text += line.substr(7);
      fault.stderr_text += '\n';
    } else {
      return line_error(line_number, "expected \"exit <code>\", \"hang\" or \"stderr <text>\"");
    }
  }
  if (!have_kind) return AppError::invalid("no \"exit <code>\" or \"hang\" line");
  return fault;
}

Result<Root> Root::locate() {
  if (auto root = absolute_env_path("VELMO_LAUNCHD_ROOT")) return Root(*root);
  if (auto state = absolute_env_path("XDG_STATE_HOME")) return Root(*state / "velmo-launchd");
  const std::filesystem::path home = VELMO_TRY(paths::home_dir());
  return Root(home / ".local" / "state" / "velmo-launchd");
}

std::filesystem::path Root::domain_dir(uid_t uid) const {
  return m_folder / "gui" / std::to_string(uid);
}

// An error while testing for the file is reported; only a file that is truly absent means an empty
// environment.
Result<UserEnvironment> Root::read_environment(uid_t uid) const {
  const std::filesystem::path file = domain_dir(uid) / "environment";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    if (ec) return AppError::io(ec);
    return UserEnvironment();
  }
  const std::string text = VELMO_TRY(fs::read_file(file));
  return parse_environment(text);
}

Result<void> Root::write_environment(uid_t uid, const UserEnvironment& environment) const {
  return fs::atomic_write(domain_dir(uid) / "environment", serialize_environment(environment));
}

Result<std::optional<Fault>> Root::fault_for(std::string_view verb) const {
  // A verb with "/" or equal to "." or ".." cannot name a file directly inside faults, so it has
  // no fault.
  if (verb.empty() || verb.find('/') != std::string_view::npos || verb == "." || verb == "..") {
    return std::optional<Fault>();
  }
  const std::filesystem::path file = m_folder / "faults" / verb;
  std::error_code ec;
  // An error while testing for the file also counts as no fault, but a fault file that does not
  // parse is an error.
  if (!std::filesystem::exists(file, ec)) return std::optional<Fault>();
  const std::string text = VELMO_TRY(fs::read_file(file));
  Fault fault = VELMO_TRY(parse_fault(text));
  return std::optional<Fault>(std::move(fault));
}

void Root::log_call(std::string_view tool, std::span<const std::string> arguments) const {
  const std::filesystem::path log = m_folder / "calls.log";
  // No O_CREAT, so nothing is logged unless the log already exists; O_NOFOLLOW refuses a symbolic
  // link there.
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  fs::UniqueFd owned(fd);
  std::string line = escape(tool, EscapeSpaces::Yes);
  for (const auto& argument : arguments) {
    line += ' ';
    line += escape(argument, EscapeSpaces::Yes);
  }
  line += '\n';
  // One write with O_APPEND, so lines of concurrent invocations never interleave. A short or
  // failed write only costs the tests a line.
  if (::write(owned.get(), line.data(), line.size()) < 0) return;
}

// Creates the domain folder, opens the lock file (creating it with mode 0600), then blocks in
// flock until the lock is exclusive, retrying after EINTR; it is released when the DomainLock's
// descriptor closes.
Result<DomainLock> DomainLock::acquire(const Root& root, uid_t uid) {
  const std::filesystem::path dir = root.domain_dir(uid);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return AppError::io(ec);
  const std::filesystem::path file = dir / "lock";
  fs::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return AppError::io_errno(errno);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return AppError::io_errno(errno);
  }
  return DomainLock(std::move(fd));
}

}  // namespace velmo::launchd

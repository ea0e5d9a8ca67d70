#pragma once

// The per-user state of our launchd stand-in, shared by the `launchctl` stand-in (which changes
// it) and the `open` stand-in (which starts applications with the user's environment).
//
// Everything lives in one folder, the root:
//   $VELMO_LAUNCHD_ROOT when set (tests point it at a folder of their own), else
//   $XDG_STATE_HOME/velmo-launchd, else <home>/.local/state/velmo-launchd.
// Inside it:
//   gui/<uid>/environment   the user environment of `setenv`/`getenv`/`unsetenv`
//   gui/<uid>/lock          serialises read-modify-write changes of that domain
//   calls.log               when this file exists, every invocation appends one line to it
//   faults/<verb>           when this file exists, invocations of <verb> fail as it says
//
// A domain folder is where a later per-user service manager keeps its services as well
// (`gui/<uid>/services/<label>/...`); nothing here assumes the environment is all it holds.
//
// File formats. The environment file holds one variable per line, "NAME=VALUE\n", sorted by
// name. Names and values are bytes, written with `escape`: a backslash as "\\", a line feed as
// "\n", and every other control byte, DEL and every byte that is not part of valid UTF-8 as
// "\xHH". The call log writes each argument the same way with spaces also escaped, arguments
// separated by one space. A fault file reads:
//   exit <code>     or     hang
//   stderr <text>          (any number of these lines, each written to standard error)
// `hang` blocks until the process is killed, like a tool that never answers.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fs.h"

namespace velmo::launchd {

// Variables by name; std::map keeps them in byte order of their names.
using UserEnvironment = std::map<std::string, std::string>;

enum class EscapeSpaces { No, Yes };

std::string escape(std::string_view bytes, EscapeSpaces spaces = EscapeSpaces::No);
// The inverse of `escape`; Invalid for a raw control byte, invalid UTF-8 or a bad escape.
Result<std::string> unescape(std::string_view text);

// A variable name the environment can hold: not empty, no "=" and no NUL.
bool is_valid_name(std::string_view name);

// Reads an environment file. Invalid (with the line number) for a line without "=", a name or
// value that does not unescape, an invalid name, a NUL in a value, a name given twice, or text
// that does not end in a line feed.
Result<UserEnvironment> parse_environment(std::string_view text);
std::string serialize_environment(const UserEnvironment& environment);

// How a faulted invocation ends.
struct Fault {
  enum class Kind { Exit, Hang };
  Kind kind = Kind::Exit;
  int exit_code = 1;
  std::string stderr_text;  // every "stderr" line, each followed by a line feed
};
Result<Fault> parse_fault(std::string_view text);

class Root {
 public:
  // The root folder as described above; Invalid when neither a root nor a home is known.
  static Result<Root> locate();
  explicit Root(std::filesystem::path folder) : m_folder(std::move(folder)) {}

  const std::filesystem::path& folder() const { return m_folder; }
  // "gui/<uid>" below the root.
  std::filesystem::path domain_dir(uid_t uid) const;

  // The user environment; empty when the file does not exist yet.
  Result<UserEnvironment> read_environment(uid_t uid) const;
  // Replaces the file atomically. The caller holds the domain's lock.
  Result<void> write_environment(uid_t uid, const UserEnvironment& environment) const;

  // The fault switched on for `verb`, if any.
  Result<std::optional<Fault>> fault_for(std::string_view verb) const;

  // Appends the invocation to the call log when the log exists; a failure to write is ignored,
  // since the log only serves tests.
  void log_call(std::string_view tool, std::span<const std::string> arguments) const;

 private:
  std::filesystem::path m_folder;
};

// An exclusive lock on one domain, held until the object goes out of scope.
class DomainLock {
 public:
  static Result<DomainLock> acquire(const Root& root, uid_t uid);

 private:
  explicit DomainLock(fs::UniqueFd fd) : m_fd(std::move(fd)) {}
  fs::UniqueFd m_fd;
};

}  // namespace velmo::launchd

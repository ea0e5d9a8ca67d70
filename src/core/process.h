#pragma once

// Child processes: one runner for every program the application starts.
//
// A program is started from an argument vector with posix_spawn, never through a shell. The
// child gets exactly the standard streams asked for and no other descriptor of ours: every
// descriptor from 3 up is closed in the child, whatever its close-on-exec flag. Its signal mask
// is empty and its signal dispositions are the defaults.
//
// `spawn` starts the child and hands back this process's ends of the pipes asked for; the
// caller moves the bytes and waits for the child. `run` is `spawn` plus the rest: it feeds and
// collects the pipes and waits for the child under an optional time limit on an injectable
// clock. A child past its limit is killed with SIGKILL (with its whole process group when it
// leads one, which also ends the grandchildren it started) and reaped before `run` returns.
// `run` returns as soon as the child itself has ended: output still buffered in the pipes is
// collected, but a grandchild that keeps a pipe open (a daemon, a browser) is not waited for.
//
// Safe to call from many threads at once: nothing here installs a signal handler or waits for
// any process id but its own child's.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/fs.h"
#include "core/tasks.h"

namespace velmo::process {

// Keeps the variable `name` out of the environment every child inherits from now on: for a
// setting the application made in its own environment for a library it uses (its toolkit and
// web view read theirs only from there), which a program started for the user must not take
// over. A child given the variable explicitly still gets it. Called while no child is being
// started, like any change of the environment.
void withhold_from_children(std::string name);

// The child's environment: the parent's or an empty one, with changes applied in the order
// given. The parent's is read at spawn time, less the variables withheld from children; the C
// library gives readers of the environment no lock, so no thread may change the application's
// environment while another starts a child.
class Environment {
 public:
  // The parent's environment unchanged.
  Environment() = default;
  static Environment inherit() { return Environment(); }
  // Nothing but the variables set afterwards.
  static Environment exact();

  Environment& set(std::string name, std::string value);
  Environment& unset(std::string name);

  // The "NAME=value" entries the child gets, given the parent's environment (null-terminated,
  // like `environ`). A set variable keeps the parent's position; a new one is appended.
  // `Io` ("Invalid argument") for an empty name, a name holding "=", or a NUL byte anywhere.
  Result<std::vector<std::string>> resolve(char* const* parent) const;

 private:
  struct Change {
    std::string name;
    std::optional<std::string> value;  // none: removed
  };
  bool m_inherit = true;
  std::vector<Change> m_changes;
};

enum class Stdin {
  Null,     // reads /dev/null
  Closed,   // descriptor 0 is closed
  Inherit,  // the application's own standard input
  Bytes,    // `run`: a pipe fed with `Command::stdin_bytes`, closed after the last byte
  Pipe,     // `spawn`: a pipe whose write end the caller gets (`run` takes it as Bytes)
};

enum class Stream {
  Capture,  // `run`: collected into the result
  Pipe,     // `spawn`: a pipe whose read end the caller gets (`run` takes it as Capture)
  Inherit,  // the application's own stream
  Discard,  // /dev/null
  Fd,       // a copy of the descriptor in `Command::stdout_fd` or `stderr_fd`
};

enum class ProcessGroup {
  // The child leads a new process group, so a time-out kill ends its descendants too. A child
  // reading an inherited terminal from there is stopped by the terminal.
  New,
  // The child stays in the application's group; a time-out kill ends the child alone.
  Same,
};

struct Command {
  // The program's path first (used as given; no PATH search), then its arguments.
  std::vector<std::string> argv;
  // The file to run when it is not `argv[0]` (launchd's Program beside ProgramArguments).
  std::optional<std::filesystem::path> program;
  Environment env;
  std::optional<std::filesystem::path> cwd;  // none: the application's working folder
  Stdin stdin_mode = Stdin::Null;
  std::string stdin_bytes;  // with Stdin::Bytes
  Stream stdout_mode = Stream::Capture;
  Stream stderr_mode = Stream::Capture;
  int stdout_fd = -1;  // with Stream::Fd: a descriptor of this process, left open
  int stderr_fd = -1;
  ProcessGroup group = ProcessGroup::New;
};

struct Completion {
  pid_t pid = 0;                 // the child's process id (already reaped)
  std::string stdout_bytes;      // with Stream::Capture
  std::string stderr_bytes;      // with Stream::Capture
  std::optional<int> exit_code;  // set when the child exited
  std::optional<int> signal;     // set when a signal ended it
  bool timed_out = false;        // the time limit passed and the child was killed

  // Exited with status 0 within the time limit.
  bool success() const { return !timed_out && exit_code == 0; }
};

// A pipe whose two ends are close-on-exec and numbered above the standard descriptors (which
// may be closed in this process), so that the dup2 steps that give a child its standard
// streams never overwrite an end a later step still reads.
struct Pipe {
  fs::UniqueFd read;
  fs::UniqueFd write;
};
Result<Pipe> make_pipe();

// A child started by `spawn`, with this process's ends of the pipes asked for (close-on-exec,
// blocking). The caller waits for the child (`wait_for_end`, `reap`): nothing here reaps it,
// and a child never reaped stays a zombie until this process ends.
struct Child {
  pid_t pid = 0;
  fs::UniqueFd input;   // Stdin::Bytes or Pipe: written bytes reach the child's standard input
  fs::UniqueFd output;  // Stream::Capture or Pipe: what the child writes to standard output
  fs::UniqueFd error;   // the same for standard error
};

// Starts the command; the child keeps running. `Io` when it cannot be started (the system's
// text, such as "No such file or directory"; also for a missing working folder or an argument
// holding a NUL byte). `stdin_bytes` is not written: that is `run`'s.
Result<Child> spawn(const Command& command);

// Blocks until the child has ended, without reaping it, so that its process id (and group id)
// cannot be given to another process meanwhile. False when it cannot be waited for.
bool wait_for_end(pid_t pid);

// Reaps the child, waiting for it to end first: its wait status (`WIFEXITED` and the rest).
Result<int> reap(pid_t pid);

// Starts the command and waits for it, with `time_limit` measured on `clock` (none: no limit).
// Errors: `Io` when the program cannot be started (as `spawn`) or cannot be waited for. A child
// that ran, whatever its end, is a Completion.
Result<Completion> run(const Command& command,
                       std::optional<tasks::Clock::Duration> time_limit = std::nullopt,
                       tasks::Clock& clock = tasks::real_clock());

// Starts the command in a new session and does not wait for it; a background thread reaps it
// when it ends. Its environment and working folder are the command's; a stream set to Inherit
// stays the application's, one set to Fd gets that descriptor, every other stream is
// /dev/null. Returns the child's process id.
Result<pid_t> spawn_detached(const Command& command);

// Starts the command as `spawn_detached` does and waits for it at most `wait_limit`, measured on
// `clock`: for a program that hands something over to the user's desktop and may keep running
// for as long as what it started (`xdg-open` without a desktop runs the browser in the
// foreground). Gives the child's end (exit code or signal; no output is captured) when it
// ended within the limit; none when it still runs then. A child still running is never
// signalled: it is left to run in its own session and reaped by a background thread when it
// ends. `Io` when the program cannot be started (as `spawn`).
Result<std::optional<Completion>> run_detached(const Command& command,
                                               tasks::Clock::Duration wait_limit,
                                               tasks::Clock& clock = tasks::real_clock());

}  // namespace velmo::process

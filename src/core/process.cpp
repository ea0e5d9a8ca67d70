#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/fs.h"

extern char** environ;  // NOLINT: the C library's

namespace velmo::process {
namespace {

using fs::UniqueFd;

// Without a pidfd the loop looks at the child this often.
constexpr int kFallbackPollMs = 10;
constexpr std::size_t kChunk = 64 * 1024;

bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

AppError invalid_argument() {
  return AppError::io_errno(EINVAL);
}

// ---------------------------------------------------------------------------------------------
// Descriptors

Result<UniqueFd> above_standard(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return AppError::io_errno(errno);
  return UniqueFd(moved);
}

Result<void> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return AppError::io_errno(errno);
  return ok();
}

// ---------------------------------------------------------------------------------------------
// Spawning

// What one of the child's standard descriptors becomes.
struct Slot {
  enum class Kind { Null, Closed, Inherit, Fd } kind = Kind::Inherit;
  int fd = -1;
};

enum class Session { Same, New };

class SpawnSetup {
 public:
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (m_actions_ready) ::posix_spawn_file_actions_destroy(&m_actions);
    if (m_attr_ready) ::posix_spawnattr_destroy(&m_attr);
  }

  Result<void> init() {
    if (int rc = ::posix_spawn_file_actions_init(&m_actions); rc != 0) {
      return AppError::io_errno(rc);
    }
    m_actions_ready = true;
    if (int rc = ::posix_spawnattr_init(&m_attr); rc != 0) return AppError::io_errno(rc);
    m_attr_ready = true;
    return ok();
  }

  posix_spawn_file_actions_t m_actions;
  posix_spawnattr_t m_attr;

 private:
  bool m_actions_ready = false;
  bool m_attr_ready = false;
};

Result<void> check(int rc) {
  if (rc != 0) return AppError::io_errno(rc);
  return ok();
}

Result<pid_t> start(const Command& command, const std::array<Slot, 3>& slots, Session session) {
  if (command.argv.empty()) return invalid_argument();
  for (const auto& arg : command.argv) {
    if (holds_nul(arg)) return invalid_argument();
  }
  if (command.cwd && holds_nul(command.cwd->native())) return invalid_argument();
  if (command.program && holds_nul(command.program->native())) return invalid_argument();
  std::vector<std::string> env = VELMO_TRY(command.env.resolve(environ));

  SpawnSetup setup;
  VELMO_TRY(setup.init());
  auto* actions = &setup.m_actions;
  // A given descriptor among the standard ones would be overwritten by an earlier step (the
  // caller's standard output given as the child's standard error, say): copies above them are
  // what the steps read.
  std::array<UniqueFd, 3> lifted;
  for (int target = 0; target < 3; ++target) {
    const Slot& slot = slots[static_cast<std::size_t>(target)];
    switch (slot.kind) {
      case Slot::Kind::Null:
        VELMO_TRY(check(::posix_spawn_file_actions_addopen(
            actions, target, "/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0)));
        break;
      case Slot::Kind::Closed:
        VELMO_TRY(check(::posix_spawn_file_actions_addclose(actions, target)));
        break;
      case Slot::Kind::Fd: {
        if (slot.fd < 0) return invalid_argument();
        if (slot.fd == target) break;  // already in place
        int source = slot.fd;
        if (source <= STDERR_FILENO) {
          const int copy = ::fcntl(source, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
          if (copy < 0) return AppError::io_errno(errno);
          lifted[static_cast<std::size_t>(target)].reset(copy);
          source = copy;
        }
        VELMO_TRY(check(::posix_spawn_file_actions_adddup2(actions, source, target)));
        break;
      }
      case Slot::Kind::Inherit:
        break;
    }
  }
  // Descriptors other code opened without close-on-exec must not reach the child either.
  VELMO_TRY(check(::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1)));
  if (command.cwd) {
    VELMO_TRY(check(::posix_spawn_file_actions_addchdir_np(actions, command.cwd->c_str())));
  }

  auto* attr = &setup.m_attr;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (session == Session::New) {
    flags |= POSIX_SPAWN_SETSID;  // a session leader also leads its own group
  } else if (command.group == ProcessGroup::New) {
    flags |= POSIX_SPAWN_SETPGROUP;
    VELMO_TRY(check(::posix_spawnattr_setpgroup(attr, 0)));
  }
  VELMO_TRY(check(::posix_spawnattr_setflags(attr, flags)));
  // The calling thread may block signals (SIGPIPE while feeding a child) and the application
  // may ignore some; the child starts clean.
  sigset_t none;
  sigemptyset(&none);
  VELMO_TRY(check(::posix_spawnattr_setsigmask(attr, &none)));
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  VELMO_TRY(check(::posix_spawnattr_setsigdefault(attr, &all)));

  std::vector<char*> argv;
  argv.reserve(command.argv.size() + 1);
  for (const auto& arg : command.argv)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& entry : env)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const char* file = command.program ? command.program->c_str() : argv[0];
  VELMO_TRY(check(::posix_spawn(&pid, file, actions, attr, argv.data(), envp.data())));
  return pid;
}

// ---------------------------------------------------------------------------------------------
// Waiting

// Whether the child has ended, leaving it unreaped so that its process id (and group id) stay
// reserved for signals.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;  // a child that cannot be waited for is treated as gone
  }
  return info.si_pid != 0;
}

// Only called before the child is reaped, so the ids cannot belong to anyone else yet.
void kill_child(pid_t pid, ProcessGroup group) {
  if (group == ProcessGroup::New) ::kill(-pid, SIGKILL);
  // Also by its own id: the child may have left the group it was started in.
  ::kill(pid, SIGKILL);
}

// SIGPIPE is blocked for the calling thread while it feeds a child, so that a child that stops
// reading costs an EPIPE and not the application. A SIGPIPE our writes raised is taken off the
// thread before the old mask returns; one that was already blocked or pending is left alone.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&m_pipe);
    sigaddset(&m_pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old);
    sigset_t pending;
    sigpending(&pending);
    m_leave_alone = sigismember(&m_old, SIGPIPE) == 1 || sigismember(&pending, SIGPIPE) == 1;
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    if (m_raised && !m_leave_alone) {
      const timespec immediately{};
      ::sigtimedwait(&m_pipe, nullptr, &immediately);
    }
    ::pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
  }
  void note_raised() { m_raised = true; }

 private:
  sigset_t m_pipe;
  sigset_t m_old;
  bool m_leave_alone = false;
  bool m_raised = false;
};

// Reads at most one chunk; at the end of the stream or on an error the descriptor is closed.
void read_chunk(UniqueFd& fd, std::string& into, int& error) {
  char buffer[kChunk];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n < 0 && error == 0) error = errno;
    fd.reset();
    return;
  }
}

// Takes what is in the pipe now and no more: a grandchild may keep writing to it for ever.
void drain(UniqueFd& fd, std::string& into, int& error) {
  if (!fd) return;
  int available = 0;
  if (::ioctl(fd.get(), FIONREAD, &available) != 0) available = 0;
  const std::size_t target = into.size() + static_cast<std::size_t>(available);
  while (fd && into.size() < target) {
    const std::size_t before = into.size();
    read_chunk(fd, into, error);
    if (into.size() == before) break;
  }
  fd.reset();
}

// Writes what the pipe takes now; closes the descriptor when all is written or the child has
// stopped reading.
void write_chunk(UniqueFd& fd, std::string_view bytes, std::size_t& written, SigpipeBlock& guard) {
  while (written < bytes.size()) {
    const std::size_t size = std::min(kChunk, bytes.size() - written);
    const ssize_t n = ::write(fd.get(), bytes.data() + written, size);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n < 0 && errno == EPIPE) guard.note_raised();
    break;
  }
  fd.reset();
}

bool piped(Stdin mode) {
  return mode == Stdin::Bytes || mode == Stdin::Pipe;
}

bool piped(Stream mode) {
  return mode == Stream::Capture || mode == Stream::Pipe;
}

Slot output_slot(Stream mode, const std::optional<Pipe>& pipe, int fd) {
  switch (mode) {
    case Stream::Capture:
    case Stream::Pipe:
      return {Slot::Kind::Fd, pipe->write.get()};
    case Stream::Inherit:
      return {Slot::Kind::Inherit};
    case Stream::Discard:
      return {Slot::Kind::Null};
    case Stream::Fd:
      return {Slot::Kind::Fd, fd};
  }
  std::unreachable();
}

// The standard streams of a child in a session of its own: inherited or a given descriptor
// where the command asks for it, /dev/null otherwise (no pipe of ours may keep it waiting).
std::array<Slot, 3> detached_slots(const Command& command) {
  auto slot = [](bool inherit) { return Slot{inherit ? Slot::Kind::Inherit : Slot::Kind::Null}; };
  auto output = [&](Stream mode, int fd) {
    return mode == Stream::Fd ? Slot{Slot::Kind::Fd, fd} : slot(mode == Stream::Inherit);
  };
  return {slot(command.stdin_mode == Stdin::Inherit),
          output(command.stdout_mode, command.stdout_fd),
          output(command.stderr_mode, command.stderr_fd)};
}

}  // namespace

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return AppError::io_errno(errno);
  fs::UniqueFd read_end(fds[0]);
  fs::UniqueFd write_end(fds[1]);
  Pipe pipe;
  pipe.read = VELMO_TRY(above_standard(std::move(read_end)));
  pipe.write = VELMO_TRY(above_standard(std::move(write_end)));
  return pipe;
}

// ---------------------------------------------------------------------------------------------
// Environment

namespace {

std::mutex g_withheld_mutex;
std::vector<std::string> g_withheld;  // "NAME=" of each

bool withheld(std::string_view entry) {
  std::lock_guard lock(g_withheld_mutex);
  return std::any_of(g_withheld.begin(), g_withheld.end(),
                     [&](const std::string& prefix) { return entry.starts_with(prefix); });
}

}  // namespace

void withhold_from_children(std::string name) {
  std::lock_guard lock(g_withheld_mutex);
  g_withheld.push_back(std::move(name) + "=");
}

Environment Environment::exact() {
  Environment env;
  env.m_inherit = false;
  return env;
}

Environment& Environment::set(std::string name, std::string value) {
  m_changes.push_back({std::move(name), std::move(value)});
  return *this;
}

Environment& Environment::unset(std::string name) {
  m_changes.push_back({std::move(name), std::nullopt});
  return *this;
}

Result<std::vector<std::string>> Environment::resolve(char* const* parent) const {
  std::vector<std::string> entries;
  if (m_inherit && parent != nullptr) {
    for (char* const* entry = parent; *entry != nullptr; ++entry) {
      if (!withheld(*entry)) entries.emplace_back(*entry);
    }
  }
  for (const auto& change : m_changes) {
    if (change.name.empty() || change.name.find('=') != std::string::npos ||
        holds_nul(change.name) || (change.value && holds_nul(*change.value))) {
      return invalid_argument();
    }
    const std::string prefix = change.name + "=";
    auto named = [&](const std::string& entry) { return entry.starts_with(prefix); };
    // The parent's environment may name a variable twice; the child gets it once at most.
    auto found = std::find_if(entries.begin(), entries.end(), named);
    if (!change.value) {
      entries.erase(std::remove_if(found, entries.end(), named), entries.end());
    } else if (found == entries.end()) {
      entries.push_back(prefix + *change.value);
    } else {
      *found = prefix + *change.value;
      entries.erase(std::remove_if(std::next(found), entries.end(), named), entries.end());
    }
  }
  return entries;
}

// ---------------------------------------------------------------------------------------------
// run

Result<Child> spawn(const Command& command) {
  std::optional<Pipe> in;
  std::optional<Pipe> out;
  std::optional<Pipe> err;
  if (piped(command.stdin_mode)) in = VELMO_TRY(make_pipe());
  if (piped(command.stdout_mode)) out = VELMO_TRY(make_pipe());
  if (piped(command.stderr_mode)) err = VELMO_TRY(make_pipe());

  std::array<Slot, 3> slots;
  switch (command.stdin_mode) {
    case Stdin::Null:
      slots[0] = {Slot::Kind::Null};
      break;
    case Stdin::Closed:
      slots[0] = {Slot::Kind::Closed};
      break;
    case Stdin::Inherit:
      slots[0] = {Slot::Kind::Inherit};
      break;
    case Stdin::Bytes:
    case Stdin::Pipe:
      slots[0] = {Slot::Kind::Fd, in->read.get()};
      break;
  }
  slots[1] = output_slot(command.stdout_mode, out, command.stdout_fd);
  slots[2] = output_slot(command.stderr_mode, err, command.stderr_fd);

  Child child;
  child.pid = VELMO_TRY(start(command, slots, Session::Same));
  // Only the child may hold its ends (they close with the pipes here): our copies would keep
  // its input open and hide the end of its output.
  if (in) child.input = std::move(in->write);
  if (out) child.output = std::move(out->read);
  if (err) child.error = std::move(err->read);
  return child;
}

bool wait_for_end(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return true;
    if (errno != EINTR) return false;
  }
}

Result<int> reap(pid_t pid) {
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, 0);
    if (reaped == pid) return status;
    if (reaped < 0 && errno == EINTR) continue;
    return AppError::io_errno(reaped < 0 ? errno : ECHILD);
  }
}

Result<Completion> run(const Command& command, std::optional<tasks::Clock::Duration> time_limit,
                       tasks::Clock& clock) {
  Child child = VELMO_TRY(spawn(command));
  const pid_t pid = child.pid;
  Completion completion;
  completion.pid = pid;
  for (const UniqueFd* end : {&child.input, &child.output, &child.error}) {
    if (!*end) continue;
    if (auto made = set_nonblocking(end->get()); !made.has_value()) {
      kill_child(pid, command.group);
      static_cast<void>(reap(pid));
      return made.error();
    }
  }
  if (child.input && command.stdin_bytes.empty()) child.input.reset();
  std::optional<SigpipeBlock> sigpipe;
  if (child.input) sigpipe.emplace();

  // A pidfd reports the child's end to poll; without one (an old kernel) the loop polls.
  const long pidfd_rc = ::syscall(SYS_pidfd_open, pid, 0);
  UniqueFd pidfd(pidfd_rc >= 0 ? static_cast<int>(pidfd_rc) : -1);

  // The time limit runs on its own thread so that it can wait on any clock; it only signals
  // the child, and is stopped and joined before the child is reaped.
  bool timed_out = false;
  std::jthread limit;
  if (time_limit) {
    const auto deadline = clock.now() + *time_limit;
    try {
      limit = std::jthread(
          [&clock, deadline, pid, group = command.group, &timed_out](std::stop_token stop) {
            if (clock.wait_until(deadline, std::move(stop)) != tasks::WaitResult::Elapsed) return;
            if (has_exited(pid)) return;  // ended by itself just in time
            timed_out = true;
            kill_child(pid, group);
          });
    } catch (const std::system_error& e) {
      kill_child(pid, command.group);
      static_cast<void>(reap(pid));
      return AppError::io(e.code());
    }
  }

  int io_error = 0;
  std::size_t written = 0;
  for (bool exited = false; !exited;) {
    std::array<pollfd, 4> fds{};
    std::size_t count = 0;
    auto watch = [&](const UniqueFd& fd, short events) -> pollfd* {
      if (!fd) return nullptr;
      fds[count] = {fd.get(), events, 0};
      return &fds[count++];
    };
    pollfd* ended = watch(pidfd, POLLIN);
    pollfd* out_poll = watch(child.output, POLLIN);
    pollfd* err_poll = watch(child.error, POLLIN);
    pollfd* in_poll = watch(child.input, POLLOUT);
    if (::poll(fds.data(), count, pidfd ? -1 : kFallbackPollMs) < 0) {
      if (errno == EINTR) continue;
      io_error = errno;
      kill_child(pid, command.group);
      break;
    }
    const short readable = POLLIN | POLLHUP | POLLERR;
    if (out_poll && (out_poll->revents & readable)) {
      read_chunk(child.output, completion.stdout_bytes, io_error);
    }
    if (err_poll && (err_poll->revents & readable)) {
      read_chunk(child.error, completion.stderr_bytes, io_error);
    }
    if (in_poll && (in_poll->revents & (POLLOUT | POLLHUP | POLLERR))) {
      write_chunk(child.input, command.stdin_bytes, written, *sigpipe);
    }
    exited = ended ? (ended->revents & POLLIN) != 0 : has_exited(pid);
  }

  limit.request_stop();
  if (limit.joinable()) limit.join();
  child.input.reset();
  auto status = reap(pid);
  drain(child.output, completion.stdout_bytes, io_error);
  drain(child.error, completion.stderr_bytes, io_error);
  if (!status.has_value()) return status.error();
  if (io_error != 0) return AppError::io_errno(io_error);

  if (WIFEXITED(*status)) completion.exit_code = WEXITSTATUS(*status);
  if (WIFSIGNALED(*status)) completion.signal = WTERMSIG(*status);
  completion.timed_out = timed_out;
  return completion;
}

Result<pid_t> spawn_detached(const Command& command) {
  const pid_t pid = VELMO_TRY(start(command, detached_slots(command), Session::New));
  try {
    std::thread([pid] { static_cast<void>(reap(pid)); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child stays a zombie once it ends, until the application exits.
  }
  return pid;
}

Result<std::optional<Completion>> run_detached(const Command& command,
                                               tasks::Clock::Duration wait_limit,
                                               tasks::Clock& clock) {
  const pid_t pid = VELMO_TRY(start(command, detached_slots(command), Session::New));
  // One thread waits for the child and reaps it whenever it ends; while the caller still
  // waits, it hands over the child's status. Shared, because the thread may outlive the call.
  struct Watch {
    std::mutex mutex;
    std::optional<Result<int>> status;
    std::stop_source ended;
  };
  auto watch = std::make_shared<Watch>();
  std::thread watcher;
  try {
    watcher = std::thread([pid, watch] {
      Result<int> status = reap(pid);
      std::scoped_lock lock(watch->mutex);
      watch->status.emplace(std::move(status));
      watch->ended.request_stop();
    });
  } catch (const std::system_error&) {
    // Without a thread nothing can wait for the child: it counts as still running, and stays a
    // zombie once it ends, until the application exits.
    return std::optional<Completion>();
  }
  static_cast<void>(clock.wait_until(clock.now() + wait_limit, watch->ended.get_token()));
  std::optional<Result<int>> status;
  {
    std::scoped_lock lock(watch->mutex);
    status = std::move(watch->status);
  }
  if (!status) {
    // Still running: the thread reaps it later, on its own.
    watcher.detach();
    return std::optional<Completion>();
  }
  watcher.join();
  if (!status->has_value()) return status->error();
  Completion completion;
  completion.pid = pid;
  if (WIFEXITED(**status)) completion.exit_code = WEXITSTATUS(**status);
  if (WIFSIGNALED(**status)) completion.signal = WTERMSIG(**status);
  return std::optional<Completion>(std::move(completion));
}

}  // namespace velmo::process

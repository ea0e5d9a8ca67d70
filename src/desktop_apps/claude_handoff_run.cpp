#include "desktop_apps/claude_handoff_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/fs.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "core/time.h"
#include "desktop_apps/claude_handoff_provider.h"

namespace velmo::claude_handoff {

std::atomic<std::int32_t> CHILD_PID{0};

namespace {

namespace stdfs = std::filesystem;
using fs::UniqueFd;
using process::make_pipe;
using process::Pipe;

constexpr auto kSupervisorStep = std::chrono::seconds(2);
constexpr std::int64_t kIdleSeconds = 2;
constexpr std::array<int, 3> kForwarded = {SIGTERM, SIGINT, SIGHUP};

// ---------------------------------------------------------------------------------------------
// Descriptors and the engine process

// Starts the engine with pipes for its standard input and output; its standard error is the
// launcher's. Its signal dispositions are the defaults: the launcher ignores SIGPIPE for the
// run, and an ignored signal would survive the exec.
Result<process::Child> spawn_engine(const stdfs::path& engine, std::span<const std::string> args,
                                    process::Environment env, int error_fd) {
  process::Command command;
  command.argv.reserve(args.size() + 1);
  command.argv.push_back(engine.native());
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = std::move(env);
  command.stdin_mode = process::Stdin::Pipe;
  command.stdout_mode = process::Stream::Pipe;
  command.stderr_mode = process::Stream::Fd;
  command.stderr_fd = error_fd;
  // The engine stays in the launcher's process group, where the runtime's signals find it.
  command.group = process::ProcessGroup::Same;
  process::Child child = VELMO_TRY(process::spawn(command));
  // Writes to the engine wait in poll, so that the end of the run can interrupt them.
  const int flags = ::fcntl(child.input.get(), F_GETFL);
  if (flags >= 0) ::fcntl(child.input.get(), F_SETFL, flags | O_NONBLOCK);
  return child;
}

// Ignores SIGPIPE while it lives.
class SigpipeIgnored {
 public:
  SigpipeIgnored() {
    struct ::sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &m_old);
  }
  SigpipeIgnored(const SigpipeIgnored&) = delete;
  SigpipeIgnored& operator=(const SigpipeIgnored&) = delete;
  ~SigpipeIgnored() { ::sigaction(SIGPIPE, &m_old, nullptr); }

 private:
  struct ::sigaction m_old {};
};

// Gives SIGCHLD its default action while it lives. An ignored SIGCHLD survives the exec that
// started the launcher, and with it the system reaps the engine itself: its code would be lost.
class ChildSignalDefault {
 public:
  ChildSignalDefault() {
    struct ::sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGCHLD, &fallback, &m_old);
  }
  ChildSignalDefault(const ChildSignalDefault&) = delete;
  ChildSignalDefault& operator=(const ChildSignalDefault&) = delete;
  ~ChildSignalDefault() { ::sigaction(SIGCHLD, &m_old, nullptr); }

 private:
  struct ::sigaction m_old {};
};

// Forwards SIGTERM, SIGINT and SIGHUP to the engine while it lives.
class ForwardedSignals {
 public:
  ForwardedSignals() {
    struct ::sigaction forward {};
    forward.sa_handler = forward_signal;
    sigemptyset(&forward.sa_mask);
    forward.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kForwarded.size(); ++i)
      ::sigaction(kForwarded[i], &forward, &m_old[i]);
  }
  ForwardedSignals(const ForwardedSignals&) = delete;
  ForwardedSignals& operator=(const ForwardedSignals&) = delete;
  ~ForwardedSignals() {
    for (std::size_t i = 0; i < kForwarded.size(); ++i)
      ::sigaction(kForwarded[i], &m_old[i], nullptr);
  }

 private:
  std::array<struct ::sigaction, kForwarded.size()> m_old{};
};

// Blocks the forwarded signals in the calling thread while it lives; threads started meanwhile
// keep them blocked.
class ForwardedSignalsBlocked {
 public:
  ForwardedSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kForwarded)
      sigaddset(&set, signal);
    ::pthread_sigmask(SIG_BLOCK, &set, &m_old);
  }
  ForwardedSignalsBlocked(const ForwardedSignalsBlocked&) = delete;
  ForwardedSignalsBlocked& operator=(const ForwardedSignalsBlocked&) = delete;
  ~ForwardedSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &m_old, nullptr); }

 private:
  sigset_t m_old;
};

// A pipe whose read end becomes readable once `signal` is called: wakes the forwarder out of
// its waits on the runtime and on the engine.
class Wake {
 public:
  Wake() {
    auto pipe = make_pipe();
    if (pipe.has_value()) m_pipe = std::move(*pipe);
  }
  int fd() const { return m_pipe.read.get(); }
  bool usable() const { return static_cast<bool>(m_pipe.read); }
  void signal() {
    if (!m_pipe.write) return;
    const char byte = 1;
    while (::write(m_pipe.write.get(), &byte, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  Pipe m_pipe;
};

// Waits until `fd` is ready for `events`; false when `wake` fired first or polling failed.
bool wait_ready(int fd, short events, int wake) {
  for (;;) {
    std::array<pollfd, 2> fds{{{fd, events, 0}, {wake, POLLIN, 0}}};
    const nfds_t count = wake >= 0 ? 2 : 1;
    if (::poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (count == 2 && fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// Reads the runtime's side. The wake fails the read rather than ending the stream, so that a
// line cut short by it is not taken for a last line.
ReadSource waking_source(int fd, int wake) {
  return [fd, wake](std::span<char> into) -> Result<std::size_t> {
    for (;;) {
      if (!wait_ready(fd, POLLIN, wake)) return AppError::io_errno(ECANCELED);
      const ssize_t n = ::read(fd, into.data(), into.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR || errno == EAGAIN) continue;
      return AppError::io_errno(errno);
    }
  };
}

bool write_to_engine(int fd, std::string_view bytes, int wake) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !wait_ready(fd, POLLOUT, wake)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The three workers

void forward_input(std::shared_ptr<Shared> shared, Context context, UniqueFd engine_input, int wake,
                   std::stop_token stop) {
  const Log log = Log::open(*context.clock);
  const int engine = engine_input.get();
  static_cast<void>(pump_lines(
      waking_source(context.input, wake),
      [engine, wake](std::string_view bytes) { return write_to_engine(engine, bytes, wake); },
      [&](const std::optional<Envelope>& head, HeldBytes& held) {
        if (stop.stop_requested()) return;
        if (head && head->type == "user") {
          if (auto session = shared->session()) {
            // The phone's message waits for the release; what came before it goes on now.
            held.send();
            auto released = release_desktop(*session, log, context, stop);
            if (!released.has_value()) {
              log.write("session " + *session + ": " + released.error().display());
            }
          }
          shared->busy.store(true);
        }
        shared->set_last_activity(context.clock->now());
      }));
  // Closing our end is how the engine learns that the runtime has nothing more to say.
  engine_input.reset();
}

void read_output(std::shared_ptr<Shared> shared, Context context, UniqueFd engine_output) {
  // Written as it comes: the runtime sees each of the engine's events at once.
  static_cast<void>(pump_lines(
      fd_source(engine_output.get()),
      [out = context.output](std::string_view bytes) { return write_fully(out, bytes); },
      [&](const std::optional<Envelope>& head, HeldBytes&) {
        if (!head) return;
        if (head->type == "result") shared->busy.store(false);
        if (head->type == "system" && head->subtype == "init" && head->session_id &&
            is_session_id(*head->session_id)) {
          shared->set_session(*head->session_id);
        }
      }));
}

// The engine's exit code; none when a signal ended it or it cannot be reaped.
std::optional<int> exit_code(pid_t pid) {
  auto status = process::reap(pid);
  if (!status.has_value() || !WIFEXITED(*status)) return std::nullopt;
  return WEXITSTATUS(*status);
}

std::string code_text(std::optional<int> code) {
  return code ? "Some(" + std::to_string(*code) + ")" : "None";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared state

tasks::Clock::TimePoint Shared::last_activity() const {
  std::scoped_lock lock(m_activity_mutex);
  return m_last_activity;
}

void Shared::set_last_activity(tasks::Clock::TimePoint at) {
  std::scoped_lock lock(m_activity_mutex);
  m_last_activity = at;
}

std::optional<std::string> Shared::session() const {
  std::scoped_lock lock(m_session_mutex);
  return m_session;
}

void Shared::set_session(std::string session) {
  std::scoped_lock lock(m_session_mutex);
  m_session = std::move(session);
}

// ---------------------------------------------------------------------------------------------
// Transcript follower

std::optional<std::string> TranscriptFollower::own_entrypoint_from_environment() {
  const char* value = std::getenv("CLAUDE_CODE_ENTRYPOINT");
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> TranscriptFollower::new_entrypoints(std::string_view session) {
  if (!m_path) {
    m_path = find_transcript(session);
    if (m_path) {
      std::error_code ec;
      const auto size = stdfs::file_size(*m_path, ec);
      m_offset = ec ? 0 : size;
    }
    return {};
  }

  const UniqueFd fd = open_regular_file(*m_path);
  if (!fd) return {};
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    m_offset = 0;
    m_pending.clear();
    return {};
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < m_offset) {
    m_offset = size;
    m_pending.clear();
    return {};
  }
  if (size == m_offset) return {};

  std::string added;
  char buffer[65536];
  for (;;) {
    const ssize_t n =
        ::pread(fd.get(), buffer, sizeof buffer, static_cast<off_t>(m_offset + added.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (n == 0) break;
    added.append(buffer, static_cast<std::size_t>(n));
  }
  m_offset += added.size();
  m_pending += added;

  const std::size_t last = m_pending.rfind('\n');
  if (last == std::string::npos) return {};
  const std::string complete = m_pending.substr(0, last + 1);
  m_pending.erase(0, last + 1);

  std::vector<std::string> out;
  std::string_view rest = complete;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view piece = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    auto document = json::parse(piece);
    if (!document.has_value() || !document->root().is_object()) continue;
    auto it = document->root().find("entrypoint");
    if (it != document->root().end() && it->is_string()) out.push_back(it->get<std::string>());
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Supervisor

Supervisor::Supervisor(std::shared_ptr<Shared> shared, pid_t engine, std::int64_t start_time,
                       Log log, const Context& context)
    : m_shared(std::move(shared)),
      m_engine(engine),
      m_start_time(start_time),
      m_log(std::move(log)),
      m_context(context),
      m_view(*context.processes),
      m_follower(TranscriptFollower::own_entrypoint_from_environment()) {}

std::optional<HandBack> Supervisor::pass() {
  const std::optional<std::string> session = m_shared->session();
  if (!session) return std::nullopt;
  const bool busy = m_shared->busy.load();

  for (const std::string& entrypoint : m_follower.new_entrypoints(*session)) {
    // While the engine works on a phone message, the first writer we see is the engine itself.
    if (busy && !m_follower.own_entrypoint) m_follower.own_entrypoint = entrypoint;
    if (entrypoint.starts_with("claude-desktop") ||
        (m_follower.own_entrypoint && entrypoint != *m_follower.own_entrypoint)) {
      m_another_writer = true;
    }
  }

  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(m_context.clock->now() -
                                                                     m_shared->last_activity());
  if (m_shared->busy.load() || idle.count() <= kIdleSeconds) return std::nullopt;
  if (m_another_writer) return HandBack{*session, "another client wrote"};

  const pid_t leave_out[] = {::getpid(), m_engine};
  for (const FoundEngine& engine : desktop_engines(m_view, *session, leave_out)) {
    if (engine.start_time >= m_start_time) return HandBack{*session, "Claude Desktop opened it"};
  }
  return std::nullopt;
}

void Supervisor::hand_back(const HandBack& hand_back, std::stop_token stop) {
  m_log.write("session " + hand_back.session + ": " + std::string(hand_back.reason) +
              " while the phone is idle, handing back");
  m_shared->handed_back.store(true);
  if (m_view.refresh(m_engine, platform::ProcessDetail::Executable)) {
    stop_process(m_view, m_engine, *m_context.clock, std::move(stop));
  }
}

void supervise(std::shared_ptr<Shared> shared, pid_t engine, std::int64_t start_time, Log log,
               const Context& context, std::stop_token stop) {
  Supervisor supervisor(std::move(shared), engine, start_time, std::move(log), context);
  for (;;) {
    if (tasks::sleep_for(*context.clock, kSupervisorStep, stop) == tasks::WaitResult::Stopped) {
      return;
    }
    if (auto hand_back = supervisor.pass()) {
      supervisor.hand_back(*hand_back, stop);
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The run

void forward_signal(int signal) {
  const int saved = errno;
  const std::int32_t pid = CHILD_PID.load();
  if (pid > 0) ::kill(pid, signal);
  errno = saved;
}

int run_conversation(const stdfs::path& engine, std::vector<std::string> args,
                     std::optional<std::string> session, const Context& context) {
  tasks::Clock& clock = *context.clock;
  const Log log = Log::open(clock);

  std::optional<DesktopProvider> provider;
  if (session) {
    if (auto released = release_desktop(*session, log, context); !released.has_value()) {
      write_fully(context.error, released.error().display() + "\n");
      return 1;
    }
    if (auto conversation = desktop_conversation(*session)) {
      if (auto profile = applied_profile(conversation->data_root)) {
        provider = DesktopProvider::from_profile(*profile, conversation->model);
      }
    }
  }
  process::Environment env;
  if (provider) {
    log.write("session " + *session + ": Claude Desktop conversation, using its API settings (" +
              std::to_string(provider->models.size()) + " models)");
    args = provider->engine_arguments(args);
    provider->apply_environment(env);
  }

  const SigpipeIgnored sigpipe;
  const ChildSignalDefault child_signal;
  auto spawned = spawn_engine(engine, args, std::move(env), context.error);
  if (!spawned.has_value()) {
    write_fully(context.error, "Claude Code: " + text::from_utf8_lossy(engine.native()) + ": " +
                                   spawned.error().detail() + "\n");
    return 126;
  }
  const pid_t pid = spawned->pid;
  CHILD_PID.store(pid);
  const ForwardedSignals forwarding;

  const auto start_time = static_cast<std::int64_t>(time::unix_seconds(clock.utc_now()));
  log.write("conversation " + session.value_or("new") + " started, engine " + std::to_string(pid));
  auto shared = std::make_shared<Shared>(clock.now(), session);

  Wake wake;
  std::jthread forwarder;
  std::thread reader;
  std::jthread supervisor;
  bool started = true;
  {
    const ForwardedSignalsBlocked blocked;
    try {
      forwarder = std::jthread([shared, context, input = std::move(spawned->input),
                                wake_fd = wake.fd()](std::stop_token stop) mutable {
        forward_input(std::move(shared), context, std::move(input), wake_fd, std::move(stop));
      });
      reader = std::thread([shared, context, output = std::move(spawned->output)]() mutable {
        read_output(std::move(shared), context, std::move(output));
      });
      supervisor = std::jthread([shared, pid, start_time, context](std::stop_token stop) {
        supervise(shared, pid, start_time, Log::open(*context.clock), context, std::move(stop));
      });
    } catch (const std::system_error&) {
      started = false;
    }
  }
  // The run cannot go on without its threads. The engine is not reaped yet, so its id is still
  // its own.
  if (!started) ::kill(pid, SIGKILL);

  const bool exited = process::wait_for_end(pid);
  // From here on a forwarded signal finds no engine: the id is about to be released.
  CHILD_PID.store(0);
  // The supervisor may be stopping the engine; it must be done before the id is released.
  supervisor.request_stop();
  if (supervisor.joinable()) supervisor.join();
  const std::optional<int> code = exited ? exit_code(pid) : std::nullopt;
  if (reader.joinable()) reader.join();
  forwarder.request_stop();
  wake.signal();
  if (forwarder.joinable()) {
    // Without a wake-up pipe the forwarder may sit in a read of the runtime's input for ever;
    // it then ends with the process.
    if (wake.usable()) {
      forwarder.join();
    } else {
      forwarder.detach();
    }
  }

  log.write("conversation " + shared->session().value_or("new") + " ended, engine " +
            std::to_string(pid) + " code " + code_text(code) +
            (shared->handed_back.load() ? " (handed back)" : ""));
  if (code) return *code;
  return shared->handed_back.load() ? 0 : 1;
}

}  // namespace velmo::claude_handoff

/*
 * Runs the command host as a child process with its input and output on pipes and its standard
 * error in a temporary file, and turns what it prints into JSON lines for a test. `start` spawns
 * it and launches a reader thread that appends each parsed line to `m_lines` under `m_mutex` and
 * signals `m_changed`. The waits block on that condition variable until a line matches or output
 * ends. At end of output the reader reaps the child and records its exit code for `running` and
 * `wait_exit`.
 */
#include "support/command_host_driver.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/fs.h"
#include "core/process.h"

extern char** environ;

namespace velmo::testing {

namespace {

// mkstemp creates the file and fills in the Xs in place; only the name is kept, and the child
// reopens it for its standard error.
std::filesystem::path stderr_file() {
  char path[] = "/tmp/velmo-command-host-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd >= 0) ::close(fd);
  return path;
}

}  // namespace

// `done` is checked before the deadline, so a condition that holds just as the limit passes still
// gives true.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Result<std::unique_ptr<CommandHost>> CommandHost::start(Options options) {
  std::unique_ptr<CommandHost> host(new CommandHost());
  auto in = VELMO_TRY(process::make_pipe());
  auto out = VELMO_TRY(process::make_pipe());
  host->m_stderr_file = stderr_file();

  process::Environment env;
  for (const auto& [name, value] : options.env)
    env.set(name, value);
  // The pointers in `envp` point into `entries`, as those in `argv` point into `args`, so both
  // string vectors must outlive the spawn.
  std::vector<std::string> entries = VELMO_TRY(env.resolve(environ));
  std::vector<char*> envp;
  for (auto& e : entries)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> args{options.program.string()};
  if (options.resources.has_value()) {
    args.push_back("--resources");
    args.push_back(options.resources->string());
  }
  args.insert(args.end(), options.links.begin(), options.links.end());
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads from the read end of `in` and writes to the write end of `out`; its standard
  // error is the temporary file, truncated.
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, host->m_stderr_file.c_str(),
                                   O_WRONLY | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return AppError::io_errno(rc);
  host->m_pid = pid;
  // From here this object owns these two descriptors: `close_input` closes the first and the
  // destructor the second.
  host->m_stdin = in.write.release();
  host->m_stdout = out.read.release();
  // The thread holds a raw pointer, which holds because the destructor joins it before the object
  // goes.
  host->m_reader = std::thread([h = host.get()] { h->read_lines(); });
  return host;
}

CommandHost::~CommandHost() {
  // Closing input first lets the host end by itself. A host still running is killed, and the wait,
  // bounded to 30 s, lets the reader reap it before the join.
  close_input();
  if (running()) ::kill(m_pid, SIGKILL);
  static_cast<void>(wait_exit(std::chrono::seconds(30)));
  if (m_reader.joinable()) m_reader.join();
  if (m_stdout >= 0) ::close(m_stdout);
  std::error_code ec;
  std::filesystem::remove(m_stderr_file, ec);
}

void CommandHost::read_lines() {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(m_stdout, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t end;
    // Only complete lines are parsed, and a partial line waits in `buffer`: a chunk
    // `{"a":1}\n{"b"` records one line and keeps `{"b"`. A line that is not JSON is recorded as
    // {"unreadable":true}.
    while ((end = buffer.find('\n')) != std::string::npos) {
      Json line = Json::parse(buffer.substr(0, end), nullptr, /*allow_exceptions=*/false);
      buffer.erase(0, end + 1);
      std::scoped_lock lock(m_mutex);
      m_lines.push_back(line.is_discarded() ? Json{{"unreadable", true}} : std::move(line));
      m_changed.notify_all();
    }
  }
  // Reaping happens only once output has ended. The status stays empty when a signal ended the
  // child.
  int status = 0;
  while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::scoped_lock lock(m_mutex);
  m_eof = true;
  m_status = WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
  m_changed.notify_all();
}

void CommandHost::send(const Json& line) {
  send_text(line.dump());
}

// Writing under the mutex keeps lines from several threads from interleaving and from racing
// `close_input`. After close, or on a failed write, the rest of the line is dropped without a
// report.
void CommandHost::send_text(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  std::scoped_lock lock(m_mutex);
  if (m_stdin < 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(m_stdin, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

int CommandHost::send_command(std::string_view cmd, Json args) {
  int id = 0;
  {
    std::scoped_lock lock(m_mutex);
    id = m_next_id++;
  }
  send(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
  return id;
}

CommandHost::Json CommandHost::call(std::string_view cmd, Json args) {
  const int id = send_command(cmd, std::move(args));
  // A line without "id" gives null, which never equals `id`. When the limit passes or output ends
  // first, the result is {"id":id,"timed_out":true}.
  auto answer = wait_for([id](const Json& line) { return line.value("id", Json()) == id; });
  return answer.value_or(Json{{"id", id}, {"timed_out", true}});
}

void CommandHost::close_input() {
  std::scoped_lock lock(m_mutex);
  if (m_stdin >= 0) ::close(m_stdin);
  m_stdin = -1;
}

std::vector<CommandHost::Json> CommandHost::lines() const {
  std::scoped_lock lock(m_mutex);
  return m_lines;
}

std::vector<CommandHost::Json> CommandHost::events(std::string_view event) const {
  std::vector<Json> out;
  for (const Json& line : lines()) {
    if (line.contains("event") && line["event"] == event) out.push_back(line["payload"]);
  }
  return out;
}

std::optional<CommandHost::Json> CommandHost::wait_for(
    const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  // `seen` survives wakeups, so `match` tests each line once and the earliest match wins. Lines
  // printed before the call count too. End of output without a match ends the wait with none.
  std::size_t seen = 0;
  std::optional<Json> found;
  m_changed.wait_for(lock, limit, [&] {
    for (; seen < m_lines.size(); ++seen) {
      if (match(m_lines[seen])) {
        found = m_lines[seen];
        return true;
      }
    }
    return m_eof;
  });
  return found;
}

std::optional<CommandHost::Json> CommandHost::wait_for_event(std::string_view event,
                                                             std::chrono::milliseconds limit) {
  return wait_for(
      [event](const Json& line) { return line.contains("event") && line["event"] == event; },
      limit);
}

bool CommandHost::wait_ready(std::chrono::milliseconds limit) {
  return wait_for([](const Json& line) { return line.contains("ready"); }, limit).has_value();
}

// Gives `m_status` even on timeout; it stays empty until the reader has reaped the child.
std::optional<int> CommandHost::wait_exit(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  m_changed.wait_for(lock, limit, [&] { return m_eof; });
  return m_status;
}

bool CommandHost::running() const {
  std::scoped_lock lock(m_mutex);
  return !m_eof;
}

// An unreadable file gives an empty string.
std::string CommandHost::errors() const {
  auto text = fs::read_file(m_stderr_file);
  return text.has_value() ? *text : std::string();
}

}  // namespace velmo::testing

// velmo-codex-bridge: the command ChatGPT runs as its Codex once CODEX_CLI_PATH names it.
//
// It runs the Codex that ships in the application that started it (Contents/Resources/codex
// beside the application's Contents/MacOS executable) with the same arguments and standard
// streams, marks that Codex's environment as a bridged session, registers itself in the
// registry folder, and answers status requests on its socket until the Codex ends. It ends
// with its Codex's exit status, and removes its registry file and socket on the way out. A
// termination signal is passed on to the Codex; the bridge ends when its application does.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "bridge_protocol.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/fs.h"
#include "core/process.h"

namespace velmo::bridge {
namespace {

constexpr int kNoCodexExit = 127;

// The Codex of the application whose process is `desktop`: its first argument is the path of
// its executable in Contents/MacOS, as launchd starts applications.
Result<std::filesystem::path> codex_of(pid_t desktop) {
  const std::string cmdline =
      VELMO_TRY(fs::read_file("/proc/" + std::to_string(desktop) + "/cmdline"));
  const std::filesystem::path executable(cmdline.substr(0, cmdline.find('\0')));
  if (!executable.is_absolute()) {
    return AppError::component("the application's executable path is not absolute");
  }
  const std::filesystem::path codex =
      executable.parent_path().parent_path() / "Resources" / "codex";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(codex, ec) || ::access(codex.c_str(), X_OK) != 0) {
    return AppError::component("no Codex at " + codex.string());
  }
  return codex;
}

// A private folder holding the socket; removed with everything in it.
class SocketFolder {
 public:
  static Result<SocketFolder> create() {
    std::string base = "/tmp";
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') base = tmp;
    std::string pattern = base + "/velmo-codex-bridge-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return AppError::io_errno(errno);
    return SocketFolder(pattern);
  }
  SocketFolder(SocketFolder&& other) noexcept : m_path(std::move(other.m_path)) {
    other.m_path.clear();
  }
  SocketFolder(const SocketFolder&) = delete;
  SocketFolder& operator=(const SocketFolder&) = delete;
  SocketFolder& operator=(SocketFolder&&) = delete;
  ~SocketFolder() {
    if (m_path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  std::filesystem::path socket() const { return m_path / "socket"; }

 private:
  explicit SocketFolder(std::filesystem::path path) : m_path(std::move(path)) {}
  std::filesystem::path m_path;
};

Result<fs::UniqueFd> listen_on(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) return AppError::io_errno(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return AppError::io_errno(errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 8) != 0) {
    return AppError::io_errno(errno);
  }
  return fd;
}

// Starts the Codex with this process's streams and every signal back to its default.
Result<pid_t> start_codex(const std::filesystem::path& codex, int argc, char** argv,
                          const process::Environment& environment) {
  std::vector<std::string> args{codex.string()};
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i]);
  std::vector<char*> arg_pointers;
  for (auto& arg : args)
    arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);
  std::vector<std::string> env = VELMO_TRY(environment.resolve(environ));
  std::vector<char*> env_pointers;
  for (auto& entry : env)
    env_pointers.push_back(entry.data());
  env_pointers.push_back(nullptr);

  posix_spawnattr_t attr;
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) return AppError::io_errno(rc);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, arg_pointers[0], nullptr, &attr, arg_pointers.data(),
                               env_pointers.data());
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return AppError::io_errno(rc);
  return pid;
}

// Answers one client: the status for the right token, nothing otherwise.
void serve(int listener, const std::string& token, const std::string& answer) {
  fs::UniqueFd client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!client) return;
  timeval limit{};
  limit.tv_sec = kSocketTimeout.count();
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const std::string expected = status_request(token);
  std::string request;
  char buffer[256];
  while (request.find('\n') == std::string::npos && request.size() <= expected.size()) {
    const ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  if (!equal_secrets(request, expected)) return;
  static_cast<void>(::send(client.get(), answer.data(), answer.size(), MSG_NOSIGNAL));
}

int exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 1;
}

int fail(const std::string& message, int code = 1) {
  std::fprintf(stderr, "velmo-codex-bridge: %s\n", message.c_str());
  return code;
}

int run(int argc, char** argv) {
  // A Codex command ends with the application that runs it.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  const pid_t desktop = ::getppid();
  if (desktop <= 1) return fail("the application that started the bridge has ended");

  auto codex = codex_of(desktop);
  if (!codex.has_value()) return fail(codex.error().detail(), kNoCodexExit);
  auto registry = registry_dir();
  if (!registry.has_value()) return fail(registry.error().detail());

  // Signals are read from a descriptor, so they are blocked from before the Codex starts:
  // its end cannot slip by unseen.
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP})
    sigaddset(&signals, signal);
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return fail(std::strerror(errno));
  fs::UniqueFd signal_fd(::signalfd(-1, &signals, SFD_CLOEXEC));
  if (!signal_fd) return fail(std::strerror(errno));

  auto folder = SocketFolder::create();
  if (!folder.has_value()) return fail(folder.error().detail());
  auto listener = listen_on(folder->socket());
  if (!listener.has_value()) return fail(listener.error().detail());
  auto secret = crypto::random_bytes(32);
  if (!secret.has_value()) return fail(secret.error().detail());
  const std::string token = encoding::hex_encode(*secret);

  const pid_t self = ::getpid();
  process::Environment environment;
  environment.set(std::string(kActiveVariable), "1")
      .set(std::string(kSocketVariable), folder->socket().string())
      .set(std::string(kInstancePidVariable), std::to_string(self))
      .set(std::string(kDesktopPidVariable), std::to_string(desktop));
  auto child = start_codex(*codex, argc, argv, environment);
  if (!child.has_value()) return fail(child.error().detail(), kNoCodexExit);

  Instance instance;
  instance.pid = static_cast<std::uint32_t>(self);
  instance.child_pid = static_cast<std::uint32_t>(*child);
  instance.parent_pid = static_cast<std::uint32_t>(desktop);
  instance.socket_path = folder->socket().string();
  instance.auth_token = token;
  instance.actual_binary = codex->string();
  const std::filesystem::path record = *registry / (std::to_string(self) + ".json");
  auto text = instance_json(instance);
  auto registered =
      text.has_value() ? fs::atomic_write(record, *text) : Result<void>(AppError(text.error()));
  if (!registered.has_value()) {
    std::fprintf(stderr, "velmo-codex-bridge: not registered: %s\n",
                 registered.error().detail().c_str());
  }
  auto answer = status_answer(instance.pid, instance.child_pid);

  int status = 0;
  for (bool running = true; running;) {
    pollfd fds[2] = {{signal_fd.get(), POLLIN, 0}, {listener->get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signal_fd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info) &&
          info.ssi_signo != SIGCHLD) {
        ::kill(*child, static_cast<int>(info.ssi_signo));
      }
      int wait_status = 0;
      if (::waitpid(*child, &wait_status, WNOHANG) == *child) {
        status = exit_status_of(wait_status);
        running = false;
      }
    }
    if (running && (fds[1].revents & POLLIN) && answer.has_value()) {
      serve(listener->get(), token, *answer);
    }
  }

  std::error_code ec;
  std::filesystem::remove(record, ec);
  return status;
}

}  // namespace
}  // namespace velmo::bridge

int main(int argc, char** argv) {
  return velmo::bridge::run(argc, argv);
}

// A stand-in for the Claude Code engine in launcher-mode tests. It is a compiled program, not a
// script, because launcher mode recognises Claude Desktop's engines by the executable the
// system reports for a process, and a script's executable is its interpreter.
//
// What it does is chosen by VELMO_FAKE_ENGINE:
// - "echo" (the default): copies standard input to standard output unchanged and exits with
//   VELMO_FAKE_ENGINE_EXIT (default 0) at the end of its input. With VELMO_FAKE_ENGINE_INIT it
//   first prints a start-up record naming that session id; with VELMO_FAKE_ENGINE_READY it
//   first prints {"type":"ready"} once its SIGINT handler is in place. SIGINT ends it with
//   VELMO_FAKE_ENGINE_SIGINT_EXIT (default 130).
// - "report": writes its process id, its arguments and its environment to the file
//   VELMO_FAKE_ENGINE_REPORT, one per line ("pid 12", "arg x", "env A=b"), and exits with 0.
// - "maps": copies its parent's memory map to VELMO_FAKE_ENGINE_REPORT and exits with 0.
// - "desktop": a Claude Desktop engine that waits to be stopped; prints "ready" once it runs.
//   With VELMO_FAKE_ENGINE_IGNORE_TERM it ignores SIGTERM.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;  // NOLINT: the C library's

namespace {

int g_sigint_exit = 130;

void on_sigint(int) {
  _exit(g_sigint_exit);
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool write_all(int fd, const std::string& text) {
  return write_all(fd, text.data(), text.size());
}

int exit_code(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atoi(value) : fallback;
}

int echo() {
  g_sigint_exit = exit_code("VELMO_FAKE_ENGINE_SIGINT_EXIT", 130);
  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigaction(SIGINT, &action, nullptr);
  if (const char* session = std::getenv("VELMO_FAKE_ENGINE_INIT")) {
    write_all(
        1, std::string(R"({"type":"system","subtype":"init","session_id":")") + session + "\"}\n");
  }
  if (std::getenv("VELMO_FAKE_ENGINE_READY") != nullptr) write_all(1, "{\"type\":\"ready\"}\n");
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!write_all(1, buffer, static_cast<size_t>(n))) return 2;
  }
  return exit_code("VELMO_FAKE_ENGINE_EXIT", 0);
}

int open_report() {
  const char* path = std::getenv("VELMO_FAKE_ENGINE_REPORT");
  if (path == nullptr) return -1;
  return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

int report(int argc, char** argv) {
  int fd = open_report();
  if (fd < 0) return 3;
  std::string text = "pid " + std::to_string(::getpid()) + "\n";
  for (int i = 1; i < argc; ++i)
    text += std::string("arg ") + argv[i] + "\n";
  for (char** entry = environ; *entry != nullptr; ++entry)
    text += std::string("env ") + *entry + "\n";
  write_all(fd, text);
  ::close(fd);
  return 0;
}

int maps() {
  int fd = open_report();
  if (fd < 0) return 3;
  std::string path = "/proc/" + std::to_string(::getppid()) + "/maps";
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return 4;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    write_all(fd, buffer, static_cast<size_t>(n));
  }
  ::close(in);
  ::close(fd);
  return 0;
}

int desktop() {
  if (std::getenv("VELMO_FAKE_ENGINE_IGNORE_TERM") != nullptr) signal(SIGTERM, SIG_IGN);
  write_all(1, "ready\n");
  for (;;)
    pause();
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = std::getenv("VELMO_FAKE_ENGINE");
  const std::string chosen = mode != nullptr ? mode : "echo";
  if (chosen == "report") return report(argc, argv);
  if (chosen == "maps") return maps();
  if (chosen == "desktop") return desktop();
  return echo();
}

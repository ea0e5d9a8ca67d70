// A stand-in for the ChatGPT desktop application and its Codex, for the bridge tests. Tests
// install it as <ChatGPT.app>/Contents/MacOS/ChatGPT and as Contents/Resources/codex, so that
// the process list shows it under those paths (a script would show its interpreter).
//
// As "codex": waits until it is signalled, and ends with the process that started it.
// As anything else (ChatGPT): starts the command that CODEX_CLI_PATH names, with the argument
// "app-server", as its Codex; passes a termination signal on to it, waits for it and ends.

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace {

int run_codex() {
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 1;  // the parent ended before the death signal was set
  for (;;)
    ::pause();
}

int run_desktop() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
    sigaddset(&signals, signal);
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);

  pid_t codex = 0;
  const char* cli = std::getenv("CODEX_CLI_PATH");
  if (cli != nullptr && *cli != '\0') {
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    char app_server[] = "app-server";
    char* argv[] = {const_cast<char*>(cli), app_server, nullptr};
    if (::posix_spawn(&codex, cli, nullptr, &attr, argv, environ) != 0) codex = 0;
    ::posix_spawnattr_destroy(&attr);
  }

  for (;;) {
    int signal = 0;
    if (::sigwait(&signals, &signal) != 0) continue;
    if (signal == SIGCHLD) {
      if (codex > 0 && ::waitpid(codex, nullptr, WNOHANG) == codex) codex = 0;
      continue;
    }
    if (codex > 0) {
      ::kill(codex, SIGTERM);
      while (::waitpid(codex, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    return 0;
  }
}

}  // namespace

int main(int, char** argv) {
  const std::string_view self(argv[0]);
  const std::string_view name = self.substr(self.rfind('/') + 1);
  return name == "codex" ? run_codex() : run_desktop();
}

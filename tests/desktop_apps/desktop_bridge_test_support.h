#pragma once

// A test bed for the ChatGPT desktop bridge: a private home and data folder, an applications
// folder with a ChatGPT.app whose executable and Codex are the compiled fake (so the process
// list shows them under their paths), a copy of the built bridge resources under a bundle
// path with a space in it, the launchctl and open stand-ins with a private state folder and a
// call log, and every process a test starts stopped with its process group at the end.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/paths.h"
#include "core/process.h"
#include "core/tasks.h"
#include "desktop_apps/desktop_bridge.h"
#include "platform/tools.h"
#include "support/test_support.h"

namespace velmo::testing {

inline const std::filesystem::path kFakeChatgpt = VELMO_FAKE_CHATGPT;
inline const std::filesystem::path kMacosToolsDir = VELMO_MACOS_TOOLS_DIR;
inline const std::filesystem::path kBuiltBridgeResources = VELMO_DESKTOP_BRIDGE_DIR;

// An id above the kernel's limit: never a running process.
inline std::uint32_t unused_pid() {
  return static_cast<std::uint32_t>(std::stoul(read_all("/proc/sys/kernel/pid_max"))) + 1;
}

inline void write_script(const std::filesystem::path& path, const std::string& body) {
  write_all(path, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Blocks until a file named "*.json" is in `dir` (created when missing). `guard` only keeps a
// broken test from hanging: false when it passes first.
inline bool wait_for_registry_file(const std::filesystem::path& dir,
                                   std::chrono::seconds guard = std::chrono::seconds(30)) {
  std::filesystem::create_directories(dir);
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return false;
  ::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
  const auto has_registry = [&dir] {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().extension() == ".json") return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + guard;
  bool found = has_registry();
  while (!found) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd events{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&events, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    if (::read(fd, buffer, sizeof buffer) < 0 && errno != EAGAIN) break;
    found = has_registry();
  }
  ::close(fd);
  return found;
}

class BridgeTestBed {
 public:
  BridgeTestBed()
      : m_tmp("TMPDIR", m_scratch.path().c_str()),
        m_launchd_root("VELMO_LAUNCHD_ROOT", (m_scratch.path() / "launchd").c_str()),
        m_cli_path("CODEX_CLI_PATH", nullptr),
        m_active("VELMO_CODEX_BRIDGE_ACTIVE", nullptr),
        m_columns("COLUMNS", nullptr) {
    paths = VELMO_MUST(AppPaths::discover());
    VELMO_MUST(paths.ensure());
    applications = m_scratch.path() / "Applications";
    resource_dir = m_scratch.path() / "Velmo Desktop.app" / "Contents" / "Resources";
    std::filesystem::create_directories(applications);
    std::filesystem::create_directories(resource_dir);
    std::filesystem::copy(kBuiltBridgeResources, bridge_dir(),
                          std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(launchd_root());
    write_all(launchd_root() / "calls.log", "");

    platform::tools::set_applications_root_for_testing(applications);
    platform::tools::set_override_for_testing(platform::tools::Tool::Launchctl,
                                              kMacosToolsDir / "launchctl");
    platform::tools::set_override_for_testing(platform::tools::Tool::Open, kMacosToolsDir / "open");
  }

  ~BridgeTestBed() {
    for (pid_t pid : m_groups)
      stop_group(pid);
    // A ChatGPT that the open stand-in started and the test did not pick up; looked for while
    // the applications folder is still this test's.
    if (auto pid = desktop_bridge::chatgpt_pid(tasks::real_clock())) {
      stop_group(static_cast<pid_t>(*pid));
    }
    platform::tools::reset_for_testing();
  }

  BridgeTestBed(const BridgeTestBed&) = delete;
  BridgeTestBed& operator=(const BridgeTestBed&) = delete;

  std::filesystem::path bridge_dir() const { return resource_dir / "DesktopBridge"; }
  std::filesystem::path launchd_root() const { return m_scratch.path() / "launchd"; }
  std::filesystem::path instances_dir() const { return paths.desktop_bridge_dir / "instances"; }
  std::filesystem::path scratch() const { return m_scratch.path(); }

  DesktopBridgeManager manager(
      tasks::Clock& clock = tasks::real_clock(),
      desktop_bridge::Processes& processes = desktop_bridge::system_processes()) const {
    return DesktopBridgeManager(paths, resource_dir, clock, processes);
  }

  // ChatGPT.app with the fake as its executable, and as its Codex unless told otherwise.
  void install_chatgpt(bool with_codex = true) const {
    const std::filesystem::path contents = applications / "ChatGPT.app" / "Contents";
    std::filesystem::create_directories(contents / "MacOS");
    std::filesystem::create_directories(contents / "Resources");
    std::filesystem::create_symlink(kFakeChatgpt, contents / "MacOS" / "ChatGPT");
    if (with_codex) {
      std::filesystem::create_symlink(kFakeChatgpt, contents / "Resources" / "codex");
    }
  }

  // Starts the fake ChatGPT directly, with `env` over this process's environment and `extra`
  // arguments after its path; returns once it runs its own image.
  pid_t start_chatgpt(const std::vector<std::pair<std::string, std::string>>& env = {},
                      const std::vector<std::string>& extra = {}) {
    process::Command command;
    command.argv = {desktop_bridge::chatgpt_executable().string()};
    command.argv.insert(command.argv.end(), extra.begin(), extra.end());
    for (const auto& [name, value] : env)
      command.env.set(name, value);
    const pid_t pid = VELMO_MUST(process::spawn_detached(command));
    m_groups.push_back(pid);
    // posix_spawn returns while the child may still be inside execve; a stop is only taken on
    // the way back to user space, so once it has stopped the new command line is in place.
    ::kill(pid, SIGSTOP);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    ::kill(pid, SIGCONT);
    return pid;
  }

  // Stops the ChatGPT `pid` with its bridge and Codex before the test goes on.
  void stop_chatgpt(pid_t pid) {
    stop_group(pid);
    std::erase(m_groups, pid);
  }

  // Takes care of a process group started elsewhere (by the open stand-in).
  void adopt(pid_t pid) { m_groups.push_back(pid); }

  void write_registry(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories(instances_dir());
    write_all(instances_dir() / name, text);
  }

  // Replaces the proxy with a script; it appends a line to `proxy_calls()` on every run.
  void replace_proxy(const std::string& body) const {
    const std::filesystem::path proxy = bridge_dir() / "velmo-codex-app-server-proxy";
    std::filesystem::remove(proxy);
    write_script(proxy, "echo \"$*\" >> '" + proxy_calls().string() + "'\n" + body);
  }
  std::filesystem::path proxy_calls() const { return m_scratch.path() / "proxy-calls"; }
  std::size_t proxy_call_count() const {
    if (!std::filesystem::exists(proxy_calls())) return 0;
    const std::string calls = read_all(proxy_calls());
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), '\n'));
  }

  // The stand-ins' call log.
  std::string calls() const { return read_all(launchd_root() / "calls.log"); }

  AppPaths paths;
  std::filesystem::path applications;
  std::filesystem::path resource_dir;

 private:
  // SIGTERM to the group lets the bridge remove its registry file and socket; the leader ends
  // after its Codex command. SIGKILL only if it has not ended by then.
  // A process that does not lead its group (a test's own opener started it) is signalled alone.
  static void stop_group(pid_t pid) {
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0) return;
    const bool leader = ::getpgid(pid) == pid;
    ::kill(leader ? -pid : pid, SIGTERM);
    pollfd fd{static_cast<int>(pidfd), POLLIN, 0};
    if (::poll(&fd, 1, 10000) <= 0) ::kill(leader ? -pid : pid, SIGKILL);
    ::close(static_cast<int>(pidfd));
  }

  ScopedHome m_home;
  TempDir m_scratch;
  ScopedEnv m_tmp;
  ScopedEnv m_launchd_root;
  ScopedEnv m_cli_path;
  ScopedEnv m_active;
  ScopedEnv m_columns;
  std::vector<pid_t> m_groups;
};

}  // namespace velmo::testing

// The starts of the application program that show no window (a later launch handing its
// arguments over, and launcher mode, which ends in `main` before anything else) must never load
// the window's libraries, nor those that only the desktop application uses (its page's
// decoding, its random source, its HTTPS client and credential store). The program is run under
// ptrace so that its memory map can be read at the moment it exits, after everything it ever
// loaded is mapped.
//
// Starts that fail in setup, on an X server of the test's own: the shell reports the reason.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/app_config.h"
#include "desktop/application_library.h"
#include "platform/single_instance.h"
#include "support/command_host_driver.h"
#include "support/test_support.h"

extern char** environ;

namespace velmo {
namespace {

namespace fs = std::filesystem;

struct Finished {
  int status = -1;   // as waitpid reports it
  std::string maps;  // /proc/<pid>/maps as the process was exiting
};

// Runs `program` with `args` and `env` (added to this process's environment) and reads its
// memory map when it exits.
Finished run_to_exit(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text(env);
  for (char** e = environ; *e != nullptr; ++e)
    env_text.emplace_back(*e);  // the first of two settings of a name wins
  std::vector<char*> envp;
  for (auto& e : env_text)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  Finished out;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) return out;
  int status = 0;
  // The tracee stops once at its exec.
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return out;
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
  ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  while (::waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      out.status = status;
      break;
    }
    int deliver = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      out.maps = testing::read_all("/proc/" + std::to_string(pid) + "/maps");
    } else if (WIFSTOPPED(status)) {
      deliver = WSTOPSIG(status);
    }
    ::ptrace(PTRACE_CONT, pid, nullptr, deliver);
  }
  return out;
}

// The mapped files of the desktop application: its own library, the window's (GTK and GDK,
// WebKitGTK and its JavaScript engine, the tray indicator, the GL and EGL stacks), and those of
// the page's decoding (Brotli), the random source and TLS (OpenSSL), the HTTPS client and the
// credential store.
std::vector<std::string> application_libraries(const std::string& maps) {
  static const std::regex kApplication(
      R"(/lib(velmo-desktop|gtk-3|gdk-3|webkit2gtk|javascriptcoregtk|ayatana-appindicator|EGL|GL|GLX|GLdispatch|epoxy|gbm|brotli(dec|enc|common)|crypto|ssl|curl|secret-1)[.-][^/]*$)");
  std::vector<std::string> found;
  std::istringstream lines(maps);
  std::string line;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, kApplication)) found.push_back(line);
  }
  return found;
}

TEST(ApplicationLibraryPatternTest, MatchesTheApplicationsLibrariesOnly) {
  const std::string maps =
      "7f0 r--p 0 08:01 1 /usr/lib/x86_64-linux-gnu/libgtk-3.so.0.2406.32\n"
      "7f1 r--p 0 08:01 2 /usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0.12.7\n"
      "7f2 r--p 0 08:01 3 /usr/lib/x86_64-linux-gnu/libEGL.so.1.1.0\n"
      "7f3 r--p 0 08:01 4 /app/Velmo Desktop.app/Contents/Frameworks/libvelmo-desktop.so\n"
      "7f4 r--p 0 08:01 5 /usr/lib/x86_64-linux-gnu/libglib-2.0.so.0.7400.6\n"
      "7f5 r--p 0 08:01 6 /usr/lib/x86_64-linux-gnu/libgcc_s.so.1\n"
      "7f6 r--p 0 08:01 7 /usr/lib/x86_64-linux-gnu/libGLESv2.so.2\n"
      "7f7 r--p 0 08:01 8 /usr/lib/x86_64-linux-gnu/libcrypto.so.3\n"
      "7f8 r--p 0 08:01 9 /usr/lib/x86_64-linux-gnu/libbrotlidec.so.1.0.9\n"
      "7f9 r--p 0 08:01 10 /usr/lib/x86_64-linux-gnu/libbrotlicommon.so.1.0.9\n"
      "7fa r--p 0 08:01 11 /usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30\n"
      "7fb r--p 0 08:01 12 /app/Velmo Desktop.app/Contents/MacOS/velmo-desktop\n"
      "7fc r--p 0 08:01 13 /usr/lib/x86_64-linux-gnu/libcryptsetup.so.12\n";
  EXPECT_EQ(application_libraries(maps).size(), 7u);
}

class StartPathsTest : public ::testing::Test {
 protected:
  StartPathsTest() {
    const fs::path run = m_dir.path() / "run";
    fs::create_directories(m_dir.path() / "home");
    fs::create_directory(run);
    fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
    m_env = {"HOME=" + (m_dir.path() / "home").string(), "XDG_RUNTIME_DIR=" + run.string()};
    // The program finds the guard's folder as this process does with the same environment.
    testing::ScopedEnv runtime("XDG_RUNTIME_DIR", run.c_str());
    m_instance_dir = VELMO_MUST(platform::instance_dir(desktop::kAppIdentifier));
  }

  void expect_no_application_libraries(const Finished& finished) {
    ASSERT_FALSE(finished.maps.empty()) << "the exit was not seen";
    // The map read is the program's own.
    EXPECT_NE(finished.maps.find(fs::path(VELMO_DESKTOP_PROGRAM).filename().string()),
              std::string::npos);
    for (const auto& line : application_libraries(finished.maps))
      ADD_FAILURE() << "mapped: " << line;
  }

  testing::TempDir m_dir;
  std::vector<std::string> m_env;
  fs::path m_instance_dir;
};

TEST_F(StartPathsTest, StartsThatShowNoWindowLoadNoneOfIt) {
  const std::string link = "velmodesktop://apply-key?key_id=1&client=codex";
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool running_instance;
  };
  const Case cases[] = {
      // The loader maps every library the program links and ends before `main`: the map as
      // launcher mode finds it when it decides, and all it has when it ends there.
      {"up to main, where launcher mode is decided", {}, {"LD_TRACE_LOADED_OBJECTS=1"}, false},
      {"a later launch handing over", {link}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This process plays the running instance.
    std::optional<platform::SingleInstance> primary;
    std::atomic<int> handed_over{0};
    if (c.running_instance) {
      auto acquired = platform::SingleInstance::acquire(m_instance_dir, {{}, "/"});
      ASSERT_OK(acquired);
      ASSERT_TRUE(acquired->primary());
      primary.emplace(std::move(*acquired));
      ASSERT_OK(primary->listen([&](platform::LaunchRequest launch) {
        if (launch.args == c.args) ++handed_over;
      }));
    }
    std::vector<std::string> env = m_env;
    env.insert(env.end(), c.env.begin(), c.env.end());

    const auto finished = run_to_exit(VELMO_DESKTOP_PROGRAM, c.args, env);
    ASSERT_TRUE(WIFEXITED(finished.status));
    EXPECT_EQ(WEXITSTATUS(finished.status), 0);
    if (c.running_instance) {
      EXPECT_EQ(handed_over.load(), 1);
    }
    expect_no_application_libraries(finished);
  }
}

// An X server of the test's own: Xvfb picks a free display and names it.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(pipe_fds[1], 3);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-ac", "-screen", "0",
               "1024x768x24", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    char c = 0;
    std::string number;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n')
      number += c;
    ::close(pipe_fds[0]);
    if (!number.empty()) m_name = ":" + number;
  }
  ~PrivateDisplay() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // Empty when the server did not start.
  const std::string& name() const { return m_name; }

 private:
  pid_t m_pid = -1;
  std::string m_name;
};

struct Ended {
  std::optional<int> code;  // none when it did not end within the limit
  std::string errors;
};

// Runs `program` with exactly `env`, in `cwd`, as `uid` when given, in a process group of its
// own, which is ended with it (the web view's helpers included).
Ended run_alone(const std::string& program, const std::vector<std::string>& env,
                const fs::path& cwd, std::optional<uid_t> uid, const fs::path& errors) {
  std::vector<std::string> env_text(env);
  std::vector<char*> envp;
  for (auto& e : env_text)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program_text = program;
  char* argv[] = {program_text.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(err, STDERR_FILENO);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (uid && (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 ||
                ::setresuid(*uid, *uid, *uid) != 0)) {
      ::_exit(125);
    }
    ::execve(program_text.c_str(), argv, envp.data());
    ::_exit(127);
  }
  Ended out;
  int status = 0;
  const bool ended = testing::poll_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                         std::chrono::seconds(60));
  ::kill(-pid, SIGKILL);
  if (!ended) {
    ::waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    out.code = WEXITSTATUS(status);
  }
  out.errors = testing::read_all(errors);
  return out;
}

// Why a process of `uid` cannot be started in `folder`, or nothing when it can: only a process
// that may switch users starts one, and only where that user can enter the folder (the
// temporary folder may lie inside a home that others cannot enter).
std::optional<std::string> cannot_start_as(uid_t uid, const fs::path& folder) {
  constexpr int kNoSwitch = 2;
  constexpr int kNoEntry = 3;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(kNoSwitch);
    }
    ::_exit(::access(folder.c_str(), X_OK) == 0 ? 0 : kNoEntry);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    ADD_FAILURE() << "the check of user " << uid << " did not run";
    return std::nullopt;
  }
  switch (WEXITSTATUS(status)) {
    case 0:
      return std::nullopt;
    case kNoSwitch:
      return "this process (uid " + std::to_string(::geteuid()) + ") may not switch to user " +
             std::to_string(uid) + "; run as root to try it";
    case kNoEntry:
      return "user " + std::to_string(uid) + " cannot enter " + folder.parent_path().string() +
             "; point TMPDIR at a folder every user can enter to try it";
    default:
      ADD_FAILURE() << "the check of user " << uid << " ended with " << WEXITSTATUS(status);
      return std::nullopt;
  }
}

// A copy in `folder` of what a start reads until its setup fails, the program and the
// application library it loads from the bundle, which every user can read and run: the build
// folder may lie where only its owner can enter (a clone in a home folder).
fs::path copy_for_every_user(const fs::path& folder) {
  const fs::path program(VELMO_DESKTOP_PROGRAM);
  const fs::path contents = program.parent_path().parent_path();
  const fs::path copy = folder / contents.parent_path().filename() / "Contents";
  constexpr auto kEveryone = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
  for (const fs::path& dir : {copy.parent_path(), copy, copy / "MacOS", copy / "Frameworks"}) {
    fs::create_directory(dir);
    fs::permissions(dir, kEveryone, fs::perm_options::replace);
  }
  for (const fs::path& part : {fs::path("MacOS") / program.filename(),
                               fs::path("Frameworks") / desktop::kApplicationLibraryFile}) {
    fs::copy_file(contents / part, copy / part);
    fs::permissions(copy / part, kEveryone, fs::perm_options::replace);
  }
  return copy / "MacOS" / program.filename();
}

// A start whose data folder cannot be found or created fails in setup, which the shell reports
// with the reason; the web view, whose storage lies in that folder, writes nothing elsewhere.
TEST_F(StartPathsTest, ADataFolderThatCannotBeFoundOrCreatedFailsSetup) {
  const PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  // A user the password database does not know, without a home: no data folder can be found.
  constexpr uid_t kUnknownUser = 47123;
  const fs::path not_a_folder = m_dir.path() / "home-file";
  testing::write_all(not_a_folder, "a file where the home folder should be");
  struct Case {
    std::string_view name;
    std::optional<std::string> home;
    std::optional<uid_t> uid;
    std::string error;
  };
  const Case cases[] = {
      {"no home", std::nullopt, kUnknownUser, "Failed to setup app: 无法确定系统应用数据目录。"},
      {"a home that is a file", not_a_folder.string(), std::nullopt,
       "Failed to setup app: 文件操作失败：File exists"},
  };
  testing::CasesTried tried;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir cwd;
    // The user of the start reaches its folders.
    fs::permissions(cwd.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    std::string program = VELMO_DESKTOP_PROGRAM;
    if (c.uid) {
      if (auto why = cannot_start_as(*c.uid, cwd.path())) {
        tried.left_out(c.name, *why);
        continue;
      }
      program = copy_for_every_user(cwd.path());
    }
    tried.ran(c.name);
    const fs::path run = cwd.path() / "run";
    fs::create_directory(run);
    fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
    if (c.uid) {
      ASSERT_EQ(::chown(run.c_str(), *c.uid, *c.uid), 0);
    }
    const fs::path work = cwd.path() / "work";
    fs::create_directory(work);
    fs::permissions(work, fs::perms::all, fs::perm_options::replace);
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin", "DISPLAY=" + display.name(),       "GDK_BACKEND=x11",
        "NO_AT_BRIDGE=1",     "XDG_RUNTIME_DIR=" + run.string(), "VELMO_DESKTOP_SKIP_AUTOSTART=1"};
    if (c.home) env.push_back("HOME=" + *c.home);

    const Ended ended = run_alone(program, env, work, c.uid, m_dir.path() / "err");
    EXPECT_EQ(ended.code, 1) << ended.errors;
    EXPECT_NE(("\n" + ended.errors).find("\n" + c.error + "\n"), std::string::npos) << ended.errors;
    EXPECT_TRUE(fs::is_empty(work)) << "the start wrote into its working folder";
  }
  if (tried.none_ran()) GTEST_SKIP() << tried.summary();
}

}  // namespace
}  // namespace velmo

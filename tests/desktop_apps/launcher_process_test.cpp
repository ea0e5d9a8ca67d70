// Launcher mode tried from outside: the application's own executable started the way the agent
// runtime starts it, with a compiled stand-in for the Claude Code engine.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/process.h"
#include "support/test_support.h"

extern char** environ;  // NOLINT: the C library's

namespace velmo {
namespace {

namespace stdfs = std::filesystem;
using fs::UniqueFd;
using testing::ScopedHome;
using Args = std::vector<std::string>;

const stdfs::path kLauncher = VELMO_DESKTOP_EXECUTABLE;
const stdfs::path kEngine = VELMO_FAKE_CLAUDE_ENGINE;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one line, byte by byte, so that nothing after it is taken from the pipe.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

struct Finished {
  int status = 0;
  std::string out;
  std::string err;

  std::optional<int> exit_code() const {
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
  }
};

// How the starting parent leaves the standard output it hands over.
struct OutputPipe {
  // The pipe's capacity in bytes; 0 keeps the system's.
  int capacity = 0;
  // The launcher's end is non-blocking, as a parent may hand it over.
  bool non_blocking = false;
};

// One process started with three pipes for its standard streams.
class Launched {
 public:
  Launched(const stdfs::path& program, const Args& args, const process::Environment& env,
           OutputPipe output = {}) {
    int in[2];
    int out[2];
    int err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    if (output.capacity > 0) ::fcntl(out[1], F_SETPIPE_SZ, output.capacity);
    if (output.non_blocking) ::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK);
    m_in.reset(in[1]);
    m_out.reset(out[0]);
    m_err.reset(err[0]);
    UniqueFd child_in(in[0]);
    UniqueFd child_out(out[1]);
    UniqueFd child_err(err[1]);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, child_in.get(), 0);
    ::posix_spawn_file_actions_adddup2(&actions, child_out.get(), 1);
    ::posix_spawn_file_actions_adddup2(&actions, child_err.get(), 2);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& arg : args)
      argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    auto entries = env.resolve(environ);
    std::vector<char*> envp;
    if (entries.has_value()) {
      for (std::string& entry : *entries)
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    if (::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      m_pid = 0;
    }
    ::posix_spawn_file_actions_destroy(&actions);
  }
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;
  ~Launched() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      static_cast<void>(reap());
    }
  }

  pid_t pid() const { return m_pid; }
  int input() const { return m_in.get(); }
  int output() const { return m_out.get(); }
  void close_input() { m_in.reset(); }

  // Writes `input` (from its own thread, so that a large input cannot block against a full
  // output pipe), ends the input, and waits for the process and its output.
  Finished finish(const std::string& input = {}) {
    std::thread feeder([this, &input] {
      write_all(m_in.get(), input);
      m_in.reset();
    });
    Finished done;
    std::thread errors([this, &done] { done.err = testing::read_to_end(m_err.get()); });
    done.out = testing::read_to_end(m_out.get());
    feeder.join();
    errors.join();
    done.status = reap();
    return done;
  }

 private:
  int reap() {
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = 0;
    return status;
  }

  pid_t m_pid = 0;
  UniqueFd m_in;
  UniqueFd m_out;
  UniqueFd m_err;
};

class LauncherProcessTest : public ::testing::Test {
 protected:
  // The launcher's environment: this test's HOME and nothing of the developer's Claude setup.
  process::Environment environment() const {
    process::Environment env;
    env.set("HOME", m_home.path().string());
    for (const char* name :
         {"VELMO_CLAUDE_BINARY", "CLAUDE_CONFIG_DIR", "CLAUDE_CODE_ENTRYPOINT", "VELMO_FAKE_ENGINE",
          "VELMO_FAKE_ENGINE_REPORT", "VELMO_FAKE_ENGINE_EXIT", "VELMO_FAKE_ENGINE_INIT",
          "VELMO_FAKE_ENGINE_READY", "VELMO_FAKE_ENGINE_SIGINT_EXIT"}) {
      env.unset(name);
    }
    return env;
  }

  process::Environment with_engine(const stdfs::path& engine = kEngine) const {
    process::Environment env = environment();
    env.set("VELMO_CLAUDE_BINARY", engine.string());
    return env;
  }

  static Args launcher_args(Args engine_args) {
    engine_args.insert(engine_args.begin(), "--velmo-claude-launcher");
    return engine_args;
  }

  stdfs::path log_path() const {
    return m_home.path() /
           "Library/Application Support/VelmoDesktop/kestrin/logs/claude-handoff.log";
  }

  std::vector<std::string> log_messages() const {
    std::vector<std::string> out;
    const std::string text = testing::read_all(log_path());
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      const std::size_t second = line.find(' ', line.find(' ') + 1);
      out.push_back(line.substr(second + 1));
      start = end + 1;
    }
    return out;
  }

  // Lines "pid N", "arg X", "env NAME=value" written by the engine in report mode.
  static std::vector<std::string> report_lines(const stdfs::path& report, std::string_view kind) {
    std::vector<std::string> out;
    const std::string text = testing::read_all(report);
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      if (line.starts_with(std::string(kind) + " ")) out.push_back(line.substr(kind.size() + 1));
      start = end + 1;
    }
    return out;
  }

  // The memory map of a launcher running a conversation, as its engine reads it.
  std::string launcher_maps() const {
    const stdfs::path report = m_home.path() / "maps";
    process::Environment env = with_engine();
    env.set("VELMO_FAKE_ENGINE", "maps").set("VELMO_FAKE_ENGINE_REPORT", report.string());
    Launched launcher(kLauncher, launcher_args({"--input-format", "stream-json"}), env);
    const Finished done = launcher.finish();
    EXPECT_EQ(done.exit_code(), 0) << done.err;
    return testing::read_all(report);
  }

  ScopedHome m_home;
};

TEST_F(LauncherProcessTest, WithoutAnEngineExits127) {
  for (const char* fixed : {"/opt/homebrew/bin/claude", "/usr/local/bin/claude"}) {
    if (stdfs::exists(fixed)) GTEST_SKIP() << fixed << " exists on this machine";
  }
  Launched launcher(kLauncher, launcher_args({"-p", "hello"}), environment());
  ASSERT_GT(launcher.pid(), 0);
  const Finished done = launcher.finish();
  EXPECT_EQ(done.exit_code(), 127);
  EXPECT_EQ(done.err, "Claude Code is not installed. Install Claude Desktop or Claude Code.\n");
  EXPECT_EQ(done.out, "");
}

TEST_F(LauncherProcessTest, EngineThatCannotRunExits126) {
  const stdfs::path engine = m_home.path() / "not executable";
  testing::write_all(engine, "#!/bin/sh\n");
  stdfs::permissions(engine, stdfs::perms::owner_read | stdfs::perms::owner_write);
  for (const Args& args : {Args{"-p", "hello"}, Args{"--input-format", "stream-json"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Launched launcher(kLauncher, launcher_args(args), with_engine(engine));
    const Finished done = launcher.finish();
    EXPECT_EQ(done.exit_code(), 126);
    EXPECT_EQ(done.err, "Claude Code: " + engine.string() + ": Permission denied\n");
    EXPECT_EQ(done.out, "");
  }
}

TEST_F(LauncherProcessTest, PassthroughReplacesTheLauncherWithTheEngine) {
  struct Case {
    Args args;
    Args engine_args;
  };
  const Case cases[] = {
      {{"-p", "hello"}, {"--no-session-persistence", "-p", "hello"}},
      {{"--input-format", "text", "--print=yes"},
       {"--no-session-persistence", "--input-format", "text", "--print=yes"}},
      {{"-p", "-c"}, {"-p", "-c"}},
      {{"-p", "--session-id", "abc"}, {"-p", "--session-id", "abc"}},
      {{"-p", "--no-session-persistence"}, {"-p", "--no-session-persistence"}},
      {{"-pc", "x"}, {"-pc", "x"}},
      {{"--resume", "abc"}, {"--resume", "abc"}},
      {{}, {}},
  };
  const stdfs::path report = m_home.path() / "report";
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    process::Environment env = with_engine();
    env.set("VELMO_FAKE_ENGINE", "report").set("VELMO_FAKE_ENGINE_REPORT", report.string());
    env.set("VELMO_MARKER", "kept");
    Launched launcher(kLauncher, launcher_args(c.args), env);
    const pid_t pid = launcher.pid();
    const Finished done = launcher.finish();
    EXPECT_EQ(done.exit_code(), 0) << done.err;
    // The same process: replaced in place, not started as a child.
    EXPECT_EQ(report_lines(report, "pid"), Args{std::to_string(pid)});
    EXPECT_EQ(report_lines(report, "arg"), c.engine_args);
    const Args env_lines = report_lines(report, "env");
    EXPECT_NE(std::find(env_lines.begin(), env_lines.end(), "VELMO_MARKER=kept"), env_lines.end());
    EXPECT_EQ(done.out, "");
  }
  // Passthrough writes no log.
  EXPECT_FALSE(stdfs::exists(log_path()));
}

TEST_F(LauncherProcessTest, ConversationForwardsLinesByteForByte) {
  std::string input = R"({"type":"user","message":{"content":"hello"}})"
                      "\n";
  input +=
      R"({"type":"user","message":{"content":")" + std::string(4 * 1024 * 1024, 'x') + "\"}}\n";
  input += "not json \xff\xfe\r\n\n";
  input += R"({"type":"control_request"})";  // no final line feed
  process::Environment env = with_engine();
  env.set("VELMO_FAKE_ENGINE_EXIT", "7");
  Launched launcher(
      kLauncher, launcher_args({"--input-format", "stream-json", "--output-format", "stream-json"}),
      env);
  const Finished done = launcher.finish(input);

  // The engine's code is the launcher's.
  EXPECT_EQ(done.exit_code(), 7) << done.err;
  EXPECT_EQ(done.out.size(), input.size());
  EXPECT_TRUE(done.out == input);
  EXPECT_EQ(done.err, "");
  const auto messages = log_messages();
  ASSERT_EQ(messages.size(), 2u);
  const std::string started = "conversation new started, engine ";
  ASSERT_TRUE(messages[0].starts_with(started)) << messages[0];
  const std::string engine_pid = messages[0].substr(started.size());
  EXPECT_NE(engine_pid, std::to_string(launcher.pid()));
  EXPECT_EQ(messages[1], "conversation new ended, engine " + engine_pid + " code Some(7)");
}

TEST_F(LauncherProcessTest, ConversationOutputToANonBlockingPipeLosesNothing) {
  // A parent may hand over a non-blocking pipe; a full pipe is then a wait, not the end of the
  // conversation.
  const std::string input =
      R"({"type":"user","message":{"content":")" + std::string(1024 * 1024, 'x') + "\"}}\n";
  process::Environment env = with_engine();
  env.set("VELMO_FAKE_ENGINE_EXIT", "7");
  Launched launcher(kLauncher, launcher_args({"--input-format", "stream-json"}), env,
                    OutputPipe{.capacity = 4096, .non_blocking = true});
  const Finished done = launcher.finish(input);
  EXPECT_EQ(done.exit_code(), 7) << done.err;
  EXPECT_EQ(done.out.size(), input.size());
  EXPECT_TRUE(done.out == input);
}

TEST_F(LauncherProcessTest, EngineCodeKeptWhenStartedWithChildSignalsIgnored) {
  // An ignored SIGCHLD is inherited across exec; children would then be reaped by the system
  // before the launcher could read their code.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  process::Environment env = with_engine();
  env.set("VELMO_FAKE_ENGINE_EXIT", "3");
  Launched launcher(kLauncher, launcher_args({"--input-format", "stream-json"}), env);
  ::sigaction(SIGCHLD, &old, nullptr);
  const Finished done = launcher.finish("{\"type\":\"user\"}\n");
  EXPECT_EQ(done.exit_code(), 3) << done.err;
  EXPECT_EQ(done.out, "{\"type\":\"user\"}\n");
  const auto messages = log_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[1].ends_with(" code Some(3)")) << messages[1];
}

TEST_F(LauncherProcessTest, SignalsReachTheEngine) {
  struct Case {
    int signal;
    std::optional<int> exit_code;
    std::string code_text;
  };
  // The engine ends itself on SIGINT with 42; SIGTERM kills it, which the launcher reports as 1.
  const Case cases[] = {{SIGINT, 42, "Some(42)"}, {SIGTERM, 1, "None"}, {SIGHUP, 1, "None"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    stdfs::remove(log_path());
    process::Environment env = with_engine();
    env.set("VELMO_FAKE_ENGINE_READY", "1").set("VELMO_FAKE_ENGINE_SIGINT_EXIT", "42");
    Launched launcher(kLauncher, launcher_args({"--input-format=stream-json", "-p"}), env);
    ASSERT_EQ(read_line(launcher.output()), "{\"type\":\"ready\"}\n");
    // Only the launcher is signalled; the engine is not in the test's reach. The launcher's
    // input stays open until the engine has gone (its output ends): an input closed at once
    // could end the engine before the forwarded signal does.
    ASSERT_EQ(::kill(launcher.pid(), c.signal), 0);
    EXPECT_EQ(testing::read_to_end(launcher.output()), "");
    const Finished done = launcher.finish();
    EXPECT_EQ(done.exit_code(), c.exit_code) << done.err;
    const auto messages = log_messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[1].ends_with(" code " + c.code_text)) << messages[1];
  }
}

TEST_F(LauncherProcessTest, ClaudeDesktopsEngineOnTheSessionIsStoppedBeforeTheRun) {
  // A copy, not a link: Claude Desktop's engines are known by the executable the system reports.
  const stdfs::path desktop_engine =
      m_home.path() /
      "Library/Application Support/Claude/claude-code/2.1.0/claude.app/Contents/"
      "MacOS/claude";
  stdfs::create_directories(desktop_engine.parent_path());
  stdfs::copy_file(kEngine, desktop_engine);
  process::Environment desktop_env = environment();
  desktop_env.set("VELMO_FAKE_ENGINE", "desktop").set("CLAUDE_CODE_ENTRYPOINT", "claude-desktop");
  Launched desktop(desktop_engine, {"--resume", "s-1", "--output-format", "stream-json"},
                   desktop_env);
  ASSERT_EQ(read_line(desktop.output()), "ready\n");
  // Claude Desktop's engine on another session is left alone.
  Launched other(desktop_engine, {"--resume", "s-2"}, desktop_env);
  ASSERT_EQ(read_line(other.output()), "ready\n");

  Launched launcher(kLauncher, launcher_args({"--input-format", "stream-json", "--resume", "s-1"}),
                    with_engine());
  const Finished done = launcher.finish("{\"type\":\"user\"}\n");
  EXPECT_EQ(done.exit_code(), 0) << done.err;
  EXPECT_EQ(done.out, "{\"type\":\"user\"}\n");

  const pid_t desktop_pid = desktop.pid();
  const Finished stopped = desktop.finish();
  EXPECT_TRUE(WIFSIGNALED(stopped.status) && WTERMSIG(stopped.status) == SIGTERM);
  EXPECT_EQ(::kill(other.pid(), 0), 0);

  const auto messages = log_messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0],
            "session s-1: stopping Claude Desktop engine " + std::to_string(desktop_pid));
  EXPECT_TRUE(messages[1].starts_with("conversation s-1 started, engine ")) << messages[1];
  EXPECT_TRUE(messages[2].starts_with("conversation s-1 ended, engine ")) << messages[2];
  EXPECT_TRUE(messages[2].ends_with(" code Some(0)")) << messages[2];
}

TEST_F(LauncherProcessTest, ClaudeDesktopConversationUsesItsGateway) {
  const stdfs::path data = m_home.path() / "Library/Application Support/Claude-3p";
  testing::write_all(data / "claude-code-sessions/a/b/local_1.json",
                     R"({"cliSessionId":"s-1","model":"claude-opus-4"})");
  testing::write_all(data / "configLibrary/_meta.json", R"({"appliedId":"p-1"})");
  testing::write_all(data / "configLibrary/p-1.json", R"({
    "inferenceProvider": "gateway",
    "inferenceGatewayBaseUrl": "https://gw.example/v1",
    "inferenceGatewayApiKey": "gw-key",
    "inferenceGatewayAuthScheme": "x-api-key",
    "inferenceModels": [{"name": "claude-opus-4"}]
  })");
  const stdfs::path report = m_home.path() / "report";
  process::Environment env = with_engine();
  env.set("VELMO_FAKE_ENGINE", "report").set("VELMO_FAKE_ENGINE_REPORT", report.string());
  env.set("ANTHROPIC_AUTH_TOKEN", "phone-token").set("ANTHROPIC_MODEL", "m");
  Launched launcher(
      kLauncher,
      launcher_args({"--input-format", "stream-json", "--resume", "s-1", "--model", "gpt-5"}), env);
  const Finished done = launcher.finish();
  EXPECT_EQ(done.exit_code(), 0) << done.err;

  EXPECT_EQ(report_lines(report, "arg"),
            (Args{"--input-format", "stream-json", "--resume", "s-1", "--model", "claude-opus-4",
                  "--managed-settings", R"({"availableModels":["claude-opus-4"]})"}));
  const Args env_lines = report_lines(report, "env");
  auto has = [&](const std::string& entry) {
    return std::find(env_lines.begin(), env_lines.end(), entry) != env_lines.end();
  };
  EXPECT_TRUE(has("ANTHROPIC_BASE_URL=https://gw.example/v1"));
  EXPECT_TRUE(has("ANTHROPIC_API_KEY=gw-key"));
  EXPECT_TRUE(has("CLAUDE_CODE_HOST_AUTH_ENV_VAR=ANTHROPIC_API_KEY"));
  for (const std::string& entry : env_lines) {
    EXPECT_FALSE(entry.starts_with("ANTHROPIC_AUTH_TOKEN=")) << entry;
    EXPECT_FALSE(entry.starts_with("ANTHROPIC_MODEL=")) << entry;
  }
  const auto messages = log_messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0],
            "session s-1: Claude Desktop conversation, using its API settings (1 models)");
}

// Launcher mode must not load the window toolkit: the engine reads the memory map of the
// launcher that runs it.
TEST_F(LauncherProcessTest, LauncherModeMapsNoWindowToolkitLibrary) {
  const std::string maps = launcher_maps();
  ASSERT_NE(maps.find(kLauncher.filename().string()), std::string::npos)
      << "not the launcher's map";
  for (const char* library : {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libGL",
                              "libEGL", "libepoxy", "libayatana", "libX11", "libwayland"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped";
  }
}

// Launcher mode sits in front of every engine start, so the program loads no library of its
// own but the C library's: the C++ runtime is linked in, and no IDNA or other library of the
// desktop application comes along with what launcher mode uses.
TEST_F(LauncherProcessTest, LauncherModeLoadsOnlyTheCLibraries) {
  const std::string maps = launcher_maps();
  ASSERT_NE(maps.find(kLauncher.filename().string()), std::string::npos)
      << "not the launcher's map";
  std::set<std::string> libraries;
  std::size_t start = 0;
  while (start < maps.size()) {
    const std::size_t end = maps.find('\n', start);
    const std::string line = maps.substr(start, end - start);
    start = end == std::string::npos ? maps.size() : end + 1;
    const std::size_t slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string file = line.substr(slash + 1);
    if (file.find(".so") != std::string::npos) libraries.insert(file);
  }
  // A sanitizer build loads the sanitizers' runtimes, and the C++ runtime with them.
  for (const std::string& library : libraries) {
    if (library.starts_with("libasan") || library.starts_with("libubsan")) {
      GTEST_SKIP() << "a sanitizer build loads " << library;
    }
  }
  for (const std::string& library : libraries) {
    const bool c_library = library.starts_with("ld-linux") || library.starts_with("libc.so") ||
                           library.starts_with("libm.so");
    EXPECT_TRUE(c_library) << library << " is loaded";
  }
}

}  // namespace
}  // namespace velmo

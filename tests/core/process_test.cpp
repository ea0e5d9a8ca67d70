/*
 * Tests the process module. `run` captures both output streams while feeding input, builds the
 * child's environment, and applies a time limit on an injectable clock by killing the child's
 * process group. `spawn` hands back the caller's ends of the pipes and leaves waiting and reaping
 * to `wait_for_end` and `reap`. `spawn_detached` and `run_detached` start children in their own
 * sessions. Tests on a ManualClock first wait until `run` has registered its timer and only then
 * advance time, so the limit is reached at a known moment. OrphanReaper lets the test wait for
 * grandchildren, and Rendezvous blocks until a child reports in.
 */
#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "support/test_support.h"

namespace velmo::process {
namespace {

using namespace std::chrono_literals;
using velmo::testing::read_all;
using velmo::testing::read_to_end;
using velmo::testing::ScopedEnv;
using velmo::testing::TempDir;

// Extra arguments follow the script, and the first becomes the script's $0, which is how tests
// pass it a FIFO path.
Command shell(std::string script, std::vector<std::string> args = {}) {
  Command command;
  command.argv = {"/bin/sh", "-c", std::move(script)};
  for (auto& arg : args)
    command.argv.push_back(std::move(arg));
  return command;
}

// kill with signal 0 only checks that the id exists. ESRCH means no such process, while a zombie
// still exists, so an unreaped child does not count as gone.
bool pid_gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Makes this test process the parent of orphaned grandchildren, so the test can wait for them
// and see how they ended instead of guessing when they are gone.
class OrphanReaper {
 public:
  // As child subreaper, orphaned descendants are reparented to this process instead of init, so
  // `wait_for` can collect them. The destructor turns this off again.
  OrphanReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~OrphanReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;

  // Retries only on EINTR. On any other failure the status stays 0, which reads as a normal exit
  // with code 0.
  static int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }
  static void kill_and_wait(pid_t pid) {
    ::kill(pid, SIGKILL);
    wait_for(pid);
  }
};

// A FIFO the child writes a line into; reading it blocks until the child has written and
// closed it, which is how a test knows the child got that far.
class Rendezvous {
 public:
  // The FIFO lives in a private temporary folder. Opening it to read blocks until a writer opens
  // it, and `read_all` returns once that writer closes.
  Rendezvous() : m_path(m_dir.path() / "fifo") { ::mkfifo(m_path.c_str(), 0600); }
  std::string path() const { return m_path.string(); }
  // `stol` stops at the newline that echo adds after the pid.
  pid_t read_pid() const { return static_cast<pid_t>(std::stol(read_all(m_path))); }
  std::string read_text() const { return read_all(m_path); }

 private:
  TempDir m_dir;
  std::filesystem::path m_path;
};

TEST(ProcessRunTest, CapturesStandardOutputAndErrorSeparately) {
  auto done = run(shell("printf 'to out'; printf 'to err' >&2"));
  ASSERT_OK(done);
  EXPECT_EQ(done->stdout_bytes, "to out");
  EXPECT_EQ(done->stderr_bytes, "to err");
  EXPECT_EQ(done->exit_code, 0);
  EXPECT_TRUE(done->success());
  // The child has already been reaped when `run` returns.
  EXPECT_TRUE(pid_gone(done->pid));
}

// Stdout should total 1000000 + 300000 = 1300000 bytes, with 700000 in between on stderr.
TEST(ProcessRunTest, ReadsBothStreamsWhileTheyFill) {
  // More than a pipe holds on each stream: reading one to its end first would deadlock.
  auto done =
      run(shell("head -c 1000000 /dev/zero; head -c 700000 /dev/zero >&2; "
                "head -c 300000 /dev/zero"));
  ASSERT_OK(done);
  EXPECT_EQ(done->stdout_bytes.size(), 1300000u);
  EXPECT_EQ(done->stderr_bytes.size(), 700000u);
}

TEST(ProcessRunTest, DiscardedAndInheritedStreamsAreNotCaptured) {
  // The script prints where its stderr points, showing that Discard connects it to /dev/null and
  // that "err" went there.
  Command command = shell("echo out; echo err >&2; readlink /proc/$$/fd/2");
  command.stderr_mode = Stream::Discard;
  auto done = run(command);
  ASSERT_OK(done);
  EXPECT_EQ(done->stdout_bytes, "out\n/dev/null\n");
  EXPECT_EQ(done->stderr_bytes, "");

  std::error_code ec;
  // Where this process's stdout points; with Inherit, the child reports the same target through
  // the captured stderr.
  const auto own = std::filesystem::read_symlink("/proc/self/fd/1", ec);
  ASSERT_FALSE(ec);
  command = shell("link=$(readlink /proc/$$/fd/1); echo \"$link\" >&2");
  command.stdout_mode = Stream::Inherit;
  done = run(command);
  ASSERT_OK(done);
  EXPECT_EQ(done->stdout_bytes, "");
  EXPECT_EQ(done->stderr_bytes, own.string() + "\n");
}

TEST(ProcessRunTest, GivesTheChosenStandardInput) {
  std::error_code ec;
  // If this process has no readable stdin link, an inherited stdin reads as closed too.
  const auto own = std::filesystem::read_symlink("/proc/self/fd/0", ec);
  struct Case {
    std::string_view name;
    Stdin mode;
    std::string expected;
  };
  const Case cases[] = {
      {"null device", Stdin::Null, "/dev/null\n"},
      {"closed", Stdin::Closed, "closed\n"},
      {"inherited", Stdin::Inherit, ec ? "closed\n" : own.string() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `readlink` fails on a closed descriptor, so the shell falls back to printing "closed".
    Command command = shell("readlink /proc/$$/fd/0 || echo closed");
    command.stdin_mode = c.mode;
    command.stderr_mode = Stream::Discard;
    auto done = run(command);
    ASSERT_OK(done);
    EXPECT_EQ(done->stdout_bytes, c.expected);
  }
}

TEST(ProcessRunTest, FeedsInputWhileReadingOutput) {
  struct Case {
    std::string_view name;
    std::string input;
  };
  const Case cases[] = {
      {"empty input reads as end of input", ""},
      {"small", "line one\nline two"},
      // Larger than both pipes together: feeding it all before reading would deadlock.
      {"large", std::string(3 * 1024 * 1024, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command command;
    command.argv = {"/bin/cat"};
    command.stdin_mode = Stdin::Bytes;
    command.stdin_bytes = c.input;
    auto done = run(command);
    ASSERT_OK(done);
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes; only the returned size
    // is shown.
    EXPECT_TRUE(done->stdout_bytes == c.input) << done->stdout_bytes.size() << " bytes back";
    EXPECT_TRUE(done->success());
  }
}

// `head` exits after 5 bytes, so writing the rest of the 4 MiB input hits a pipe with no reader.
// `run` must still succeed and report what the child wrote.
TEST(ProcessRunTest, ChildThatStopsReadingItsInputCostsOnlyItsInput) {
  Command command = shell("head -c 5");
  command.stdin_mode = Stdin::Bytes;
  command.stdin_bytes = std::string(4 * 1024 * 1024, 'y');
  auto done = run(command);
  ASSERT_OK(done);
  EXPECT_EQ(done->stdout_bytes, "yyyyy");
  EXPECT_EQ(done->exit_code, 0);
  // The broken pipe did not end this process, and left no signal waiting for it either.
  sigset_t pending;
  // No SIGPIPE may be left pending for this process after the write failed.
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// Environment() starts from the parent's variables and applies changes in order; `exact()` starts
// empty.
TEST(ProcessRunTest, BuildsTheChildEnvironment) {
  ScopedEnv parent_value("VELMO_PROCESS_TEST", "parent");
  struct Case {
    std::string_view name;
    Environment env;
    std::string expected;  // the child's VELMO_PROCESS_TEST lines
  };
  const Case cases[] = {
      {"inherited", Environment::inherit(), "VELMO_PROCESS_TEST=parent\n"},
      {"overridden", Environment().set("VELMO_PROCESS_TEST", "child"),
       "VELMO_PROCESS_TEST=child\n"},
      {"removed", Environment().unset("VELMO_PROCESS_TEST"), ""},
      {"removed then set", Environment().unset("VELMO_PROCESS_TEST").set("VELMO_PROCESS_TEST", "x"),
       "VELMO_PROCESS_TEST=x\n"},
      {"exact", Environment::exact().set("ONLY", "1"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command command;
    command.argv = {"/usr/bin/env"};
    command.env = c.env;
    auto done = run(command);
    ASSERT_OK(done);
    std::istringstream lines(done->stdout_bytes);
    std::string found;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("VELMO_PROCESS_TEST=")) found += line + "\n";
    }
    EXPECT_EQ(found, c.expected);
  }

  Command exact;
  exact.argv = {"/usr/bin/env"};
  // The output lists the variables in the order they were set; a '=' is allowed in a value, unlike
  // in a name.
  exact.env = Environment::exact().set("ONLY", "1").set("SECOND", "a=b");
  auto done = run(exact);
  ASSERT_OK(done);
  EXPECT_EQ(done->stdout_bytes, "ONLY=1\nSECOND=a=b\n");
}

TEST(ProcessRunTest, AWithheldVariableReachesOnlyAChildGivenItExplicitly) {
  // A name of this test's own: the list of withheld variables lasts as long as the process.
  ScopedEnv own("VELMO_PROCESS_TEST_WITHHELD", "toolkit");
  ScopedEnv other("VELMO_PROCESS_TEST_KEPT", "user");
  // The name joins a list shared by the whole process. An inherited environment drops it, while an
  // explicit `set` still passes it through.
  withhold_from_children("VELMO_PROCESS_TEST_WITHHELD");
  const auto child_lines = [](Environment env) {
    Command command;
    command.argv = {"/usr/bin/env"};
    command.env = std::move(env);
    auto done = run(command);
    EXPECT_TRUE(done.has_value());
    // If the run failed, an empty text is parsed so the lambda still returns.
    std::istringstream lines(done.has_value() ? done->stdout_bytes : "");
    std::string found;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("VELMO_PROCESS_TEST_")) found += line + "\n";
    }
    return found;
  };
  EXPECT_EQ(child_lines(Environment::inherit()), "VELMO_PROCESS_TEST_KEPT=user\n");
  EXPECT_EQ(child_lines(Environment().set("VELMO_PROCESS_TEST_WITHHELD", "given")),
            "VELMO_PROCESS_TEST_KEPT=user\nVELMO_PROCESS_TEST_WITHHELD=given\n");
}

TEST(ProcessRunTest, RefusesWhatCannotReachTheChildIntact) {
  struct Case {
    std::string_view name;
    Command command;
  };
  // Arguments and variables reach the child as C strings, so a NUL would cut them short, and a '='
  // in a name would split the variable at the wrong place. All of these, and a command with no
  // argv, must fail with EINVAL.
  Command nul_argument = shell("true");
  nul_argument.argv.push_back(std::string("a\0b", 3));
  Command bad_name;
  bad_name.argv = {"/bin/true"};
  bad_name.env = Environment().set("A=B", "1");
  Command nul_value;
  nul_value.argv = {"/bin/true"};
  nul_value.env = Environment().set("A", std::string("1\0"
                                                     "2",
                                                     3));
  const Case cases[] = {
      {"no program", Command{}},
      {"NUL in an argument", nul_argument},
      {"= in a variable name", bad_name},
      {"NUL in a value", nul_value},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = run(c.command);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), AppError::io_errno(EINVAL));
  }
}

TEST(ProcessRunTest, RunsInTheGivenWorkingFolder) {
  TempDir dir;
  Command command;
  command.argv = {"/bin/pwd"};
  command.cwd = dir.path();
  auto done = run(command);
  ASSERT_OK(done);
  EXPECT_EQ(done->stdout_bytes, dir.path().string() + "\n");

  // A missing working folder comes back as ENOENT from `run` rather than as a failed child.
  command.cwd = dir.path() / "missing";
  auto missing = run(command);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), AppError::io_errno(ENOENT));
}

TEST(ProcessRunTest, ProgramOtherThanTheFirstArgument) {
  Command command;
  // `program` is what gets executed, while argv[0] is only the name the child sees as $0.
  command.program = "/bin/sh";
  command.argv = {"named-otherwise", "-c", "echo \"$0\""};
  auto done = run(command);
  ASSERT_OK(done);
  EXPECT_EQ(done->stdout_bytes, "named-otherwise\n");
}

TEST(ProcessRunTest, MissingProgramIsAnIoError) {
  TempDir dir;
  Command command;
  command.argv = {(dir.path() / "no-such-tool").string(), "--version"};
  auto done = run(command);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind(), AppError::Kind::Io);
  // The message ends with the system's text for ENOENT.
  EXPECT_EQ(done.error().display(), "文件操作失败：No such file or directory");
}

TEST(ProcessRunTest, ReportsExitCodeOrSignal) {
  struct Case {
    std::string_view name;
    std::string script;
    std::optional<int> exit_code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"success", "exit 0", 0, std::nullopt},
      {"failure status", "exit 3", 3, std::nullopt},
      {"terminated", "kill -TERM $$", std::nullopt, SIGTERM},
      {"killed", "kill -KILL $$", std::nullopt, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = run(shell(c.script));
    ASSERT_OK(done);
    EXPECT_EQ(done->exit_code, c.exit_code);
    EXPECT_EQ(done->signal, c.signal);
    EXPECT_FALSE(done->timed_out);
    // `success()` holds only for exit code 0, never for a signal.
    EXPECT_EQ(done->success(), c.exit_code == 0);
  }
}

// An ignored disposition survives exec, so `run` must reset it. Otherwise the child's kill -TERM
// would be ignored and it would exit 0.
TEST(ProcessRunTest, SignalsIgnoredHereAreDefaultInTheChild) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ::sigaction(SIGTERM, &ignore, &old);
  auto done = run(shell("kill -TERM $$; exit 0"));
  ::sigaction(SIGTERM, &old, nullptr);
  ASSERT_OK(done);
  EXPECT_EQ(done->signal, SIGTERM);
}

TEST(ProcessRunTest, TimeLimitKillsTheChildAndItsGroup) {
  OrphanReaper reaper;
  Rendezvous started;
  tasks::ManualClock clock;
  // The child writes some output, starts a grandchild that keeps the output pipe open, tells
  // the test, and waits.
  auto running = std::async(std::launch::async, [&] {
    return run(shell("echo started; sleep 1000 & echo $! >\"$0\"; wait", {started.path()}), 20s,
               clock);
  });
  // Blocks until the grandchild exists.
  const pid_t grandchild = started.read_pid();
  // Makes sure `run` has registered its timer, so the advances below count toward the 20 s limit.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  // At 19 s the timer must still be waiting; the last second reaches the limit.
  clock.advance(19s);
  EXPECT_EQ(clock.waiting(), 1u) << "killed before its limit";
  clock.advance(1s);

  auto done = running.get();
  ASSERT_OK(done);
  EXPECT_TRUE(done->timed_out);
  EXPECT_FALSE(done->success());
  EXPECT_EQ(done->signal, SIGKILL);
  EXPECT_EQ(done->stdout_bytes, "started\n") << "output before the kill is kept";
  EXPECT_TRUE(pid_gone(done->pid)) << "the child was not reaped";
  // As subreaper the test can wait for the grandchild; death by SIGKILL shows the whole group was
  // killed, not just the shell.
  const int status = OrphanReaper::wait_for(grandchild);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(ProcessRunTest, TimeLimitOnTheRealClock) {
  Command command;
  command.argv = {"/bin/sleep", "1000"};
  // Without a clock argument the real clock is used; the 20 ms limit ends the 1000-second sleep.
  auto done = run(command, 20ms);
  ASSERT_OK(done);
  EXPECT_TRUE(done->timed_out);
  EXPECT_EQ(done->signal, SIGKILL);
  EXPECT_TRUE(pid_gone(done->pid));
}

TEST(ProcessRunTest, ChildWithinItsLimitIsNotTimedOut) {
  tasks::ManualClock clock;
  auto done = run(shell("echo quick"), 10s, clock);
  ASSERT_OK(done);
  EXPECT_FALSE(done->timed_out);
  EXPECT_EQ(done->stdout_bytes, "quick\n");
  // No waiter left means the timer was removed when the child ended early.
  EXPECT_EQ(clock.waiting(), 0u) << "the time limit outlived the run";
}

TEST(ProcessRunTest, GrandchildKeepingThePipeDoesNotHoldTheRun) {
  OrphanReaper reaper;
  // No time limit: the run ends when the child ends, though the grandchild keeps the pipes.
  auto done = run(shell("sleep 1000 & echo $!"));
  ASSERT_OK(done);
  EXPECT_EQ(done->exit_code, 0);
  const pid_t grandchild = std::stoi(done->stdout_bytes);
  EXPECT_FALSE(pid_gone(grandchild)) << "the grandchild is the child's business";
  // Killed and reaped here so no process outlives the test.
  OrphanReaper::kill_and_wait(grandchild);
}

TEST(ProcessRunTest, GrandchildOutsideTheGroupDoesNotHoldATimedOutRun) {
  OrphanReaper reaper;
  Rendezvous started;
  tasks::ManualClock clock;
  auto running = std::async(std::launch::async, [&] {
    // `setsid` puts the grandchild in a new session, outside the group the kill reaches, while
    // `exec` makes the shell itself the sleeping child. The run must return although the escaped
    // process still holds the pipes.
    return run(shell("setsid sleep 1000 & echo $! >\"$0\"; exec sleep 1000", {started.path()}), 5s,
               clock);
  });
  const pid_t escaped = started.read_pid();
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(5s);
  auto done = running.get();
  ASSERT_OK(done);
  EXPECT_TRUE(done->timed_out);
  EXPECT_TRUE(pid_gone(done->pid));
  OrphanReaper::kill_and_wait(escaped);
}

TEST(ProcessRunTest, NoDescriptorOfOursReachesTheChild) {
  // Opened without close-on-exec, as a careless library might.
  fs::UniqueFd stray(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(stray);
  const std::string fd = std::to_string(stray.get());
  Command command =
      shell("if [ -e /proc/$$/fd/" + fd + " ]; then echo leaked; else echo clean; fi");
  // Byte input adds an input pipe, so the check also covers descriptors `run` opens itself.
  command.stdin_mode = Stdin::Bytes;
  command.stdin_bytes = "x";
  auto done = run(command);
  ASSERT_OK(done);
  EXPECT_EQ(done->stdout_bytes, "clean\n");
}

TEST(ProcessRunTest, RunsFromManyThreadsAtOnce) {
  tasks::ManualClock clock;
  std::vector<std::future<Result<Completion>>> runs;
  for (int i = 0; i < 12; ++i) {
    // Each of the 12 threads feeds its own 100000 letters ('a' + i % 26) and expects them back
    // followed by " i". Any mixing of pipes between runs shows in the output. The shared clock is
    // never advanced, so the 1 h limit never fires.
    runs.push_back(std::async(std::launch::async, [i, &clock] {
      Command command = shell("cat; echo \" $0\"", {std::to_string(i)});
      command.stdin_mode = Stdin::Bytes;
      command.stdin_bytes = std::string(100000, 'a' + i % 26);
      return run(command, 1h, clock);
    }));
  }
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    auto done = runs[static_cast<std::size_t>(i)].get();
    ASSERT_OK(done);
    EXPECT_EQ(done->stdout_bytes,
              std::string(100000, 'a' + i % 26) + " " + std::to_string(i) + "\n");
  }
}

TEST(ProcessSpawnTest, HandsBackItsEndsOfThePipes) {
  Command command = shell("read line; echo \"got $line\"; echo oops >&2; exit 3");
  command.stdin_mode = Stdin::Pipe;
  command.stdout_mode = Stream::Pipe;
  command.stderr_mode = Stream::Pipe;
  auto child = spawn(command);
  ASSERT_OK(child);
  ASSERT_EQ(::write(child->input.get(), "x\n", 2), 2);
  // Closing our end gives the child end of input after "x\n".
  child->input.reset();
  // The outputs are small enough to read one after the other without filling a pipe.
  EXPECT_EQ(read_to_end(child->output.get()), "got x\n");
  EXPECT_EQ(read_to_end(child->error.get()), "oops\n");
  // `wait_for_end` only waits, and the child stays a zombie until `reap` returns its raw wait
  // status.
  EXPECT_TRUE(wait_for_end(child->pid));
  // Not reaped by the wait: the id is still the child's.
  EXPECT_EQ(::kill(child->pid, 0), 0);
  auto status = reap(child->pid);
  ASSERT_OK(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3);
}

TEST(ProcessSpawnTest, GivenDescriptorsBecomeTheChildsStreams) {
  // Our standard output made a pipe, and given as the child's standard error while its
  // standard output is a pipe of its own: the child's descriptor 1 is that other pipe by the
  // time its standard error is set up, so the given one must be read before it.
  fs::UniqueFd saved(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(saved);
  int ours[2];
  ASSERT_EQ(::pipe2(ours, O_CLOEXEC), 0);
  fs::UniqueFd ours_read(ours[0]);
  // Our descriptor 1 now writes into the pipe.
  ASSERT_EQ(::dup2(ours[1], STDOUT_FILENO), STDOUT_FILENO);
  ::close(ours[1]);
  Command command = shell("echo out; echo err >&2");
  command.stdout_mode = Stream::Pipe;
  command.stderr_mode = Stream::Fd;
  command.stderr_fd = STDOUT_FILENO;
  auto child = spawn(command);
  ::dup2(saved.get(), STDOUT_FILENO);
  ASSERT_OK(child);
  EXPECT_EQ(read_to_end(child->output.get()), "out\n");
  EXPECT_EQ(read_to_end(ours_read.get()), "err\n");
  ASSERT_OK(reap(child->pid));
}

TEST(ProcessDetachedTest, GivenDescriptorReceivesTheOutput) {
  TempDir dir;
  const auto log = dir.path() / "log";
  // One descriptor in append mode serves both streams, so the lines land in the order they were
  // written.
  fs::UniqueFd file(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  Rendezvous done;
  Command command = shell("echo to-log; echo to-log-too >&2; echo x >\"$0\"", {done.path()});
  command.stdout_mode = Stream::Fd;
  command.stdout_fd = file.get();
  command.stderr_mode = Stream::Fd;
  command.stderr_fd = file.get();
  ASSERT_OK(spawn_detached(command));
  // The FIFO write comes after both log lines, so the log is complete once this returns.
  done.read_text();
  EXPECT_EQ(read_all(log), "to-log\nto-log-too\n");
}

TEST(ProcessDetachedTest, StartsInANewSessionWithNullStreams) {
  Rendezvous report;
  // Field 6 of /proc/<pid>/stat is the session id. The shell reports its pid, its session and the
  // targets of descriptors 0 and 1.
  Command command = shell(
      "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat) $(readlink /proc/$$/fd/0) "
      "$(readlink /proc/$$/fd/1)\" >\"$0\"",
      {report.path()});
  auto pid = spawn_detached(command);
  ASSERT_OK(pid);
  std::istringstream fields(report.read_text());
  pid_t reported = 0;
  pid_t session = 0;
  std::string in;
  std::string out;
  fields >> reported >> session >> in >> out;
  // The returned pid is the shell's own, and it leads its own session.
  EXPECT_EQ(reported, *pid);
  EXPECT_EQ(session, *pid) << "not a session leader";
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(out, "/dev/null");
}

TEST(ProcessRunDetachedTest, GivesTheEndOfAChildThatEndsWithinTheLimit) {
  struct Case {
    std::string_view name;
    std::string script;
    std::optional<int> exit_code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"success", "exit 0", 0, std::nullopt},
      {"failure status", "exit 3", 3, std::nullopt},
      {"terminated", "kill -TERM $$", std::nullopt, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock never moves: only the child's end can end the wait.
    tasks::ManualClock clock;
    auto done = run_detached(shell(c.script), 10s, clock);
    ASSERT_OK(done);
    // A value inside the Result means the child ended within the limit; the clock, never advanced,
    // has no waiter left afterwards.
    ASSERT_TRUE(done->has_value());
    EXPECT_EQ((*done)->exit_code, c.exit_code);
    EXPECT_EQ((*done)->signal, c.signal);
    EXPECT_TRUE(pid_gone((*done)->pid)) << "not reaped";
    EXPECT_EQ(clock.waiting(), 0u);
  }
}

TEST(ProcessRunDetachedTest, AChildRunningAtTheLimitIsLeftRunningAndReapedWhenItEnds) {
  Rendezvous started;
  tasks::ManualClock clock;
  // A browser that an opener runs in the foreground, in the opener's own process.
  auto waiting = std::async(std::launch::async, [&] {
    // `exec` turns the shell into the long-running sleep, keeping the pid written to the FIFO.
    return run_detached(shell("echo $$ >\"$0\"; exec sleep 1000", {started.path()}), 10s, clock);
  });
  const pid_t pid = started.read_pid();
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(9s);
  // A zero wait reporting timeout shows `run_detached` has not returned at 9 s.
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "gave up before the limit";
  clock.advance(1s);
  auto done = waiting.get();
  ASSERT_OK(done);
  // At the limit the result is an empty optional, not an error, and the child keeps running.
  EXPECT_EQ(*done, std::nullopt);

  EXPECT_TRUE(velmo::testing::process_running(pid)) << "the child was stopped at the limit";
  EXPECT_EQ(::getsid(pid), pid) << "not in a session of its own";
  // When it ends later, nobody waits for it, and it must not stay a zombie.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(velmo::testing::process_gone_eventually(pid));
}

TEST(ProcessRunDetachedTest, MissingProgramIsAnIoError) {
  Command command;
  command.argv = {"/nonexistent/velmo-tool"};
  // A program that cannot be started is reported as ENOENT from the call itself, not as a child
  // that ended.
  auto done = run_detached(command, 10s);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), AppError::io_errno(ENOENT));
}

TEST(ProcessDetachedTest, MissingProgramIsAnIoError) {
  Command command;
  command.argv = {"/nonexistent/velmo-tool"};
  // `spawn_detached` reports the same ENOENT instead of returning a pid.
  auto pid = spawn_detached(command);
  ASSERT_FALSE(pid.has_value());
  EXPECT_EQ(pid.error(), AppError::io_errno(ENOENT));
}

}  // namespace
}  // namespace velmo::process

/*
 * Checks the release side of a session handoff: the handoff log's line format and its rotation
 * when over one mebibyte, reading a transcript's last 512 KiB to decide whether the desktop app is
 * still replying, finding the desktop app's engine processes for a session, and stopping a process
 * with SIGTERM and then SIGKILL. release_desktop joins these steps. It finds the engines and waits
 * in 1 s steps while the transcript says a reply is under way. It gives up after 180 s; otherwise
 * it stops each engine and logs it. Each test points HOME at a temporary folder through
 * ScopedHome, so the log and transcripts land there, and a manual clock makes elapsed time exact.
 */
#include "desktop_apps/claude_handoff_release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fake_process_table.h"
#include "support/test_support.h"

namespace velmo::claude_handoff {
namespace {

namespace stdfs = std::filesystem;
using platform::Signal;
using testing::FakeProcessTable;
using testing::ScopedEnv;
using testing::ScopedHome;
using namespace std::chrono_literals;

// An assistant line that ended its turn with end_turn; reply_threshold turns it into a 2 s
// threshold, so the desktop app counts as replying only while the transcript is at most 2 s old.
constexpr std::string_view kFinishedTurn =
    R"({"type":"assistant","message":{"stop_reason":"end_turn","content":[]}})";
// A null stop_reason leaves the turn open; its threshold is 599 s, so the desktop app counts as
// replying while the transcript was written within the last 599 s.
constexpr std::string_view kRunningTurn =
    R"({"type":"assistant","message":{"stop_reason":null,"content":[]}})";

// Where Log::open puts the log for the scoped home; the tests compare against this path rather
// than asking the log.
stdfs::path log_path(const ScopedHome& home) {
  return home.path() / "Library/Application Support/VelmoDesktop/kestrin/logs/claude-handoff.log";
}

std::vector<std::string> log_messages(const ScopedHome& home) {
  // Each line is "<seconds> pid=<pid> <message>"; the message is what the tests look at.
  std::vector<std::string> out;
  const std::string text = testing::read_all(log_path(home));
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    const std::size_t first = line.find(' ');
    // For the line "1700000123 pid=42 second", first is 10 and second is the space after pid=42,
    // so the kept message is "second"; spaces inside the message are all kept.
    const std::size_t second = line.find(' ', first + 1);
    out.push_back(line.substr(second + 1));
    start = end + 1;
  }
  return out;
}

// A FIFO with no writer (or no reader) blocks whoever opens it.
void make_fifo(const stdfs::path& path) {
  // The parent folder is made first because mkfifo does not create it, and mkfifo fails if the
  // path already exists, so each test needs a fresh folder.
  stdfs::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
}

void set_mtime(const stdfs::path& path, std::chrono::system_clock::time_point at) {
  // last_write_time takes file_clock times, so the system-clock point is converted with from_sys.
  stdfs::last_write_time(path, std::chrono::file_clock::from_sys(at));
}

// ---------------------------------------------------------------------------------------------
// Log

TEST(HandoffLogTest, LineFormat) {
  ScopedHome home;
  tasks::ManualClock clock;
  // 1'700'000'123'900 ms is 1700000123.9 s; the expected line shows 1700000123, so the log writes
  // whole seconds cut down, not rounded.
  clock.set_utc_now(std::chrono::system_clock::time_point(1'700'000'123'900ms));
  const Log log = Log::open(clock);
  // The log's path follows HOME, which ScopedHome points at its temporary folder.
  ASSERT_EQ(log.path(), log_path(home));
  // Each write appends one line: the seconds, pid= with the process id, then the message and a
  // line feed.
  log.write("conversation new started, engine 7");
  log.write("second");
  EXPECT_EQ(testing::read_all(log_path(home)),
            "1700000123 pid=" + std::to_string(::getpid()) +
                " conversation new started, engine 7\n1700000123 pid=" +
                std::to_string(::getpid()) + " second\n");

  // A clock before the epoch writes 0.
  clock.set_utc_now(std::chrono::system_clock::time_point(-5s));
  stdfs::remove(log_path(home));
  Log::open(clock).write("x");
  EXPECT_EQ(testing::read_all(log_path(home)), "0 pid=" + std::to_string(::getpid()) + " x\n");
}

TEST(HandoffLogTest, RotatedOnlyWhenLargerThanOneMebibyteAtOpening) {
  ScopedHome home;
  const stdfs::path log = log_path(home);
  const stdfs::path rotated = log.parent_path() / "claude-handoff.log.1";
  // A file of exactly 1'048'576 bytes is not larger than the limit, so opening leaves it where it
  // is and makes no .1 file.
  testing::write_all(log, std::string(1'048'576, 'a'));
  Log::open();
  EXPECT_EQ(stdfs::file_size(log), 1'048'576u);
  EXPECT_FALSE(stdfs::exists(rotated));

  // An existing .1 file is replaced: afterwards it holds the 1'048'577 rotated bytes, not "older".
  testing::write_all(rotated, "older");
  testing::write_all(log, std::string(1'048'577, 'b'));
  const Log opened = Log::open();
  // Rotation moves the log away at opening, and the next write creates it anew.
  EXPECT_FALSE(stdfs::exists(log));
  EXPECT_EQ(stdfs::file_size(rotated), 1'048'577u);
  opened.write("fresh");
  EXPECT_TRUE(testing::read_all(log).ends_with(" fresh\n"));
}

TEST(HandoffLogTest, ALogThatIsNoRegularFileIsNotWaitedOn) {
  ScopedHome home;
  // Opening a FIFO for writing blocks while it has no reader, so this test finishing at all shows
  // the log does not wait on it; the FIFO is also left in place.
  make_fifo(log_path(home));
  const Log log = Log::open();
  log.write("conversation new started, engine 7");
  EXPECT_TRUE(stdfs::is_fifo(log_path(home)));
}

// ---------------------------------------------------------------------------------------------
// Reply state

TEST(ReplyStateTest, ThresholdFromTheLastDecidingLine) {
  struct Case {
    const char* name;
    std::string tail;
    int threshold;
  };
  const std::string finished(kFinishedTurn);
  const std::string running(kRunningTurn);
  // Thresholds in seconds: 2 when the last deciding line ends the turn (end_turn, or a user line
  // mentioning the interruption), 599 when it leaves the turn open (another stop_reason, none, a
  // tool result, a promptSource or turnOrigin key, or the continue prompt). Plain user prompts,
  // other types, lines that are not JSON and a non-string type are passed over, and with nothing
  // deciding the threshold is 2.
  const Case cases[] = {
      {"finished turn", finished + "\n", 2},
      {"stopped for a tool", R"({"type":"assistant","message":{"stop_reason":"tool_use"}})", 599},
      {"paused turn", R"({"type":"assistant","message":{"stop_reason":"pause_turn"}})", 599},
      {"no stop reason", running, 599},
      {"no message", R"({"type":"assistant"})", 599},
      {"interrupted, text content",
       R"({"type":"user","message":{"content":"[Request interrupted by user]"}})", 2},
      {"interrupted, nested block",
       R"({"type":"user","promptSource":"x","message":{"content":[{"type":"tool_result","content":[{"type":"text","text":"[Request interrupted by user for tool use]"}]}]}})",
       2},
      {"tool result",
       R"({"type":"user","message":{"content":[{"type":"tool_result","content":"ok"}]}})", 599},
      {"prompt source", R"({"type":"user","promptSource":null,"message":{"content":"hi"}})", 599},
      {"turn origin", R"({"type":"user","turnOrigin":"phone","message":{"content":[]}})", 599},
      {"continuation",
       R"({"type":"user","message":{"content":"  Continue from where you left off.\n"}})", 599},
      {"plain user line does not decide",
       finished + "\n" + R"({"type":"user","message":{"content":"hi"}})", 2},
      {"other types do not decide", running + "\n" + R"({"type":"summary"})" + "\n", 599},
      {"not JSON passed over", finished + "\nnot json\r\n", 2},
      {"type not a string", running + "\n" + R"({"type":1})", 599},
      {"carriage return removed", running + "\r\n", 599},
      {"nothing decides", "{}\n\n", 2},
      {"empty", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reply_threshold(c.tail), c.threshold);
  }
}

TEST(ReplyStateTest, InterruptionMentionedAtAnyDepth) {
  using json::ordered_json;
  struct Case {
    const char* block;
    bool mentions;
  };
  // Only a string held under "text" or "content", at any depth of nested content arrays, counts; a
  // bare string, alone or as an array element, does not, and the match is case-sensitive but may
  // sit anywhere in that string.
  const Case cases[] = {
      {R"({"text":"x [Request interrupted"})", true},
      {R"({"content":"[Request interrupted by user]"})", true},
      {R"({"content":[{"content":[{"text":"[Request interrupted"}]}]})", true},
      {R"({"content":["[Request interrupted"]})", false},
      {R"({"text":"[request interrupted"})", false},
      {R"({"type":"text"})", false},
      {R"("[Request interrupted")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(content_text_mentions_interrupt(ordered_json::parse(c.block)), c.mentions);
  }
}

TEST(ReplyStateTest, OnlyTheLastHalfMebibyteIsRead) {
  testing::TempDir dir;
  const stdfs::path transcript = dir.path() / "t.jsonl";
  // The only assistant line is cut by the 512 KiB window, so it is dropped.
  const std::string cut_line =
      R"({"type":"assistant","pad":")" + std::string(100'000, 'x') + "\"}\n";
  const std::string filler = "{}\n";
  std::string text = std::string(kRunningTurn) + "\n" + cut_line;
  // Filler brings the file to 600'000 bytes or a little more, so the last 524'288 bytes start
  // about 75'700 bytes in, inside the padded line; that partial line is dropped, and the running
  // turn before it is never seen.
  while (text.size() < 600'000)
    text += filler;
  testing::write_all(transcript, text);
  auto tail = transcript_tail(transcript);
  ASSERT_TRUE(tail.has_value());
  // Below 524'288 because the partial first line was cut away.
  EXPECT_LT(tail->size(), 524'288u);
  EXPECT_TRUE(tail->starts_with("{}\n"));
  // Only {} lines are left, which decide nothing, so the threshold is 2.
  EXPECT_EQ(reply_threshold(*tail), 2);

  // Small files are read whole.
  testing::write_all(transcript, std::string(kRunningTurn));
  // The file comes back exactly, with no line feed added; a missing file gives nullopt.
  EXPECT_EQ(transcript_tail(transcript), std::string(kRunningTurn));
  EXPECT_EQ(transcript_tail(dir.path() / "missing"), std::nullopt);
}

TEST(ReplyStateTest, FifoTranscriptIsNotWaitedOn) {
  testing::TempDir dir;
  const stdfs::path transcript = dir.path() / "t.jsonl";
  make_fifo(transcript);
  // A FIFO yields nullopt rather than a read that would wait for a writer.
  EXPECT_EQ(transcript_tail(transcript), std::nullopt);
}

TEST(ReplyStateTest, ReplyingWhileTheTranscriptIsYoungerThanTheThreshold) {
  testing::TempDir dir;
  tasks::ManualClock clock;
  const stdfs::path transcript = dir.path() / "t.jsonl";
  struct Case {
    const char* name;
    std::string_view last_line;
    std::chrono::seconds age;
    bool replying;
  };
  // Replying means the transcript's age is within the threshold: a finished turn at 2 s is
  // replying and at 3 s is not; a running turn at 300 s is and at 600 s is not; a modification
  // time in the future is never replying.
  const Case cases[] = {
      {"finished 10 s ago", kFinishedTurn, 10s, false},
      {"finished 2 s ago", kFinishedTurn, 2s, true},
      {"finished 3 s ago", kFinishedTurn, 3s, false},
      {"running, 5 minutes", kRunningTurn, 5min, true},
      {"running, 10 minutes", kRunningTurn, 10min, false},
      {"modified in the future", kRunningTurn, -5s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_all(transcript, std::string(c.last_line) + "\n");
    // A negative age puts the modification time after the clock's now.
    set_mtime(transcript, clock.utc_now() - c.age);
    EXPECT_EQ(desktop_is_replying(transcript, clock), c.replying);
  }
  EXPECT_FALSE(desktop_is_replying(dir.path() / "missing", clock));
}

// ---------------------------------------------------------------------------------------------
// Claude Desktop's engines

class DesktopEnginesTest : public ::testing::Test {
 protected:
  // Where the desktop app keeps its engine binary in the scoped home; only the app folder name
  // varies.
  stdfs::path engine_path(const char* app = "Claude") const {
    return m_home.path() / "Library/Application Support" / app /
           "claude-code/2.1.0/claude.app/Contents/MacOS/claude";
  }

  // Adds an engine process with parent 1 and the given start time; by default it ends on SIGTERM.
  void add_engine(pid_t pid, std::vector<std::string> args, platform::Environment env,
                  std::int64_t start_time = 1000,
                  FakeProcessTable::Fate fate = FakeProcessTable::Fate::ExitsOnTerminate) {
    platform::ProcessInfo info;
    info.pid = pid;
    info.parent_pid = 1;
    info.executable = engine_path();
    info.arguments = std::move(args);
    info.environment = std::move(env);
    info.start_time = start_time;
    m_table.add(std::move(info), fate);
  }

  // Host session files lie two folders deep under claude-code-sessions, named by the host session
  // id with .json added.
  void session_file(const std::string& host_session, const std::string& body) {
    testing::write_all(m_home.path() /
                           "Library/Application Support/Claude-3p/claude-code-sessions/a/b" /
                           (host_session + ".json"),
                       body);
  }

  // Each call takes a new ProcessView of the table, so processes added later are seen; leave_out
  // names pids to skip.
  std::vector<FoundEngine> find(std::string_view session, std::vector<pid_t> leave_out = {}) {
    ProcessView view(m_table);
    return desktop_engines(view, session, leave_out);
  }

  ScopedHome m_home;
  FakeProcessTable m_table;
};

TEST_F(DesktopEnginesTest, FoundByEntrypointAndSession) {
  const platform::Environment desktop = {{"CLAUDE_CODE_ENTRYPOINT", "claude-desktop"}};
  add_engine(10, {"claude", "--resume", "s-1"}, desktop, 1111);
  add_engine(11, {"claude", "--resume", "s-1"}, {{"CLAUDE_CODE_ENTRYPOINT", "cli"}});
  add_engine(12, {"claude", "--session-id=s-1"}, {{"CLAUDE_CODE_ENTRYPOINT", "claude-desktop-3p"}},
             1222);
  add_engine(13, {"claude", "--resume", "s-2"}, desktop);
  add_engine(14, {"claude", "-r", "s-1"}, {});
  add_engine(15, {"claude", "--resume", "s-1"}, desktop);
  // Same command line and environment, but not an engine of Claude Desktop.
  platform::ProcessInfo elsewhere;
  elsewhere.pid = 16;
  elsewhere.executable = "/usr/local/bin/claude";
  elsewhere.arguments = {"claude", "--resume", "s-1"};
  elsewhere.environment = desktop;
  m_table.add(elsewhere);

  // Results pair the start time with the pid. Engine 10 matches through the claude-desktop
  // entrypoint and --resume, 12 through a -3p entrypoint and --session-id=. Engine 11 has the cli
  // entrypoint, 13 another session and 14 no entrypoint. Engine 15 is left out, and 16 runs from
  // outside the app folder.
  EXPECT_EQ(find("s-1", {15}), (std::vector<FoundEngine>{{1111, 10}, {1222, 12}}));
  EXPECT_EQ(find("s-3"), std::vector<FoundEngine>{});
}

TEST_F(DesktopEnginesTest, FoundWhenTheHomeIsReachedThroughALink) {
  // The process table names an executable by its resolved path; the home folder here is a
  // link to the folder the engine really lies in.
  const stdfs::path link = m_home.path() / "home";
  // HOME now goes through a link while the engine's executable keeps the real path, so the match
  // holds only if HOME is resolved before comparing.
  stdfs::create_directory_symlink(m_home.path(), link);
  ScopedEnv home("HOME", link.c_str());
  add_engine(10, {"claude", "--resume", "s-1"}, {{"CLAUDE_CODE_ENTRYPOINT", "claude-desktop"}});
  EXPECT_EQ(find("s-1"), (std::vector<FoundEngine>{{1000, 10}}));
}

TEST_F(DesktopEnginesTest, HostSessionFileNamesTheSession) {
  session_file("local_abc", R"({"cliSessionId":"s-1"})");
  session_file("local_nosession", R"({"other":"s-2"})");
  add_engine(
      20, {"claude", "--resume", "s-9"},
      {{"CLAUDE_CODE_ENTRYPOINT", "claude-desktop"}, {"CLAUDE_CODE_HOST_SESSION_ID", "local_abc"}});
  // Without a session id in its file, the command line decides.
  add_engine(21, {"claude", "--resume", "s-2"},
             {{"CLAUDE_CODE_ENTRYPOINT", "claude-desktop"},
              {"CLAUDE_CODE_HOST_SESSION_ID", "local_nosession"}});
  // Not a host session id: no file is looked for.
  add_engine(22, {"claude", "--resume", "s-3"},
             {{"CLAUDE_CODE_ENTRYPOINT", "claude-desktop"},
              {"CLAUDE_CODE_HOST_SESSION_ID", "local_../../x"}});
  // The file's cliSessionId wins over the command line: engine 20 is found for s-1 and not for its
  // own --resume s-9.
  EXPECT_EQ(find("s-1"), (std::vector<FoundEngine>{{1000, 20}}));
  EXPECT_EQ(find("s-9"), std::vector<FoundEngine>{});
  EXPECT_EQ(find("s-2"), (std::vector<FoundEngine>{{1000, 21}}));
  // Engine 21's file lacks cliSessionId and engine 22's id is not taken as a host session id, so
  // both are matched by their --resume argument.
  EXPECT_EQ(find("s-3"), (std::vector<FoundEngine>{{1000, 22}}));
}

TEST_F(DesktopEnginesTest, HostSessionFileThatIsAFifoIsPassedOver) {
  make_fifo(m_home.path() /
            "Library/Application Support/Claude-3p/claude-code-sessions/a/b/local_abc.json");
  add_engine(
      20, {"claude", "--resume", "s-1"},
      {{"CLAUDE_CODE_ENTRYPOINT", "claude-desktop"}, {"CLAUDE_CODE_HOST_SESSION_ID", "local_abc"}});
  // Reading the FIFO would wait for a writer; it is passed over and the command line's s-1
  // decides.
  EXPECT_EQ(find("s-1"), (std::vector<FoundEngine>{{1000, 20}}));
}

TEST(EnvironmentValueTest, FirstEntryOfTheName) {
  const platform::Environment env = {{"A", "1"}, {"AB", "2"}, {"A", "3"}, {"B", "x\xff"}};
  // Lookup takes the first exact match: A gives 1, not 3, and A does not match AB.
  EXPECT_EQ(environment_value(env, "A"), "1");
  EXPECT_EQ(environment_value(env, "AB"), "2");
  // A value that is not valid UTF-8 comes back with the bad byte replaced.
  EXPECT_EQ(environment_value(env, "B"), "x\xef\xbf\xbd");
  EXPECT_EQ(environment_value(env, "C"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Stopping

class StopProcessTest : public ::testing::Test {
 protected:
  // Auto-advance lets the waits inside stop_process finish while the time they took still shows on
  // the clock.
  void SetUp() override { m_clock.set_auto_advance(tasks::AutoAdvance::On); }

  void add(pid_t pid, FakeProcessTable::Fate fate, std::int64_t start_time = 500) {
    platform::ProcessInfo info;
    info.pid = pid;
    info.start_time = start_time;
    m_table.add(info, fate);
  }

  tasks::ManualClock m_clock;
  FakeProcessTable m_table;
};

TEST_F(StopProcessTest, TerminateThenKillAfterFiveSeconds) {
  struct Case {
    const char* name;
    FakeProcessTable::Fate fate;
    std::vector<std::pair<pid_t, Signal>> signals;
    std::chrono::seconds waited;
  };
  const Case cases[] = {
      {"ends on SIGTERM", FakeProcessTable::Fate::ExitsOnTerminate, {{7, Signal::Terminate}}, 0s},
      {"ignores SIGTERM",
       FakeProcessTable::Fate::ExitsOnKill,
       {{7, Signal::Terminate}, {7, Signal::Kill}},
       5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessTable table;
    platform::ProcessInfo info;
    info.pid = 7;
    info.start_time = 500;
    table.add(info, c.fate);
    ProcessView view(table);
    // stop_process acts only on processes in the view's snapshot, so the snapshot is taken first.
    ASSERT_TRUE(view.refresh_all());
    const auto before = m_clock.now();
    stop_process(view, 7, m_clock);
    EXPECT_EQ(table.signals(), c.signals);
    EXPECT_FALSE(table.contains(7));
    // A process that ends on SIGTERM costs no more than the 100 ms look; one that needs SIGKILL
    // adds the 5 s wait.
    EXPECT_LE(m_clock.now() - before, c.waited + 100ms);
  }
}

TEST_F(StopProcessTest, NeverSignalsAProcessThatReusedTheId) {
  add(7, FakeProcessTable::Fate::NeverExits);
  ProcessView view(m_table);
  ASSERT_TRUE(view.refresh_all());
  // Process 7 ends and a new process gets its id before the first look.
  add(7, FakeProcessTable::Fate::NeverExits, 600);
  stop_process(view, 7, m_clock);
  EXPECT_EQ(m_table.signals(), (std::vector<std::pair<pid_t, Signal>>{}));
  EXPECT_EQ(view.find(7), nullptr);
}

TEST_F(StopProcessTest, KillsAtOnceWhenTerminateCannotBeSent) {
  add(7, FakeProcessTable::Fate::ExitsOnTerminate);
  // SIGTERM fails with EPERM, so SIGKILL follows without the 5 s wait.
  m_table.fail_signal(Signal::Terminate, AppError::io_errno(EPERM));
  ProcessView view(m_table);
  ASSERT_TRUE(view.refresh_all());
  stop_process(view, 7, m_clock);
  EXPECT_EQ(m_table.signals(),
            (std::vector<std::pair<pid_t, Signal>>{{7, Signal::Terminate}, {7, Signal::Kill}}));
  EXPECT_FALSE(m_table.contains(7));
}

TEST_F(StopProcessTest, AProcessNotInTheSnapshotIsLeftAlone) {
  add(7, FakeProcessTable::Fate::ExitsOnTerminate);
  ProcessView view(m_table);
  // No refresh_all, so the snapshot is empty and nothing is signalled.
  stop_process(view, 7, m_clock);
  EXPECT_TRUE(m_table.contains(7));
  EXPECT_TRUE(m_table.signals().empty());
}

// ---------------------------------------------------------------------------------------------
// Releasing

class ReleaseDesktopTest : public DesktopEnginesTest {
 protected:
  void SetUp() override {
    m_clock.set_auto_advance(tasks::AutoAdvance::On);
    // release_desktop reads the clock and the process table through the context, so both point at
    // the fixture's.
    m_context.clock = &m_clock;
    m_context.processes = &m_table;
  }

  void engine_on_session(pid_t pid,
                         FakeProcessTable::Fate fate = FakeProcessTable::Fate::ExitsOnTerminate) {
    add_engine(pid, {"claude", "--resume", "s-1"}, {{"CLAUDE_CODE_ENTRYPOINT", "claude-desktop"}},
               1000, fate);
  }

  stdfs::path transcript(std::string_view last_line) {
    // The transcript sits under the home's .claude/projects, since CLAUDE_CONFIG_DIR is cleared,
    // and is dated now so its age starts at zero.
    const stdfs::path path = m_home.path() / ".claude/projects/p/s-1.jsonl";
    testing::write_all(path, std::string(last_line) + "\n");
    set_mtime(path, m_clock.utc_now());
    return path;
  }

  // Each release opens a new Log on the fixture clock and works on session s-1.
  Result<void> release() { return release_desktop("s-1", Log::open(m_clock), m_context); }

  ScopedEnv m_config{"CLAUDE_CONFIG_DIR", nullptr};
  tasks::ManualClock m_clock;
  Context m_context;
};

TEST_F(ReleaseDesktopTest, NothingToDoWithoutEngines) {
  EXPECT_OK(release());
  // With no engines nothing is logged, and opening the log alone does not create its file.
  EXPECT_FALSE(stdfs::exists(log_path(m_home)));
}

TEST_F(ReleaseDesktopTest, StopsEnginesAtOnceWithoutATranscript) {
  engine_on_session(30);
  engine_on_session(31, FakeProcessTable::Fate::ExitsOnKill);
  const auto before = m_clock.now();
  EXPECT_OK(release());
  // Without a transcript there is nothing to wait for, so the engines are stopped in turn, 30 then
  // 31.
  EXPECT_FALSE(m_table.contains(30));
  EXPECT_FALSE(m_table.contains(31));
  EXPECT_EQ(log_messages(m_home), (std::vector<std::string>{
                                      "session s-1: stopping Claude Desktop engine 30",
                                      "session s-1: stopping Claude Desktop engine 31",
                                  }));
  // Only the engine that ignored SIGTERM took time: 5 s.
  EXPECT_LT(m_clock.now() - before, 6s);
}

TEST_F(ReleaseDesktopTest, WaitsForTheTurnToEndThenStops) {
  engine_on_session(30);
  // A finished turn written now gives a 2 s threshold, so the release waits until the transcript
  // is 3 s old.
  transcript(kFinishedTurn);
  const auto before = m_clock.now();
  EXPECT_OK(release());
  EXPECT_FALSE(m_table.contains(30));
  EXPECT_EQ(log_messages(m_home), (std::vector<std::string>{
                                      "session s-1: waiting for Claude Desktop's turn",
                                      "session s-1: stopping Claude Desktop engine 30",
                                  }));
  // Replying while the transcript is at most 2 s old: three 1 s steps, then one look 100 ms
  // after SIGTERM.
  EXPECT_EQ(m_clock.now() - before, 3100ms);
}

TEST_F(ReleaseDesktopTest, GivesUpAfter180SecondsOfReplying) {
  engine_on_session(30);
  transcript(kRunningTurn);
  const auto before = m_clock.now();
  // A running turn keeps the 599 s threshold, far past the 180 s the release waits, so it gives up
  // with no engine signalled.
  auto released = release();
  ASSERT_FALSE(released.has_value());
  // The error's display text is the same as kStillReplying.
  EXPECT_EQ(released.error().display(), "电脑上的 Claude 正在回复这条对话，请等它结束后再发送。");
  EXPECT_EQ(m_clock.now() - before, 180s);
  EXPECT_TRUE(m_table.contains(30));
  EXPECT_TRUE(m_table.signals().empty());
  EXPECT_EQ(log_messages(m_home), (std::vector<std::string>{
                                      "session s-1: waiting for Claude Desktop's turn",
                                      "session s-1: Claude Desktop still replying, giving up",
                                  }));
}

TEST_F(ReleaseDesktopTest, AnEngineThatNeverEndsMakesItGiveUpToo) {
  // With no transcript the release goes straight to stopping, but this engine survives both
  // signals, and that also ends in the still-replying error.
  engine_on_session(30, FakeProcessTable::Fate::NeverExits);
  auto released = release();
  ASSERT_FALSE(released.has_value());
  EXPECT_EQ(released.error().display(), std::string(kStillReplying));
  const auto messages = log_messages(m_home);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "session s-1: Claude Desktop still replying, giving up");
}

}  // namespace
}  // namespace velmo::claude_handoff

/*
 * Checks the run side of a session handoff: splitting a byte stream into lines, reading type,
 * subtype and session_id from each stream-json line, and pumping input through while calling back
 * at each line end. It also covers following a session transcript for new entrypoints, the
 * supervisor that decides when to hand a session back, and run_conversation end to end with an
 * engine program set up through environment variables. The pump feeds each line to the envelope
 * reader, and a line end may hold its line feed until the desktop engine has been released. The
 * supervisor polls the transcript follower and the process table until a hand-back stops the
 * engine. Pipes serve as standard input, output and error, and a manual or counting clock lets the
 * tests step time.
 */
#include "desktop_apps/claude_handoff_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "platform/fake_process_table.h"
#include "support/counting_clock.h"
#include "support/test_support.h"

namespace velmo::claude_handoff {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeProcessTable;
using testing::ScopedEnv;
using testing::ScopedHome;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Lines

// A source that hands out `data` in pieces of the given sizes (the last size repeats).
ReadSource chunked(std::string data, std::vector<std::size_t> sizes) {
  // State sits behind shared pointers so every copy of the returned callable reads the same bytes
  // and counts the same pieces.
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(data), 0);
  auto piece = std::make_shared<std::size_t>(0);
  return [state, sizes, piece](std::span<char> into) -> Result<std::size_t> {
    auto& [bytes, offset] = *state;
    // The piece number picks the size; once past the list, the last size is used again.
    const std::size_t want = sizes[std::min(*piece, sizes.size() - 1)];
    ++*piece;
    // Each read gives the smallest of the wanted size, the room offered and what is left, so it
    // returns 0 once the data is used up.
    const std::size_t n = std::min({want, into.size(), bytes.size() - offset});
    std::copy_n(bytes.data() + offset, n, into.data());
    offset += n;
    return n;
  };
}

// next gives an error, an empty optional at end of stream, or a line; an error fails the test and
// ends the list.
std::vector<std::string> all_lines(LineReader& reader) {
  std::vector<std::string> out;
  for (;;) {
    auto line = reader.next();
    EXPECT_TRUE(line.has_value());
    if (!line.has_value() || !*line) return out;
    out.push_back(std::move(**line));
  }
}

TEST(LineReaderTest, SplitsAfterEachLineFeedWhateverTheReadSizes) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string data;
    Lines lines;
  };
  const std::string long_line = std::string(20'000, 'x') + "\n";
  // Each line keeps its line feed, a final line without one comes back as it is, empty input gives
  // no lines, and carriage returns and NUL bytes pass through.
  const Case cases[] = {
      {"two lines", "a\nb\n", {"a\n", "b\n"}},
      {"last line without a line feed", "a\nb", {"a\n", "b"}},
      {"empty lines", "\n\n", {"\n", "\n"}},
      {"nothing", "", {}},
      {"carriage returns and NUL bytes kept",
       std::string("a\r\n\0b\n", 6),
       {"a\r\n", std::string("\0b\n", 3)}},
      {"longer than a block", long_line + "z", {long_line, "z"}},
  };
  for (const Case& c : cases) {
    // Every case is read in pieces from 1 byte to 8192 through a reader built with 8 as its second
    // argument, and a 20'001-byte line still comes back whole.
    for (std::size_t size : {1, 2, 3, 7, 8192}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(size));
      LineReader reader(chunked(c.data, {size}), 8);
      EXPECT_EQ(all_lines(reader), c.lines);
    }
  }
}

TEST(LineReaderTest, SourceErrorIsReturned) {
  auto calls = std::make_shared<int>(0);
  // The first read fills three bytes, "a\nb"; every later read fails with EIO.
  LineReader reader([calls](std::span<char> into) -> Result<std::size_t> {
    if ((*calls)++ > 0) return AppError::io_errno(EIO);
    into[0] = 'a';
    into[1] = '\n';
    into[2] = 'b';
    return std::size_t{3};
  });
  auto first = reader.next();
  ASSERT_OK(first);
  EXPECT_EQ(*first, "a\n");
  // The unfinished "b" is not returned as a last line: the read error comes back instead.
  EXPECT_FALSE(reader.next().has_value());
}

// ---------------------------------------------------------------------------------------------
// Envelopes

TEST(EnvelopeTest, ReadsTheHeadOfAStreamJsonLine) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<Envelope> head;
  };
  // 127 arrays inside the top-level object make 128 levels, which is accepted; the 128-array case
  // below makes 129 and is rejected.
  const std::string deep_array = std::string(127, '[') + std::string(127, ']');
  // Only the top-level type, subtype and session_id are kept. Null means absent; other keys may
  // repeat but these three may not, even spelt with escapes, and any other kind of value for them
  // rejects the line. The rest must be strict JSON: no trailing data, valid UTF-8 and escapes, no
  // raw control characters in strings, and a form feed only at the line's edges.
  const Case cases[] = {
      {"user line",
       R"({"type":"user","message":{"content":"hi"}})"
       "\n",
       Envelope{"user", {}, {}}},
      {"start-up record",
       R"( {"type":"system","subtype":"init","session_id":"abc","x":[1]} )"
       "\r\n",
       Envelope{"system", "init", "abc"}},
      {"nulls are absent", R"({"type":null,"subtype":null,"session_id":null})", Envelope{}},
      {"other keys may repeat", R"({"x":1,"x":2,"type":"result"})", Envelope{"result", {}, {}}},
      {"white space around", "\t\f {\"type\":\"result\"}\n\n", Envelope{"result", {}, {}}},
      {"escapes are read", R"({"t\u0079pe":"r\u00e9sult \ud83d\ude00 \"\\\/\b\f\n\r\t"})",
       Envelope{"r\u00e9sult \U0001F600 \"\\/\b\f\n\r\t", {}, {}}},
      {"every kind of value elsewhere",
       R"({"a":[true,false,null,-0.5e+3,0,12.25E-1,{"b":[]},"\u00e9"],"type":"user"})",
       Envelope{"user", {}, {}}},
      {"nested as deep as the JSON reader goes", R"({"a":)" + deep_array + R"(,"type":"user"})",
       Envelope{"user", {}, {}}},
      {"not an object", R"(["type","user"])", std::nullopt},
      {"not JSON", "hello", std::nullopt},
      {"trailing data", R"({"type":"user"} {})", std::nullopt},
      {"syntax error", R"({"type":"user",})", std::nullopt},
      {"doubled key", R"({"type":"user","type":"result"})", std::nullopt},
      {"doubled key written another way", R"({"type":null,"t\u0079pe":"user"})", std::nullopt},
      {"wrong type", R"({"type":"user","session_id":5})", std::nullopt},
      {"an object as one of the three", R"({"type":{"a":"user"}})", std::nullopt},
      {"empty", "", std::nullopt},
      {"vertical tab is not white space here", "\v{}", std::nullopt},
      {"form feed between tokens", "{\"type\":\f\"user\"}", std::nullopt},
      {"cut short", R"({"type":"user")", std::nullopt},
      {"invalid UTF-8 in another string", "{\"type\":\"user\",\"x\":\"\xc3\x28\"}", std::nullopt},
      {"encoded surrogate in another string", "{\"type\":\"user\",\"x\":\"\xed\xa0\x80\"}",
       std::nullopt},
      {"control character in a string", "{\"type\":\"us\ter\"}", std::nullopt},
      {"lone low surrogate", R"({"type":"\udc00"})", std::nullopt},
      {"high surrogate without its low half", R"({"type":"\ud83dx"})", std::nullopt},
      {"unknown escape", R"({"type":"\x41"})", std::nullopt},
      {"leading zero", R"({"n":01,"type":"user"})", std::nullopt},
      {"fraction without digits", R"({"n":1.,"type":"user"})", std::nullopt},
      {"misspelt literal", R"({"n":nul,"type":"user"})", std::nullopt},
      {"nested deeper than the JSON reader goes",
       R"({"a":)" + std::string(128, '[') + std::string(128, ']') + "}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(envelope(c.line), c.head);
    // The same, one byte at a time.
    EnvelopeScanner scanner;
    // Fed one byte at a time, the scanner must keep its place inside strings, escapes and UTF-8
    // sequences between feeds to reach the same result.
    for (char byte : c.line)
      scanner.feed(std::string_view(&byte, 1));
    EXPECT_EQ(scanner.finish(), c.head);
  }
}

TEST(EnvelopeTest, KeepsNoMoreThanItActsOn) {
  // A session id four times the kept length is cut to kKeptText characters, and the type after it
  // is still read.
  const std::string huge(EnvelopeScanner::kKeptText * 4, 's');
  auto head = envelope(R"({"session_id":")" + huge + R"(","type":"user"})");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->session_id, huge.substr(0, EnvelopeScanner::kKeptText));
  EXPECT_EQ(head->type, "user");
}

// ---------------------------------------------------------------------------------------------
// Moving a stream

struct LineEndSeen {
  std::optional<Envelope> head;
  std::size_t sent;  // how many bytes the sink had then
};

// Pumps `data` handed out in pieces of `size`, in blocks of `block`; what the sink got, and
// what each line end saw.
std::pair<std::string, std::vector<LineEndSeen>> pump(const std::string& data, std::size_t size,
                                                      std::size_t block) {
  std::string sent;
  std::vector<LineEndSeen> ends;
  // The sink appends and always accepts; the line-end callback records the head and how much the
  // sink had at that moment.
  const PumpEnd end = pump_lines(
      chunked(data, {size}),
      [&](std::string_view bytes) {
        sent += bytes;
        return true;
      },
      [&](const std::optional<Envelope>& head, HeldBytes&) {
        ends.push_back({head, sent.size()});
      },
      block);
  // The source ends by returning 0, so every run here ends with EndOfStream.
  EXPECT_EQ(end, PumpEnd::EndOfStream);
  return {sent, ends};
}

TEST(PumpTest, MovesTheStreamUnchangedAndReadsEachLineBeforeItsLineFeedGoesOn) {
  struct Case {
    const char* name;
    std::string data;
  };
  const std::string user = R"({"type":"user","message":{"content":"hi"}})";
  const Case cases[] = {
      {"two lines", user + "\n" + R"({"type":"result"})" + "\n"},
      {"last line without a line feed", user + "\n" + R"({"type":"result"})"},
      {"empty lines", "\n\n"},
      {"nothing", ""},
      {"carriage returns, NUL bytes and other bytes kept",
       std::string("a\r\n\0b\n\xff\xfe", 8) + "\n"},
      {"longer than a block", R"({"type":"user","x":")" + std::string(20'000, 'x') + "\"}\nz"},
  };
  for (const Case& c : cases) {
    // Where each line ends and what it is: the whole-line reading is the reference.
    std::vector<std::size_t> line_ends;
    std::vector<std::optional<Envelope>> heads;
    // The reference reads each line whole with envelope; the line's end is its line feed's
    // position, or the data's end when it has none.
    for (std::size_t start = 0; start < c.data.size();) {
      const std::size_t feed = c.data.find('\n', start);
      const std::size_t end = feed == std::string::npos ? c.data.size() : feed + 1;
      line_ends.push_back(feed == std::string::npos ? c.data.size() : feed);
      heads.push_back(envelope(std::string_view(c.data).substr(start, end - start)));
      start = end;
    }
    for (std::size_t size : {1, 2, 3, 7, 8192}) {
      // Blocks of 8 make the 20'000-byte line span thousands of blocks.
      for (std::size_t block : {std::size_t{8}, kPumpBlockSize}) {
        SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(size) + ", blocks of " +
                     std::to_string(block));
        const auto [sent, ends] = pump(c.data, size, block);
        // The sink must get every byte unchanged, including NUL and bytes that are not UTF-8.
        EXPECT_TRUE(sent == c.data);
        ASSERT_EQ(ends.size(), line_ends.size());
        // For "a\nb\n" the first line feed is at 1, so when the first line end ran the sink held
        // at most the byte "a".
        for (std::size_t i = 0; i < ends.size(); ++i) {
          EXPECT_EQ(ends[i].head, heads[i]) << "line " << i;
          // The far side cannot have the line whole before its line end ran.
          EXPECT_LE(ends[i].sent, line_ends[i]) << "line " << i;
        }
      }
    }
  }
}

TEST(PumpTest, HeldBytesGoFirstWhenAsked) {
  const std::string data = "first\nsecond\nthird\n";
  std::string sent;
  std::vector<std::string> seen;
  // One read hands over all 19 bytes, so all three line ends run on the same block.
  const PumpEnd end = pump_lines(
      chunked(data, {data.size()}),
      [&](std::string_view bytes) {
        sent += bytes;
        return true;
      },
      [&](const std::optional<Envelope>&, HeldBytes& held) {
        // Only the second line end asks for its held bytes.
        if (seen.size() == 1) {
          EXPECT_TRUE(held.send());
        }
        seen.push_back(sent);
      });
  EXPECT_EQ(end, PumpEnd::EndOfStream);
  // All three lines came in one read; the second line end sent what preceded its line feed.
  EXPECT_EQ(seen, (std::vector<std::string>{"", "first\nsecond", "first\nsecond"}));
  // In the end nothing is lost or doubled: the sink got the data exactly once.
  EXPECT_EQ(sent, data);
}

TEST(PumpTest, StopsAtTheFirstFailure) {
  auto calls = std::make_shared<int>(0);
  // The first read gives "a\nb" and the second fails, so the line "b" never finishes.
  ReadSource failing_second = [calls](std::span<char> into) -> Result<std::size_t> {
    if ((*calls)++ > 0) return AppError::io_errno(EIO);
    std::memcpy(into.data(), "a\nb", 3);
    return std::size_t{3};
  };
  std::string sent;
  int line_ends = 0;
  const auto collect = [&](std::string_view bytes) {
    sent += bytes;
    return true;
  };
  const auto count = [&](const std::optional<Envelope>&, HeldBytes&) { ++line_ends; };
  // The line cut short by the failing source gets no line end.
  EXPECT_EQ(pump_lines(failing_second, collect, count), PumpEnd::ReadFailed);
  // Bytes already read are still forwarded before the failure is reported.
  EXPECT_EQ(sent, "a\nb");
  EXPECT_EQ(line_ends, 1);

  // A sink that fails while a line end sends what it held: the next line is not looked at.
  line_ends = 0;
  const auto count_and_send = [&](const std::optional<Envelope>&, HeldBytes& held) {
    ++line_ends;
    // The sink refuses every write, so sending the held bytes fails inside the first line end.
    EXPECT_FALSE(held.send());
  };
  EXPECT_EQ(pump_lines(
                chunked("a\nb\n", {4}), [](std::string_view) { return false; }, count_and_send),
            PumpEnd::WriteFailed);
  // WriteFailed ends the pump before the second line is looked at, so the count stays at 1.
  EXPECT_EQ(line_ends, 1);
}

// ---------------------------------------------------------------------------------------------
// Transcript follower

class FollowerTest : public ::testing::Test {
 protected:
  // CLAUDE_CONFIG_DIR is cleared below, so the session's transcript is looked for under the home's
  // .claude/projects.
  stdfs::path transcript() const { return m_home.path() / ".claude/projects/p/s-1.jsonl"; }
  void append(const std::string& text) {
    // O_APPEND makes each write land at the current end, as another writer's would; O_CREAT makes
    // the file on first use.
    fs::UniqueFd fd(::open(transcript().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  ScopedHome m_home;
  ScopedEnv m_config{"CLAUDE_CONFIG_DIR", nullptr};
};

TEST_F(FollowerTest, ReportsOnlyLinesCompletedAfterItFoundTheTranscript) {
  TranscriptFollower follower(std::nullopt);
  EXPECT_TRUE(follower.new_entrypoints("s-1").empty());
  stdfs::create_directories(transcript().parent_path());
  append(R"({"entrypoint":"old"})"
         "\n");
  // Found now; what it held is never examined.
  EXPECT_TRUE(follower.new_entrypoints("s-1").empty());

  append(R"({"entrypoint":"cli"})"
         "\nnot json\n"
         R"({"entrypoint":""})"
         "\n"
         R"({"entry)");
  // Lines are reported as they complete: "not json" is skipped, an empty entrypoint is still
  // reported, and the unfinished {"entry is kept back.
  EXPECT_EQ(follower.new_entrypoints("s-1"), (std::vector<std::string>{"cli", ""}));
  EXPECT_TRUE(follower.new_entrypoints("s-1").empty());
  append(R"(point":"claude-desktop"})"
         "\n");
  // The held start of the line joins its rest, and the completed line reports claude-desktop.
  EXPECT_EQ(follower.new_entrypoints("s-1"), (std::vector<std::string>{"claude-desktop"}));
}

TEST_F(FollowerTest, ShrunkTranscriptIsFollowedFromItsNewEnd) {
  TranscriptFollower follower(std::nullopt);
  stdfs::create_directories(transcript().parent_path());
  append(std::string(100, ' ') + "\n");
  EXPECT_TRUE(follower.new_entrypoints("s-1").empty());
  // The file drops from 101 bytes to 19, less than what was already passed over, so the follower
  // starts again at the new end and never reports a.
  testing::write_all(transcript(), R"({"entrypoint":"a"})"
                                   "\n");
  EXPECT_TRUE(follower.new_entrypoints("s-1").empty());
  append(R"({"entrypoint":"b"})"
         "\n");
  EXPECT_EQ(follower.new_entrypoints("s-1"), (std::vector<std::string>{"b"}));
}

TEST_F(FollowerTest, TranscriptReplacedByAFifoIsNotWaitedOn) {
  TranscriptFollower follower(std::nullopt);
  stdfs::create_directories(transcript().parent_path());
  append("{}\n");
  EXPECT_TRUE(follower.new_entrypoints("s-1").empty());
  stdfs::remove(transcript());
  // Reading a FIFO would wait for a writer; the follower passes it over and reports nothing.
  ASSERT_EQ(::mkfifo(transcript().c_str(), 0600), 0);
  EXPECT_TRUE(follower.new_entrypoints("s-1").empty());
}

// ---------------------------------------------------------------------------------------------
// Supervisor

class SupervisorTest : public FollowerTest {
 protected:
  // The transcript exists before any supervisor is made, so the first pass finds it and skips its
  // contents.
  void SetUp() override {
    m_context.clock = &m_clock;
    m_context.processes = &m_table;
    stdfs::create_directories(transcript().parent_path());
    append("{}\n");
  }

  // A supervisor for engine kEngine started at start_time, sharing m_shared with the test and
  // logging to the home's log.
  Supervisor make(std::int64_t start_time = 5000) {
    return Supervisor(m_shared, kEngine, start_time, Log::open(m_clock), m_context);
  }

  // A desktop engine resuming s-1, started at the given time.
  void desktop_engine(pid_t pid, std::int64_t start_time) {
    platform::ProcessInfo info;
    info.pid = pid;
    info.executable = m_home.path() /
                      "Library/Application Support/Claude/claude-code/2.0/claude.app/Contents/"
                      "MacOS/claude";
    info.arguments = {"claude", "--resume", "s-1"};
    info.environment = platform::Environment{{"CLAUDE_CODE_ENTRYPOINT", "claude-desktop"}};
    info.start_time = start_time;
    m_table.add(info);
  }

  static constexpr pid_t kEngine = 4242;
  ScopedEnv m_entrypoint{"CLAUDE_CODE_ENTRYPOINT", nullptr};
  tasks::ManualClock m_clock;
  FakeProcessTable m_table;
  Context m_context;
  // Shared state the test sets by hand: busy, the last activity time and handed_back, for session
  // s-1.
  std::shared_ptr<Shared> m_shared = std::make_shared<Shared>(m_clock.now(), "s-1");
};

TEST_F(SupervisorTest, AnotherWriterHandsBackOnceIdleForMoreThanTwoSeconds) {
  Supervisor supervisor = make();
  EXPECT_EQ(supervisor.pass(), std::nullopt);  // finds the transcript
  m_shared->busy = true;
  append(R"({"entrypoint":"claude-desktop"})"
         "\n");
  m_clock.advance(10s);
  // Remembered, but never while the engine works on a phone message.
  EXPECT_EQ(supervisor.pass(), std::nullopt);
  m_shared->busy = false;
  // 2.5 s since the last activity is not enough to hand back; 3 s, two lines down, is.
  m_shared->set_last_activity(m_clock.now() - 2500ms);
  EXPECT_EQ(supervisor.pass(), std::nullopt);
  m_shared->set_last_activity(m_clock.now() - 3s);
  auto hand_back = supervisor.pass();
  ASSERT_TRUE(hand_back.has_value());
  EXPECT_EQ(hand_back->session, "s-1");
  EXPECT_EQ(hand_back->reason, "another client wrote");
}

TEST_F(SupervisorTest, FirstWriterWhileBusyIsTheEngineItself) {
  Supervisor supervisor = make();
  EXPECT_EQ(supervisor.pass(), std::nullopt);
  m_shared->busy = true;
  // Both lines come while busy; the first writer seen while busy is taken as the engine itself, so
  // sdk-ts never counts, even after 5 s idle.
  append(R"({"entrypoint":"sdk-ts"})"
         "\n"
         R"({"entrypoint":"sdk-ts"})"
         "\n");
  EXPECT_EQ(supervisor.pass(), std::nullopt);
  m_shared->busy = false;
  m_clock.advance(5s);
  EXPECT_EQ(supervisor.pass(), std::nullopt);
  append(R"({"entrypoint":"cli"})"
         "\n");
  // A different entrypoint, cli, is another client and brings the hand-back.
  EXPECT_EQ(supervisor.pass()->reason, "another client wrote");
}

TEST_F(SupervisorTest, WithoutASessionNothingIsWatched) {
  m_shared = std::make_shared<Shared>(m_clock.now(), std::nullopt);
  desktop_engine(77, 6000);
  Supervisor supervisor = make();
  m_clock.advance(10s);
  EXPECT_EQ(supervisor.pass(), std::nullopt);
  // With no session there is nothing to compare, and the process table is not even queried.
  EXPECT_TRUE(m_table.calls().empty());
}

TEST_F(SupervisorTest, ClaudeDesktopOpeningTheSessionSinceTheStart) {
  Supervisor supervisor = make(5000);
  m_clock.advance(3s);
  // An engine started at 4999, before the supervisor's 5000, is not counted; one started at 5000
  // is.
  desktop_engine(77, 4999);
  EXPECT_EQ(supervisor.pass(), std::nullopt);
  desktop_engine(78, 5000);
  auto hand_back = supervisor.pass();
  ASSERT_TRUE(hand_back.has_value());
  EXPECT_EQ(hand_back->reason, "Claude Desktop opened it");
}

TEST_F(SupervisorTest, HandingBackStopsTheEngine) {
  platform::ProcessInfo engine;
  engine.pid = kEngine;
  engine.start_time = 5000;
  // This engine ignores SIGTERM, so stopping takes both signals; auto-advance lets the 5 s wait
  // pass.
  m_table.add(engine, FakeProcessTable::Fate::ExitsOnKill);
  m_clock.set_auto_advance(tasks::AutoAdvance::On);
  Supervisor supervisor = make();
  // hand_back marks the shared state, stops the engine and logs the reason.
  supervisor.hand_back({"s-1", "another client wrote"});
  EXPECT_TRUE(m_shared->handed_back);
  EXPECT_FALSE(m_table.contains(kEngine));
  EXPECT_EQ(m_table.signals(),
            (std::vector<std::pair<pid_t, platform::Signal>>{{kEngine, platform::Signal::Terminate},
                                                             {kEngine, platform::Signal::Kill}}));
  const std::string log = testing::read_all(
      m_home.path() / "Library/Application Support/VelmoDesktop/kestrin/logs/claude-handoff.log");
  EXPECT_TRUE(
      log.ends_with(" session s-1: another client wrote while the phone is idle, handing back\n"))
      << log;
}

// ---------------------------------------------------------------------------------------------
// Conversation runs in this process

using testing::CountingClock;

struct TestPipe {
  TestPipe() {
    int fds[2];
    // On failure both ends stay empty.
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read.reset(fds[0]);
      write.reset(fds[1]);
    }
  }
  fs::UniqueFd read;
  fs::UniqueFd write;
};

class ConversationRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The run reads its input from one pipe and writes output and errors into the others; the test
    // holds the opposite ends.
    m_context.input = m_input.read.get();
    m_context.output = m_output.write.get();
    m_context.error = m_error.write.get();
  }

  // Claude Desktop's engine 99 on the session "s-1".
  platform::ProcessInfo desktop_engine_on_s1() const {
    platform::ProcessInfo desktop;
    desktop.pid = 99;
    desktop.executable = m_home.path() /
                         "Library/Application Support/Claude/claude-code/2.0/claude.app/Contents/"
                         "MacOS/claude";
    desktop.arguments = {"claude", "--resume", "s-1"};
    desktop.environment = platform::Environment{{"CLAUDE_CODE_ENTRYPOINT", "claude-desktop"}};
    return desktop;
  }

  std::vector<std::string> log_messages() const {
    std::vector<std::string> out;
    const std::string text = testing::read_all(
        m_home.path() / "Library/Application Support/VelmoDesktop/kestrin/logs/claude-handoff.log");
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      // Same split as the release tests: the message starts after the second space.
      const std::size_t second = line.find(' ', line.find(' ') + 1);
      out.push_back(line.substr(second + 1));
      start = end + 1;
    }
    return out;
  }

  ScopedHome m_home;
  ScopedEnv m_config{"CLAUDE_CONFIG_DIR", nullptr};
  ScopedEnv m_entrypoint{"CLAUDE_CODE_ENTRYPOINT", nullptr};
  TestPipe m_input;
  TestPipe m_output;
  TestPipe m_error;
  Context m_context;
};

TEST_F(ConversationRunTest, ClaudeDesktopStillReplyingIsRefusedBeforeTheEngineStarts) {
  FakeProcessTable table;
  table.add(desktop_engine_on_s1());
  tasks::ManualClock clock;
  clock.set_auto_advance(tasks::AutoAdvance::On);
  const stdfs::path transcript = m_home.path() / ".claude/projects/p/s-1.jsonl";
  // An assistant line with no stop_reason leaves the turn open, and the transcript is dated now,
  // so the desktop app counts as replying.
  testing::write_all(transcript, R"({"type":"assistant","message":{}})"
                                 "\n");
  stdfs::last_write_time(transcript, std::chrono::file_clock::from_sys(clock.utc_now()));
  m_context.clock = &clock;
  m_context.processes = &table;

  const stdfs::path report = m_home.path() / "engine-ran";
  // The report path is checked afterwards: its absence shows the engine was never started.
  ScopedEnv mode("VELMO_FAKE_ENGINE", "report");
  ScopedEnv report_env("VELMO_FAKE_ENGINE_REPORT", report.c_str());
  const auto started = clock.now();
  const int code =
      run_conversation(VELMO_FAKE_CLAUDE_ENGINE, {"--resume", "s-1"}, "s-1", m_context);
  // Closing the write end lets read_to_end reach end of file.
  m_error.write.reset();

  EXPECT_EQ(code, 1);
  EXPECT_EQ(testing::read_to_end(m_error.read.get()),
            "电脑上的 Claude 正在回复这条对话，请等它结束后再发送。\n");
  // The release waited its full 180 s before the run gave up with exit code 1.
  EXPECT_EQ(clock.now() - started, 180s);
  EXPECT_FALSE(stdfs::exists(report));
  EXPECT_TRUE(table.contains(99));
}

TEST_F(ConversationRunTest, ForwardsLinesAndLearnsTheSessionFromTheEngine) {
  tasks::ManualClock clock;
  m_context.clock = &clock;
  ScopedEnv init("VELMO_FAKE_ENGINE_INIT", "s-9");
  const std::string input = R"({"type":"user","message":{"content":"hi"}})"
                            "\nplain\n";
  // All input is written and the write end closed before the run starts, so the engine sees end of
  // input after two lines.
  ASSERT_TRUE(write_fully(m_input.write.get(), input));
  m_input.write.reset();

  std::string output;
  // Output is drained on a thread so a full pipe cannot stall the engine while run_conversation
  // waits.
  std::thread collect([&] { output = testing::read_to_end(m_output.read.get()); });
  const int code =
      run_conversation(VELMO_FAKE_CLAUDE_ENGINE, {"--input-format", "stream-json", "--print"},
                       std::nullopt, m_context);
  m_output.write.reset();
  collect.join();

  EXPECT_EQ(code, 0);
  // The init record the engine sends first, then the input echoed unchanged, including the line
  // that is not JSON.
  EXPECT_EQ(output, R"({"type":"system","subtype":"init","session_id":"s-9"})"
                    "\n" +
                        input);
  const auto messages = log_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].starts_with("conversation new started, engine ")) << messages[0];
  const std::string pid =
      messages[0].substr(std::string_view("conversation new started, engine ").size());
  // Started as new because no session was given; ended under s-9, learned from the init record's
  // session_id.
  EXPECT_EQ(messages[1], "conversation s-9 ended, engine " + pid + " code Some(0)");
}

// Reads until `wanted` bytes have come (the test's guard against a hang is the poll's limit).
std::string read_exactly(int fd, std::size_t wanted) {
  std::string out;
  char buffer[4096];
  while (out.size() < wanted) {
    pollfd ready{fd, POLLIN, 0};
    // Returns what came so far if nothing arrives within 30 s or the pipe closes.
    if (::poll(&ready, 1, 30'000) != 1) break;
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, wanted - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

TEST_F(ConversationRunTest, PhoneMessageGoesOnAsItComesButEndsOnlyOnceClaudeDesktopLetGo) {
  FakeProcessTable table;
  tasks::ManualClock clock;
  m_context.clock = &clock;
  m_context.processes = &table;
  ScopedEnv ready("VELMO_FAKE_ENGINE_READY", "1");
  std::thread run([&] {
    run_conversation(VELMO_FAKE_CLAUDE_ENGINE, {"--input-format", "stream-json", "-r", "s-1"},
                     "s-1", m_context);
  });
  const std::string ready_line = "{\"type\":\"ready\"}\n";
  // The ready line shows the engine is up before the desktop engine appears.
  ASSERT_EQ(read_exactly(m_output.read.get(), ready_line.size()), ready_line);

  // Claude Desktop takes the session up once the run has begun, and ignores SIGTERM.
  table.add(desktop_engine_on_s1(), FakeProcessTable::Fate::ExitsOnKill);

  const std::string message = R"({"type":"user","message":{"content":"hi"}})";
  ASSERT_TRUE(write_fully(m_input.write.get(), message + "\n"));
  // Everything but the line feed reaches the engine (which echoes it) while the release waits
  // for the desktop engine to end: the engine cannot take the message up yet.
  EXPECT_EQ(read_exactly(m_output.read.get(), message.size()), message);
  // Waiting for both waiters puts the signal check below after SIGTERM went out and while the 5 s
  // wait is still pending.
  ASSERT_TRUE(clock.wait_for_waiters(2));  // the supervisor, and the release's wait
  EXPECT_EQ(table.signals(),
            (std::vector<std::pair<pid_t, platform::Signal>>{{99, platform::Signal::Terminate}}));
  pollfd more{m_output.read.get(), POLLIN, 0};
  // A zero-timeout poll: no more output yet, so the line feed is still held.
  EXPECT_EQ(::poll(&more, 1, 0), 0) << "the line feed went on before the release ended";

  // 5 s on, SIGKILL ends the desktop engine, the release finishes and the held line feed reaches
  // the engine and comes back.
  clock.advance(5s);
  EXPECT_EQ(read_exactly(m_output.read.get(), 1), "\n");
  EXPECT_FALSE(table.contains(99));
  // Closing input lets the engine end and the run thread return.
  m_input.write.reset();
  run.join();
}

TEST_F(ConversationRunTest, EngineThatCannotStartExits126) {
  tasks::ManualClock clock;
  m_context.clock = &clock;
  const stdfs::path missing = m_home.path() / "no-engine";
  // 126 when the engine cannot be started, with the path and the system's error text on standard
  // error.
  EXPECT_EQ(run_conversation(missing, {}, std::nullopt, m_context), 126);
  m_error.write.reset();
  EXPECT_EQ(testing::read_to_end(m_error.read.get()),
            "Claude Code: " + missing.string() + ": No such file or directory\n");
}

TEST_F(ConversationRunTest, HandsBackWhenAnotherClientWritesWhileThePhoneIsIdle) {
  CountingClock clock;
  m_context.clock = &clock;
  const stdfs::path transcript = m_home.path() / ".claude/projects/p/s-1.jsonl";
  // The transcript exists from the start, so the first supervisor pass finds it and skips what it
  // holds.
  testing::write_all(transcript, "{}\n");

  std::string output;
  std::thread collect([&] { output = testing::read_to_end(m_output.read.get()); });
  int code = -1;
  std::thread run([&] {
    code = run_conversation(VELMO_FAKE_CLAUDE_ENGINE,
                            {"--input-format", "stream-json", "-r", "s-1"}, "s-1", m_context);
  });

  // First pass: the transcript is found; the phone has been idle for only 2 s.
  ASSERT_TRUE(clock.wait_for_sleeps(1));
  clock.advance(2s);
  // By the second sleep the run has made its second pass; only then does another client append its
  // line.
  ASSERT_TRUE(clock.wait_for_sleeps(2));
  {
    fs::UniqueFd fd(::open(transcript.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    const std::string line = R"({"entrypoint":"claude-desktop","type":"user"})"
                             "\n";
    ASSERT_TRUE(write_fully(fd.get(), line));
  }
  // Two more seconds of idleness, and the next pass sees the claude-desktop line and hands back.
  clock.advance(2s);
  run.join();
  m_output.write.reset();
  collect.join();

  // The engine ended by the stop signal after a hand-back: exit code 0.
  EXPECT_EQ(code, 0);
  // Nothing reached standard output: no input was sent and the engine was stopped.
  EXPECT_EQ(output, "");
  const auto messages = log_messages();
  ASSERT_EQ(messages.size(), 3u);
  // The engine's pid comes from the started message so the ended message can be matched exactly.
  const std::string pid =
      messages[0].substr(std::string_view("conversation s-1 started, engine ").size());
  EXPECT_EQ(messages[1], "session s-1: another client wrote while the phone is idle, handing back");
  EXPECT_EQ(messages[2], "conversation s-1 ended, engine " + pid + " code None (handed back)");
  // CHILD_PID is back at 0 once the run has returned.
  EXPECT_EQ(CHILD_PID.load(), 0);
}

}  // namespace
}  // namespace velmo::claude_handoff

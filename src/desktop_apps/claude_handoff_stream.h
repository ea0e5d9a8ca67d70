#pragma once

// Launcher mode: moving a stream of stream-JSON lines from one side to the other.
//
// The bytes go on as they come, unchanged and never re-serialised; a line is never held whole,
// however long it is. On the way each line's head (its envelope) is read by a scanner that
// keeps only the little it needs, so the hand-off can act on the line before the line's line
// feed has gone on: the reader on the far side cannot take the line up before then.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velmo::claude_handoff {

// The head of one stream-JSON line: the three keys launcher mode acts on.
struct Envelope {
  std::optional<std::string> type;
  std::optional<std::string> subtype;
  std::optional<std::string> session_id;

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// Reads the envelope of one line while its bytes go by, a piece at a time. The line must be
// one JSON object (ASCII white space " \t\n\f\r" around it allowed) whose keys `type`,
// `subtype` and `session_id` (each at most once) hold strings or null; every other key is
// checked only as JSON. Anything else has no envelope. Numbers are checked for their form
// only: launcher mode never reads one. Nesting deeper than the JSON reader's limit has no
// envelope. A kept text longer than `kKeptText` bytes is cut there: launcher mode acts on none
// that long, and a hostile line must not make it keep more.
class EnvelopeScanner {
 public:
  static constexpr std::size_t kKeptText = 256;

  // The next bytes of the line (its line feed included, when it has one).
  void feed(std::string_view bytes);
  // The envelope of the line fed so far; the scanner then starts on a new line.
  std::optional<Envelope> finish();

 private:
  enum class Phase : std::uint8_t { Before, Inside, After, Failed };
  enum class Expect : std::uint8_t { FirstKeyOrEnd, Key, Colon, Value, FirstValueOrEnd, Next };
  enum class Token : std::uint8_t { None, String, Number, Literal };
  enum class StringState : std::uint8_t {
    Plain,
    Escape,     // after "\"
    Hex,        // inside "\uXXXX"
    LowEscape,  // after a high surrogate: the "\" of its low half
    LowU,       // the "u" of its low half
    LowHex,     // the low half's digits
    Utf8,       // inside a multi-byte character
  };
  enum class NumberState : std::uint8_t { Minus, Zero, Int, Dot, Frac, E, ESign, Exp };
  enum class Field : std::uint8_t { None, Type, Subtype, SessionId };

  const char* scan(const char* p, const char* end);
  const char* scan_string(const char* p, const char* end);
  const char* scan_number(const char* p, const char* end);
  const char* scan_structure(const char* p, const char* end);
  bool start_value(char c);
  bool open_container(bool object);
  void close_container();
  void value_done();
  void string_done();
  void keep(char c);
  void keep_code_point(std::uint32_t cp);
  void fail() { m_phase = Phase::Failed; }

  Phase m_phase = Phase::Before;
  Expect m_expect = Expect::FirstKeyOrEnd;
  Token m_token = Token::None;
  std::size_t m_depth = 0;
  // Bit i set: the container at depth i + 1 is an object.
  std::uint64_t m_objects[3] = {};

  StringState m_string = StringState::Plain;
  bool m_in_key = false;
  bool m_keeping = false;
  std::string m_kept;
  int m_hex_digits = 0;
  std::uint32_t m_unit = 0;
  std::uint32_t m_high = 0;
  int m_utf8_left = 0;
  unsigned char m_utf8_low = 0x80;
  unsigned char m_utf8_high = 0xBF;

  NumberState m_number = NumberState::Minus;
  std::string_view m_literal;
  std::size_t m_literal_at = 0;

  // The top-level key whose value comes next, and what was read for the three.
  Field m_field = Field::None;
  bool m_seen[4] = {};
  Envelope m_envelope;
};

// The envelope of a whole line.
std::optional<Envelope> envelope(std::string_view line);

// Fills the buffer with up to its size in bytes; 0 at the end of the stream.
using ReadSource = std::function<Result<std::size_t>(std::span<char>)>;
// Takes bytes on; false when they cannot be written.
using Sink = std::function<bool(std::string_view)>;

// A source reading a descriptor, interrupted reads retried.
ReadSource fd_source(int fd);

// Splits a byte stream into whole lines of any length, each with its line feed; a last line
// without one counts too. The bytes are never changed. Reads the source in blocks of 8 KiB. For
// what is read line by line (a transcript's first lines); a stream that only passes through
// goes by `pump_lines`.
class LineReader {
 public:
  static constexpr std::size_t kBlockSize = 8192;

  explicit LineReader(ReadSource source, std::size_t block_size = kBlockSize);

  // The next line; none at the end of the stream. A failing source is returned as its error,
  // and the part of a line read before it is lost.
  Result<std::optional<std::string>> next();

 private:
  ReadSource m_source;
  std::vector<char> m_block;
  std::size_t m_begin = 0;
  std::size_t m_end = 0;
  bool m_ended = false;
};

// The bytes of the block being moved that were read before the current line's line feed and
// have not gone to the sink yet.
class HeldBytes {
 public:
  HeldBytes(const Sink& sink, const char* block) : m_sink(sink), m_block(block) {}

  // Sends them now; false when the sink failed.
  bool send();
  // Those bytes now run up to `offset` in the block.
  void hold_until(std::size_t offset) { m_until = offset; }
  bool failed() const { return m_failed; }

 private:
  const Sink& m_sink;
  const char* m_block;
  std::size_t m_sent = 0;
  std::size_t m_until = 0;
  bool m_failed = false;
};

// What runs at the end of each line, with the line's envelope.
using LineEnd = std::function<void(const std::optional<Envelope>&, HeldBytes&)>;

enum class PumpEnd { EndOfStream, ReadFailed, WriteFailed };

// A pipe's whole capacity: one read takes what the writer has put in it.
inline constexpr std::size_t kPumpBlockSize = 64 * 1024;

// Moves `source` to `sink` unchanged, in blocks of up to `block_size` bytes as they are read.
// At the end of each line (its line feed, or the end of the stream for a last line without
// one) `at_line_end` runs before that line feed goes to the sink; bytes read before it may
// still be held back (`HeldBytes::send` sends them first, for a step that takes long). Runs to
// the end of the stream or the first failure; a line cut short by a failing source gets no
// line-end step.
PumpEnd pump_lines(const ReadSource& source, const Sink& sink, const LineEnd& at_line_end,
                   std::size_t block_size = kPumpBlockSize);

}  // namespace velmo::claude_handoff

/*
 * Reads the head of each stream-JSON line while the line's bytes are moved on unchanged.
 * EnvelopeScanner is a state machine that may be fed a line in any split: `scan` dispatches on the
 * phase and the open token, and `finish` answers the envelope and resets the scanner for the next
 * line. `pump_lines` reads blocks from a ReadSource and feeds each line's bytes to one scanner. It
 * holds the bytes before every line feed in a HeldBytes, so the line-end step runs before that
 * line feed reaches the sink. LineReader is the separate, buffering path for reading whole lines.
 */
#include "desktop_apps/claude_handoff_stream.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/json.h"

namespace velmo::claude_handoff {
namespace {

// The same limit as the JSON reader's, so a line reads the same either way.
constexpr std::size_t kMaxDepth = json::kMaxDepth;
// `m_objects` has three 64-bit words, so at most 192 levels fit; a larger reader limit would index
// past the array.
static_assert(kMaxDepth <= 3 * 64, "one bit per level in EnvelopeScanner::m_objects");

// Bytes that stand for themselves inside a string: what a long text is almost all made of.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> table{};
  // Only printable ASCII is plain. Control bytes, the quote, the backslash and every byte from
  // 0x80 up leave the fast path so the string scanner can check them.
  for (int c = 0x20; c < 0x80; ++c)
    table[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return table;
}();

// The white space a line may have around its object, form feed included.
bool is_edge_space(char c) {
  // `is_json_space` below lacks form feed, so a form feed is accepted only before or after the
  // object and fails between tokens.
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Sixteen bytes as one value (GCC's vector extension: SSE2 on x86-64, NEON on ARM); a
// comparison gives each byte all ones where it holds.
using Bytes16 = signed char __attribute__((vector_size(16)));

// Skips the bytes that stand for themselves, sixteen at a time while there are sixteen: a long
// text moves at the speed of memory, not of a byte-by-byte loop.
const char* skip_plain(const char* p, const char* end) {
  // The vector loop needs sixteen readable bytes. The byte loop below finishes the tail, and also
  // the block the vector test stopped at, up to its first special byte.
  while (end - p >= 16) {
    Bytes16 v;
    std::memcpy(&v, p, sizeof v);
    // Signed bytes: those from 0x80 up are negative, so "below 0x20" takes them in too.
    const Bytes16 special = (v == '"') | (v == '\\') | (v < 0x20);
    // Any non-zero lane means a special byte lies in these sixteen; the block is then left to the
    // byte loop, which stops exactly on it.
    std::uint64_t halves[2];
    std::memcpy(halves, &special, sizeof halves);
    if ((halves[0] | halves[1]) != 0) break;
    p += 16;
  }
  while (p < end && kPlain[static_cast<unsigned char>(*p)])
    ++p;
  return p;
}

// -1 marks a byte that is not a hex digit; the caller fails the line on it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// EnvelopeScanner

void EnvelopeScanner::feed(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  // Stops early once the line has failed: the rest of the line is not looked at, and `finish`
  // answers no envelope.
  while (p < end && m_phase != Phase::Failed)
    p = scan(p, end);
}

std::optional<Envelope> EnvelopeScanner::finish() {
  std::optional<Envelope> out;
  // Only a line whose top-level object closed, with nothing but edge white space after it, has an
  // envelope; a blank or unclosed line has none. Resetting by assignment clears depth, seen keys
  // and kept text, so nothing leaks into the next line.
  if (m_phase == Phase::After) out = std::move(m_envelope);
  *this = EnvelopeScanner();
  return out;
}

const char* EnvelopeScanner::scan(const char* p, const char* end) {
  switch (m_phase) {
    case Phase::Before:
      while (p < end && is_edge_space(*p))
        ++p;
      if (p == end) return p;
      // The line must start with an object; an array, a string or a bare value at the top fails.
      if (*p != '{') {
        fail();
        return end;
      }
      m_phase = Phase::Inside;
      open_container(true);
      return p + 1;
    case Phase::After:
      while (p < end && is_edge_space(*p))
        ++p;
      // After the closing brace only edge white space, such as the line feed, may follow; any
      // other byte, even a second object, fails.
      if (p < end) fail();
      return end;
    case Phase::Failed:
      return end;
    case Phase::Inside:
      break;
  }
  switch (m_token) {
    case Token::String:
      return scan_string(p, end);
    case Token::Number:
      return scan_number(p, end);
    case Token::Literal:
      // A literal is matched one byte per call, its first letter having been taken in
      // `start_value`; "nul" followed by a comma fails on the comma.
      if (*p != m_literal[m_literal_at]) {
        fail();
        return end;
      }
      if (++m_literal_at == m_literal.size()) {
        m_token = Token::None;
        value_done();
      }
      return p + 1;
    case Token::None:
      break;
  }
  return scan_structure(p, end);
}

const char* EnvelopeScanner::scan_structure(const char* p, const char* end) {
  while (p < end && is_json_space(*p))
    ++p;
  if (p == end) return p;
  const char c = *p++;
  // Bit depth-1 tells whether the innermost open container is an object, which decides what a
  // comma leads to and which closer is accepted.
  const bool in_object = (m_objects[(m_depth - 1) / 64] >> ((m_depth - 1) % 64)) & 1;
  switch (m_expect) {
    case Expect::FirstKeyOrEnd:
      // The empty object closes here; after a comma only `Key` is expected, so a trailing comma as
      // in {"a":1,} fails.
      if (c == '}') {
        close_container();
        return p;
      }
      [[fallthrough]];
    case Expect::Key:
      if (c != '"') break;
      m_token = Token::String;
      m_string = StringState::Plain;
      m_in_key = true;
      // Only top-level keys are kept, so a nested "type" never sets the envelope.
      m_keeping = m_depth == 1;
      m_kept.clear();
      return p;
    case Expect::Colon:
      if (c != ':') break;
      m_expect = Expect::Value;
      return p;
    case Expect::FirstValueOrEnd:
      // Likewise the empty array; a trailing comma in an array fails, since `Value` does not
      // accept ']'.
      if (c == ']') {
        close_container();
        return p;
      }
      [[fallthrough]];
    case Expect::Value:
      if (!start_value(c)) break;
      return p;
    case Expect::Next:
      if (c == ',') {
        m_expect = in_object ? Expect::Key : Expect::Value;
        return p;
      }
      if (c != (in_object ? '}' : ']')) break;
      close_container();
      return p;
  }
  fail();
  return end;
}

bool EnvelopeScanner::start_value(char c) {
  // The three keys hold a string or null; anything else means no envelope.
  const bool kept = m_depth == 1 && m_field != Field::None;
  switch (c) {
    case '{':
    case '[':
      // `!kept` rejects a container under one of the three keys. A false from open_container past
      // the depth limit fails the line too.
      return !kept && open_container(c == '{');
    case '"':
      m_token = Token::String;
      m_string = StringState::Plain;
      m_in_key = false;
      m_keeping = kept;
      m_kept.clear();
      return true;
    case 't':
    case 'f':
    case 'n':
      // For a kept key null is the only literal allowed, and it leaves the field unset, as if the
      // key were absent.
      if (kept && c != 'n') return false;
      m_token = Token::Literal;
      m_literal = c == 't' ? "true" : c == 'f' ? "false" : "null";
      m_literal_at = 1;
      return true;
    default:
      // A number must start with '-' or a digit, so "+1" or ".5" fails.
      if (kept || (c != '-' && !is_digit(c))) return false;
      m_token = Token::Number;
      m_number = c == '-' ? NumberState::Minus : c == '0' ? NumberState::Zero : NumberState::Int;
      return true;
  }
}

bool EnvelopeScanner::open_container(bool object) {
  // Past the limit start_value returns false and scan_structure fails the line.
  if (m_depth >= kMaxDepth) return false;
  // For example, opening the third level sets or clears bit 2 of word 0, and depth 64 uses bit 0
  // of word 1.
  const std::uint64_t bit = std::uint64_t{1} << (m_depth % 64);
  if (object) {
    m_objects[m_depth / 64] |= bit;
  } else {
    m_objects[m_depth / 64] &= ~bit;
  }
  ++m_depth;
  m_expect = object ? Expect::FirstKeyOrEnd : Expect::FirstValueOrEnd;
  return true;
}

void EnvelopeScanner::close_container() {
  // Closing the top-level object ends the line's body; a nested close counts as one finished value
  // in its parent.
  if (--m_depth == 0) {
    m_phase = Phase::After;
    return;
  }
  value_done();
}

void EnvelopeScanner::value_done() {
  m_expect = Expect::Next;
  // Resetting `m_field` means the next key must be read again before anything is kept.
  m_field = Field::None;
}

void EnvelopeScanner::string_done() {
  m_token = Token::None;
  // A string value goes into the envelope only when it belongs to one of the three top-level keys.
  // An over-long one is stored cut at `kKeptText`.
  if (!m_in_key) {
    if (m_keeping) {
      switch (m_field) {
        case Field::Type:
          m_envelope.type = m_kept;
          break;
        case Field::Subtype:
          m_envelope.subtype = m_kept;
          break;
        case Field::SessionId:
          m_envelope.session_id = m_kept;
          break;
        case Field::None:
          break;
      }
    }
    value_done();
    return;
  }
  m_expect = Expect::Colon;
  if (!m_keeping) return;
  // A top-level key names the field its value fills; any other key leaves Field::None, and its
  // value is only checked.
  m_field = m_kept == "type"         ? Field::Type
            : m_kept == "subtype"    ? Field::Subtype
            : m_kept == "session_id" ? Field::SessionId
                                     : Field::None;
  if (m_field == Field::None) return;
  bool& seen = m_seen[static_cast<std::size_t>(m_field)];
  // A repeated one of the three keys fails the line, so two different session ids are never both
  // read.
  if (seen) fail();  // given twice
  seen = true;
}

void EnvelopeScanner::keep(char c) {
  // Stops quietly at `kKeptText` bytes: the scan goes on, and only the kept copy is shorter.
  if (m_kept.size() < kKeptText) m_kept.push_back(c);
}

void EnvelopeScanner::keep_code_point(std::uint32_t cp) {
  if (!m_keeping) return;
  // Encodes as UTF-8; for example, U+00E9 becomes 0xC3 0xA9, and U+1F600 becomes four bytes
  // starting with 0xF0.
  if (cp < 0x80) {
    keep(static_cast<char>(cp));
  } else if (cp < 0x800) {
    keep(static_cast<char>(0xC0 | (cp >> 6)));
    keep(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    keep(static_cast<char>(0xE0 | (cp >> 12)));
    keep(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    keep(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    keep(static_cast<char>(0xF0 | (cp >> 18)));
    keep(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    keep(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    keep(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

const char* EnvelopeScanner::scan_string(const char* p, const char* end) {
  while (p < end) {
    switch (m_string) {
      case StringState::Plain: {
        const char* run = p;
        p = skip_plain(p, end);
        // The plain run is appended in one piece, cut to the room left under `kKeptText`.
        if (m_keeping && m_kept.size() < kKeptText) {
          const auto room = kKeptText - m_kept.size();
          m_kept.append(run, std::min(room, static_cast<std::size_t>(p - run)));
        }
        // A string may end mid-block; its state stays in `m_string` for the next feed.
        if (p == end) return p;
        const auto c = static_cast<unsigned char>(*p++);
        if (c == '"') {
          string_done();
          return p;
        }
        if (c == '\\') {
          m_string = StringState::Escape;
          continue;
        }
        // The first byte of a character of two to four bytes, with the range its second byte
        // must lie in: no overlong forms, no UTF-16 surrogates, nothing past U+10FFFF.
        m_utf8_low = 0x80;
        m_utf8_high = 0xBF;
        // For example, 0xE0 then 0x9F fails as overlong, 0xED then 0xA0 fails as a surrogate, and
        // 0xF4 then 0x90 fails as past U+10FFFF. The bytes 0xC0, 0xC1 and 0xF5 up fail here.
        if (c >= 0xC2 && c <= 0xDF) {
          m_utf8_left = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
          m_utf8_left = 2;
          if (c == 0xE0) m_utf8_low = 0xA0;
          if (c == 0xED) m_utf8_high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
          m_utf8_left = 3;
          if (c == 0xF0) m_utf8_low = 0x90;
          if (c == 0xF4) m_utf8_high = 0x8F;
        } else {
          fail();  // a control character, or no first byte of a character
          return end;
        }
        if (m_keeping) keep(static_cast<char>(c));
        m_string = StringState::Utf8;
        continue;
      }
      case StringState::Utf8: {
        const auto c = static_cast<unsigned char>(*p++);
        if (c < m_utf8_low || c > m_utf8_high) {
          fail();
          return end;
        }
        if (m_keeping) keep(static_cast<char>(c));
        m_utf8_low = 0x80;
        m_utf8_high = 0xBF;
        // Only the second byte has the narrowed range; the later ones take 0x80 to 0xBF.
        if (--m_utf8_left == 0) m_string = StringState::Plain;
        continue;
      }
      case StringState::Escape: {
        const char c = *p++;
        // Set before the switch so each one-letter escape returns to Plain; only 'u' moves on.
        m_string = StringState::Plain;
        switch (c) {
          case '"':
          case '\\':
          case '/':
            keep_code_point(static_cast<unsigned char>(c));
            continue;
          case 'b':
            keep_code_point('\b');
            continue;
          case 'f':
            keep_code_point('\f');
            continue;
          case 'n':
            keep_code_point('\n');
            continue;
          case 'r':
            keep_code_point('\r');
            continue;
          case 't':
            keep_code_point('\t');
            continue;
          case 'u':
            m_string = StringState::Hex;
            m_hex_digits = 0;
            m_unit = 0;
            continue;
          default:
            fail();
            return end;
        }
      }
      case StringState::Hex:
      case StringState::LowHex: {
        const int digit = hex_value(*p++);
        if (digit < 0) {
          fail();
          return end;
        }
        m_unit = m_unit * 16 + static_cast<std::uint32_t>(digit);
        if (++m_hex_digits < 4) continue;
        const bool low = m_unit >= 0xDC00 && m_unit <= 0xDFFF;
        if (m_string == StringState::LowHex) {
          if (!low) {
            fail();
            return end;
          }
          keep_code_point(0x10000 + ((m_high - 0xD800) << 10) + (m_unit - 0xDC00));
          m_string = StringState::Plain;
          continue;
        }
        if (low) {  // a low half on its own
          fail();
          return end;
        }
        if (m_unit >= 0xD800 && m_unit <= 0xDBFF) {
          m_high = m_unit;
          m_string = StringState::LowEscape;
          continue;
        }
        keep_code_point(m_unit);
        m_string = StringState::Plain;
        continue;
      }
      case StringState::LowEscape:
      case StringState::LowU: {
        const char expected = m_string == StringState::LowEscape ? '\\' : 'u';
        if (*p++ != expected) {
          fail();
          return end;
        }
        if (m_string == StringState::LowEscape) {
          m_string = StringState::LowU;
        } else {
          m_string = StringState::LowHex;
          m_hex_digits = 0;
          m_unit = 0;
        }
        continue;
      }
    }
  }
  return p;
}

const char* EnvelopeScanner::scan_number(const char* p, const char* end) {
  for (; p < end; ++p) {
    const char c = *p;
    const bool digit = is_digit(c);
    const bool exponent = c == 'e' || c == 'E';
    switch (m_number) {
      case NumberState::Minus:
        if (!digit) break;
        m_number = c == '0' ? NumberState::Zero : NumberState::Int;
        continue;
      case NumberState::Zero:
      case NumberState::Int:
      case NumberState::Frac:
        if (digit) {
          // After a lone 0 a digit fails, so "01" has no envelope, while "0.1" and "0e5" pass.
          if (m_number == NumberState::Zero) break;  // no leading zeros
          continue;
        }
        // A dot inside the fraction ends the number, and the structure scanner then fails on it.
        if (c == '.' && m_number != NumberState::Frac) {
          m_number = NumberState::Dot;
          continue;
        }
        if (exponent) {
          m_number = NumberState::E;
          continue;
        }
        // Numbers have no closing mark, so the byte after one is left for the structure scanner.
        m_token = Token::None;
        value_done();
        return p;  // this byte belongs to what follows the number
      case NumberState::Dot:
        if (!digit) break;
        m_number = NumberState::Frac;
        continue;
      // An exponent needs at least one digit after its optional sign; "1e," fails.
      case NumberState::E:
        if (c == '+' || c == '-') {
          m_number = NumberState::ESign;
          continue;
        }
        [[fallthrough]];
      case NumberState::ESign:
        if (!digit) break;
        m_number = NumberState::Exp;
        continue;
      case NumberState::Exp:
        if (digit) continue;
        m_token = Token::None;
        value_done();
        return p;
    }
    fail();
    return end;
  }
  // The block ended mid-number, and the state carries over to the next feed.
  return p;
}

// Same result as feeding the line in any pieces.
std::optional<Envelope> envelope(std::string_view line) {
  EnvelopeScanner scanner;
  scanner.feed(line);
  return scanner.finish();
}

// ---------------------------------------------------------------------------------------------
// Moving the stream

ReadSource fd_source(int fd) {
  return [fd](std::span<char> into) -> Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, into.data(), into.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      // EINTR retries the read; any other errno becomes the error. A 0 passes through as the end.
      if (errno != EINTR) return AppError::io_errno(errno);
    }
  };
}

// The block has at least one byte, so a size of zero cannot make a read that never advances.
LineReader::LineReader(ReadSource source, std::size_t block_size)
    : m_source(std::move(source)), m_block(std::max<std::size_t>(block_size, 1)) {}

Result<std::optional<std::string>> LineReader::next() {
  std::string line;
  for (;;) {
    // Bytes left from the previous read are used first; a line spanning reads is built up in
    // `line`.
    if (m_begin < m_end) {
      const char* start = m_block.data() + m_begin;
      const std::size_t available = m_end - m_begin;
      const void* newline = std::memchr(start, '\n', available);
      const std::size_t take =
          newline != nullptr
              ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1
              : available;
      line.append(start, take);
      m_begin += take;
      if (newline != nullptr) return std::optional<std::string>(std::move(line));
    }
    if (m_ended) {
      // At the end a pending partial line is answered once; after that every call answers none.
      if (line.empty()) return std::optional<std::string>();
      return std::optional<std::string>(std::move(line));
    }
    m_begin = 0;
    m_end = 0;
    // An error returns here, and the bytes gathered in `line` are dropped.
    const std::size_t n = VELMO_TRY(m_source(std::span<char>(m_block)));
    if (n == 0) {
      m_ended = true;
    } else {
      // Clamped, so a source that reports more than the buffer cannot make the reader run past it.
      m_end = std::min(n, m_block.size());
    }
  }
}

bool HeldBytes::send() {
  if (m_failed) return false;
  if (m_sent < m_until) {
    if (!m_sink(std::string_view(m_block + m_sent, m_until - m_sent))) {
      // A failure sticks: every later send answers false without calling the sink.
      m_failed = true;
      return false;
    }
    m_sent = m_until;
  }
  return true;
}

PumpEnd pump_lines(const ReadSource& source, const Sink& sink, const LineEnd& at_line_end,
                   std::size_t block_size) {
  std::vector<char> block(std::max<std::size_t>(block_size, 1));
  EnvelopeScanner scanner;
  bool in_line = false;  // bytes of a line without its end have been scanned
  for (;;) {
    const Result<std::size_t> read = source(std::span<char>(block));
    if (!read.has_value()) return PumpEnd::ReadFailed;
    const std::size_t n = std::min(*read, block.size());
    // A fresh HeldBytes per block, since its offsets are positions in this block; everything held
    // is sent before the next read reuses the buffer.
    HeldBytes held(sink, block.data());
    if (n == 0) {
      // A last line without a line feed still gets its step. Nothing of it is held then, because
      // its bytes went out with earlier blocks.
      if (in_line) at_line_end(scanner.finish(), held);
      return PumpEnd::EndOfStream;
    }
    std::size_t pos = 0;
    while (pos < n) {
      const char* start = block.data() + pos;
      const void* found = std::memchr(start, '\n', n - pos);
      if (found == nullptr) {
        scanner.feed(std::string_view(start, n - pos));
        in_line = true;
        break;
      }
      const auto line_feed =
          static_cast<std::size_t>(static_cast<const char*>(found) - block.data());
      // The scanner gets the line feed too, as trailing white space.
      scanner.feed(std::string_view(start, line_feed + 1 - pos));
      // Holds the bytes before this line feed; the line feed itself is held only by a later call,
      // so it cannot reach the sink before the step. For example, with block "a\nb": 'a' is held,
      // the step runs, then all three bytes go at the block's end unless the step sent 'a' first.
      held.hold_until(line_feed);
      at_line_end(scanner.finish(), held);
      // A step whose send failed ends the pump at once.
      if (held.failed()) return PumpEnd::WriteFailed;
      in_line = false;
      pos = line_feed + 1;
    }
    // The rest of the block goes out before the next read, including the last line feed and a
    // partial next line.
    held.hold_until(n);
    if (!held.send()) return PumpEnd::WriteFailed;
  }
}

}  // namespace velmo::claude_handoff

/*
 * Turns JSON text into an ordered_json tree with a hand-written recursive-descent Parser, reads
 * typed values back out of the tree, and writes trees as compact or pretty text. In strict mode
 * the Parser fails at the first doubled object key. Otherwise the later value takes the first
 * key's position and each doubling is recorded in the Document. index_doubled_keys then prunes and
 * sorts those records, so ObjectReader::find reports a doubled key only when a reader asks for
 * that field. The read_value specializations go by the stored number type and name a refused value
 * only by its kind. Writer checks UTF-8 and escapes control bytes.
 */
#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <unordered_map>

#include "core/text.h"

namespace velmo::json {
namespace {

using object_t = ordered_json::object_t;
using array_t = ordered_json::array_t;

// Objects up to this many members find a doubled key by a linear scan, as ordered_json itself
// does; beyond it an index keeps a hostile object with thousands of keys from costing O(n²).
constexpr std::size_t kLinearKeyScan = 16;

// Decodes the well-formed UTF-8 sequence at `p` (first byte >= 0x80); returns its length, or 0
// when the bytes there are not well-formed.
std::size_t utf8_sequence_length(const char* p, const char* end) {
  // Bytes are read as unsigned so the range tests below hold whatever the signedness of char;
  // byte(0) is read before any bounds check, so the caller must have p < end.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(p[k]); };
  const unsigned char b0 = byte(0);
  std::size_t len = 0;
  // The allowed range of the second byte, by default the continuation range 0x80..0xBF and
  // narrowed below for E0 (overlong forms), ED (surrogates), F0 (overlong forms) and F4 (past
  // U+10FFFF).
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only encode ASCII in an overlong form; 0xF5 and
  // above go to the final branch and yield 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // UTF-16 surrogates are not characters
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text yields 0 before any continuation byte is read.
  if (static_cast<std::size_t>(end - p) < len) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  // E2 82 AC gives len 3: 0x82 lies within lo..hi and 0xAC within 0x80..0xBF, so it returns 3.
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  }
  return len;
}

// The caller passes a scalar value no higher than 0x10FFFF; parse_escape joins surrogate pairs
// before this runs. Example: 0xE9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// -1 marks a byte that is not hex; parse_hex4 turns it into "invalid escape".
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The shortest digits that read back as `d` (finite), laid out as plain decimals while the
// decimal point falls within 16 places of the digits and with an exponent beyond that, keeping
// ".0" on whole numbers: 100.0, 0.0001, 1e16, 1.5e-7.
void append_double(std::string& out, double d) {
  // to_chars without a precision gives the shortest digits that read back as d. Forty bytes is
  // ample for any scientific double.
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  // The mantissa part before 'e' holds at most e characters, so digits never grows past this.
  digits.reserve(e);
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  // The '+' was stripped just above because from_chars does not accept a leading plus sign.
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  // Example: 100.0 is "1e+02", so digits "1", exponent 2, point 3. Since length 1 <= 3 the output
  // is "1", then "00", then ".0".
  const int point = exponent + 1;  // digits before the decimal point
  if (point > 0 && point <= 16) {
    if (length <= point) {
      out += digits;
      out.append(static_cast<std::size_t>(point - length), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out += '.';
      out.append(digits, static_cast<std::size_t>(point));
    }
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
}

template <typename Int>
void append_integer(std::string& out, Int n) {
  // Twenty-four bytes hold the longest 64-bit value, the 20 characters of INT64_MIN.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// How a refused value is named in failure texts: by its kind alone. The value itself is never
// quoted, since an answer's values (a token among them) must not reach an error text.
std::string_view kind(const ordered_json& value) {
  // A discarded value is named like null.
  switch (value.type()) {
    case ordered_json::value_t::null:
    case ordered_json::value_t::discarded:
      return "null";
    case ordered_json::value_t::boolean:
      return "boolean";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
      return "integer";
    case ordered_json::value_t::number_float:
      return "floating point";
    case ordered_json::value_t::string:
      return "string";
    case ordered_json::value_t::array:
      return "sequence";
    case ordered_json::value_t::object:
      return "map";
    case ordered_json::value_t::binary:
      return "byte array";
  }
  std::unreachable();
}

// "invalid type: string, expected i64", or with the field that held it,
// "invalid type for field `id`: string, expected i64".
AppError refused(std::string_view what, const ordered_json& value, std::string_view expected,
                 std::string_view field) {
  // An empty field leaves out the " for field" part.
  std::string text(what);
  if (!field.empty()) text.append(" for field `").append(field).append("`");
  text.append(": ").append(kind(value)).append(", expected ").append(expected);
  return AppError::json(std::move(text));
}

AppError invalid_type(const ordered_json& value, std::string_view expected,
                      std::string_view field = {}) {
  return refused("invalid type", value, expected, field);
}

AppError invalid_value(const ordered_json& value, std::string_view expected,
                       std::string_view field) {
  return refused("invalid value", value, expected, field);
}

AppError duplicate_field(std::string_view key) {
  return AppError::json("duplicate field `" + std::string(key) + "`");
}

std::string at_position(std::size_t line, std::size_t column) {
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

// Recursive descent over the text; each parse function reports its first failure through
// `fail` and returns false, so the error text is built once.
class Parser {
 public:
  // Remember records each doubled key in the Document and goes on; Refuse fails the parse at the
  // first one.
  enum class Doubling { Remember, Refuse };

  Parser(std::string_view text, Doubling doubling)
      : m_p(text.data()),
        m_end(text.data() + text.size()),
        m_line_start(text.data()),
        m_doubling(doubling) {}

  // m_document points at this local Document only while parsing, for note_doubled to append to.
  Result<Document> run() {
    Document document;
    m_document = &document;
    if (!parse_value(document.m_root, 0)) return std::move(*m_error);
    skip_white_space();
    if (m_p != m_end) {
      // Passing m_p + 1 makes the column count the first stray byte itself.
      fail("trailing characters", m_p + 1);
      return std::move(*m_error);
    }
    // This runs only after a full parse, when m_replaced holds every structured value that a
    // doubled key overwrote.
    document.index_doubled_keys(m_replaced);
    return document;
  }

 private:
  // Line and column of the last byte read when a failure was found (`at` is just past it):
  // lines count from 1, columns in bytes from 1, and 0 means nothing was read on that line.
  // Line breaks outside strings are counted as white space is skipped; inside a string one is
  // read only as the failing byte. So this costs nothing, even for many doubled keys.
  std::pair<std::size_t, std::size_t> position(const char* at) const {
    // The last byte read is a newline only when a raw line break fails inside a string. It is
    // reported as column 0 of the next line, since skip_white_space never advanced m_line for it.
    if (at > m_line_start && at[-1] == '\n') return {m_line + 1, 0};
    return {m_line, static_cast<std::size_t>(at - m_line_start)};
  }

  // Only the message and position are kept; each caller returns the false up the recursion, and
  // run hands m_error back.
  bool fail(std::string_view message, const char* at) {
    const auto [line, column] = position(at);
    m_error = AppError::json(std::string(message) + at_position(line, column));
    return false;
  }

  // '\r' is plain white space and only '\n' starts a line, so a CRLF ending counts one line.
  void skip_white_space() {
    while (m_p < m_end) {
      const char c = *m_p;
      if (c == ' ' || c == '\t' || c == '\r') {
        ++m_p;
      } else if (c == '\n') {
        ++m_p;
        ++m_line;
        m_line_start = m_p;
      } else {
        break;
      }
    }
  }

  // Depth grows only on entering an object or array, and the limit is checked there against
  // kMaxDepth.
  bool parse_value(ordered_json& out, std::size_t depth) {
    skip_white_space();
    if (m_p == m_end) return fail("EOF while parsing a value", m_end);
    switch (*m_p) {
      case '{':
        return parse_object(out, depth + 1);
      case '[':
        return parse_array(out, depth + 1);
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        // The value is set before the literal is checked; a failed literal fails the whole parse,
        // so the early value is never seen.
        out = true;
        return parse_literal("true");
      case 'f':
        out = false;
        return parse_literal("false");
      case 'n':
        out = nullptr;
        return parse_literal("null");
      default:
        // A leading '+' or '.' is not a number start here and gets "expected value".
        if (*m_p == '-' || is_digit(*m_p)) return parse_number(out);
        return fail("expected value", m_p + 1);
    }
  }

  // "tru" at the end of the text gives the EOF failure, and "trux" gives "expected ident" at the
  // 'x'.
  bool parse_literal(std::string_view word) {
    for (char c : word) {
      if (m_p == m_end) return fail("EOF while parsing a value", m_end);
      if (*m_p != c) return fail("expected ident", m_p + 1);
      ++m_p;
    }
    return true;
  }

  bool parse_object(ordered_json& out, std::size_t depth) {
    ++m_p;  // '{'
    // The depth check comes after the '{' is consumed, so the reported column includes it.
    if (depth > kMaxDepth) return fail("recursion limit exceeded", m_p);
    out = ordered_json::object();
    object_t& members = out.get_ref<object_t&>();
    // ordered_map indexes by key; its vector base indexes by position.
    object_t::Container& list = members;
    // Filled only once the object reaches kLinearKeyScan members. From then on each new key is
    // added with the position it is about to take, which stays right because members never shrink
    // during the parse.
    std::unordered_map<std::string, std::size_t> index;

    skip_white_space();
    if (m_p == m_end) return fail("EOF while parsing an object", m_end);
    if (*m_p == '}') {
      ++m_p;
      return true;
    }
    while (true) {
      if (*m_p != '"') return fail("key must be a string", m_p + 1);
      std::string key;
      if (!parse_string(key)) return false;
      // The doubling's line and column point just past the key's closing quote.
      const char* key_end = m_p;

      // members.size() marks "not found"; any smaller value is the position of an earlier member
      // with the same key.
      std::size_t existing = members.size();
      if (members.size() < kLinearKeyScan) {
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (list[i].first == key) {
            existing = i;
            break;
          }
        }
      } else {
        // On first use the index is built from every member so far; later keys keep it current
        // through the emplace below.
        if (index.empty()) {
          for (std::size_t i = 0; i < members.size(); ++i)
            index.emplace(list[i].first, i);
        }
        const auto [it, inserted] = index.emplace(key, members.size());
        if (!inserted) existing = it->second;
      }
      // In Refuse mode the parse fails here, before the doubled key's value is read.
      if (existing != members.size() && !note_doubled(members, key, key_end)) return false;

      skip_white_space();
      if (m_p == m_end) return fail("EOF while parsing an object", m_end);
      if (*m_p != ':') return fail("expected `:`", m_p + 1);
      ++m_p;

      if (existing != members.size()) {
        // The later value counts, at the first one's position. The earlier one is kept until
        // the parse ends: freed now, its objects' memory could be handed to objects parsed
        // later, which would then inherit the doubled keys noted for it.
        ordered_json later;
        if (!parse_value(later, depth)) return false;
        // Only objects and arrays are kept, since a scalar holds no object that a doubling record
        // could point to.
        if (list[existing].second.is_structured()) {
          m_replaced.push_back(std::move(list[existing].second));
        }
        list[existing].second = std::move(later);
      } else {
        // The member is appended with a null value first, so its value is parsed in place.
        // Example: {"a":1,} fails below with "trailing comma".
        members.emplace_back(std::move(key), ordered_json());
        if (!parse_value(members.back().second, depth)) return false;
      }

      skip_white_space();
      if (m_p == m_end) return fail("EOF while parsing an object", m_end);
      if (*m_p == '}') {
        ++m_p;
        return true;
      }
      if (*m_p != ',') return fail("expected `,` or `}`", m_p + 1);
      ++m_p;
      skip_white_space();
      if (m_p == m_end) return fail("EOF while parsing an object", m_end);
      if (*m_p == '}') return fail("trailing comma", m_p + 1);
    }
  }

  // The object's address identifies it later in doubled_key_error, so a record is only useful
  // while that object stays where it was parsed.
  bool note_doubled(const object_t& members, const std::string& key, const char* key_end) {
    if (m_doubling == Doubling::Refuse) return fail("duplicate field `" + key + "`", key_end);
    const auto [line, column] = position(key_end);
    m_document->m_doubled.push_back({&members, key, line, column});
    return true;
  }

  bool parse_array(ordered_json& out, std::size_t depth) {
    ++m_p;  // '['
    if (depth > kMaxDepth) return fail("recursion limit exceeded", m_p);
    out = ordered_json::array();
    array_t& elements = out.get_ref<array_t&>();

    skip_white_space();
    if (m_p == m_end) return fail("EOF while parsing a list", m_end);
    if (*m_p == ']') {
      ++m_p;
      return true;
    }
    while (true) {
      // As in objects, each element is appended first and then parsed in place.
      elements.emplace_back();
      if (!parse_value(elements.back(), depth)) return false;
      skip_white_space();
      if (m_p == m_end) return fail("EOF while parsing a list", m_end);
      if (*m_p == ']') {
        ++m_p;
        return true;
      }
      if (*m_p != ',') return fail("expected `,` or `]`", m_p + 1);
      ++m_p;
      skip_white_space();
      if (m_p == m_end) return fail("EOF while parsing a list", m_end);
      if (*m_p == ']') return fail("trailing comma", m_p + 1);
    }
  }

  // The inner loop copies runs of plain ASCII in one append and stops only at a quote, a
  // backslash, a control byte or a byte >= 0x80, each of which needs a check.
  bool parse_string(std::string& out) {
    ++m_p;  // '"'
    while (true) {
      const char* run = m_p;
      while (m_p < m_end) {
        const auto c = static_cast<unsigned char>(*m_p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++m_p;
      }
      out.append(run, m_p);
      if (m_p == m_end) return fail("EOF while parsing a string", m_end);
      const auto c = static_cast<unsigned char>(*m_p);
      if (c == '"') {
        ++m_p;
        return true;
      }
      if (c == '\\') {
        if (!parse_escape(out)) return false;
      } else if (c < 0x20) {
        return fail("control character (\\u0000-\\u001F) found while parsing a string", m_p + 1);
      } else {
        // Non-ASCII bytes are copied as they are once well-formed: C3 A9 is accepted, while C0 80
        // gives "invalid unicode code point".
        const std::size_t n = utf8_sequence_length(m_p, m_end);
        if (n == 0) return fail("invalid unicode code point", m_p + 1);
        out.append(m_p, n);
        m_p += n;
      }
    }
  }

  bool parse_escape(std::string& out) {
    ++m_p;  // '\\'
    if (m_p == m_end) return fail("EOF while parsing a string", m_end);
    const char c = *m_p++;
    switch (c) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        // m_p is already past the escape letter, so the column points at it.
        return fail("invalid escape", m_p);
    }
    std::uint32_t cp = 0;
    if (!parse_hex4(cp)) return false;
    // A low surrogate cannot stand alone, so one that comes first is refused.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape", m_p);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u') {
        return fail("lone leading surrogate in hex escape", m_p);
      }
      m_p += 2;
      std::uint32_t low = 0;
      if (!parse_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape", m_p);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }

  // cp must start at 0; four hex digits give at most 0xFFFF.
  bool parse_hex4(std::uint32_t& cp) {
    for (int i = 0; i < 4; ++i) {
      if (m_p == m_end) return fail("EOF while parsing a string", m_end);
      const int d = hex_digit(*m_p++);
      if (d < 0) return fail("invalid escape", m_p);
      cp = cp * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  }

  // Checks the JSON number grammar by hand, then stores a plain integer that fits as uint64
  // (non-negative) or int64 (negative). Every other number is converted by from_chars over the
  // same text.
  bool parse_number(ordered_json& out) {
    const char* start = m_p;
    const bool negative = *m_p == '-';
    if (negative) ++m_p;
    if (m_p == m_end) return fail("EOF while parsing a value", m_end);

    // Integer part, accumulated while it fits; `magnitude` is the power of ten of the first
    // significant digit, needed only to tell overflow from underflow.
    std::uint64_t mantissa = 0;
    bool overflow = false;
    long magnitude = 0;
    bool significant = false;
    // A lone 0 is allowed, but 01 is refused.
    if (*m_p == '0') {
      ++m_p;
      if (m_p < m_end && is_digit(*m_p)) return fail("invalid number", m_p + 1);
    } else if (is_digit(*m_p)) {
      significant = true;
      while (m_p < m_end && is_digit(*m_p)) {
        const auto digit = static_cast<std::uint64_t>(*m_p - '0');
        // mantissa * 10 + digit exceeds the maximum exactly when mantissa > (max - digit) / 10.
        // After an overflow the digits stop adding but still count toward magnitude, so
        // 18446744073709551616 goes to the double path.
        if (mantissa > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
        if (!overflow) mantissa = mantissa * 10 + digit;
        ++magnitude;
        ++m_p;
      }
      // The integer digit count minus one: "123" leaves magnitude 2.
      --magnitude;
    } else {
      return fail("invalid number", m_p + 1);
    }

    bool is_float = false;
    if (m_p < m_end && *m_p == '.') {
      is_float = true;
      ++m_p;
      if (m_p == m_end) return fail("EOF while parsing a value", m_end);
      if (!is_digit(*m_p)) return fail("invalid number", m_p + 1);
      while (m_p < m_end && is_digit(*m_p)) {
        // Only while no significant digit has been seen: for "0.001" magnitude goes to -1, -2,
        // then -3 at the '1' and stops, matching 1e-3.
        if (!significant) {
          --magnitude;
          significant = *m_p != '0';
        }
        ++m_p;
      }
    }
    if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
      is_float = true;
      ++m_p;
      bool negative_exponent = false;
      if (m_p < m_end && (*m_p == '+' || *m_p == '-')) negative_exponent = *m_p++ == '-';
      if (m_p == m_end) return fail("EOF while parsing a value", m_end);
      if (!is_digit(*m_p)) return fail("invalid number", m_p + 1);
      long exponent = 0;
      while (m_p < m_end && is_digit(*m_p)) {
        // The exponent stops growing past a million to keep long from overflowing; only the sign
        // of magnitude is used later.
        if (exponent < 1'000'000) exponent = exponent * 10 + (*m_p - '0');
        ++m_p;
      }
      magnitude += negative_exponent ? -exponent : exponent;
    }

    if (!is_float && !overflow) {
      constexpr auto kMinMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|
      if (!negative) {
        out = mantissa;
        return true;
      }
      if (mantissa <= kMinMagnitude) {
        // -(2^63) cannot be formed by negating an int64, so INT64_MIN is taken directly. A
        // negative beyond it falls through to the double path.
        out = mantissa == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(mantissa);
        return true;
      }
    }

    double d = 0;
    const auto r = std::from_chars(start, m_p, d);
    // From the sign of magnitude, an out-of-range result is too large or too small: 1e400
    // (magnitude 400) fails, while 1e-400 (magnitude -400) becomes zero, keeping a leading minus.
    if (r.ec == std::errc::result_out_of_range) {
      if (magnitude > 0) return fail("number out of range", m_p);
      d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != m_p) {
      return fail("invalid number", m_p);
    }
    out = d;
    return true;
  }

  const char* m_p;
  const char* m_end;
  std::size_t m_line = 1;
  // The start of the current line, from which position counts columns.
  const char* m_line_start;
  Doubling m_doubling;
  Document* m_document = nullptr;
  // Overwritten objects and arrays, kept alive until the Parser is gone, so their addresses stay
  // taken while the rest is parsed.
  std::vector<ordered_json> m_replaced;
  std::optional<AppError> m_error;
};

namespace {

// std::less<> gives a total order even for pointers into unrelated objects, so records sort by
// object address, then by key.
bool doubled_before(const ordered_json::object_t* a_object, std::string_view a_key,
                    const ordered_json::object_t* b_object, std::string_view b_key) {
  if (a_object != b_object) return std::less<>()(a_object, b_object);
  return a_key < b_key;
}

// Every object inside `value`, `value` itself included.
void collect_objects(const ordered_json& value, std::vector<const ordered_json::object_t*>& out) {
  if (const auto* members = value.get_ptr<const ordered_json::object_t*>()) {
    out.push_back(members);
    for (const auto& [key, member] : *members)
      collect_objects(member, out);
  } else if (const auto* elements = value.get_ptr<const ordered_json::array_t*>()) {
    for (const auto& element : *elements)
      collect_objects(element, out);
  }
}

}  // namespace

void Document::index_doubled_keys(const std::vector<ordered_json>& replaced) {
  if (!replaced.empty() && !m_doubled.empty()) {
    // Doublings recorded inside an overwritten value name objects that are no longer in the tree.
    // They are found by address among every object of the replaced values and dropped.
    std::vector<const ordered_json::object_t*> gone;
    for (const auto& value : replaced)
      collect_objects(value, gone);
    std::sort(gone.begin(), gone.end(), std::less<>());
    std::erase_if(m_doubled, [&](const DoubledKey& d) {
      return std::binary_search(gone.begin(), gone.end(), d.object, std::less<>());
    });
  }
  // Sorted by object and key, keeping the earliest doubling of each, so that a reader's
  // lookup stays logarithmic however many keys a hostile document doubles.
  std::stable_sort(m_doubled.begin(), m_doubled.end(), [](const auto& a, const auto& b) {
    return doubled_before(a.object, a.key, b.object, b.key);
  });
  const auto same = [](const auto& a, const auto& b) {
    return a.object == b.object && a.key == b.key;
  };
  // std::unique keeps the first of each run, which the stable sort left as the first doubling
  // recorded: in {"a":1,"a":2,"a":3} the record at the second "a" stays.
  m_doubled.erase(std::unique(m_doubled.begin(), m_doubled.end(), same), m_doubled.end());
}

std::optional<std::string> Document::doubled_key_error(const ordered_json& object,
                                                       std::string_view key) const {
  if (m_doubled.empty()) return std::nullopt;
  // For a value that is not an object, members is null and the lookup simply finds no match.
  const auto* members = object.get_ptr<const object_t*>();
  const auto it = std::lower_bound(m_doubled.begin(), m_doubled.end(), key,
                                   [members](const DoubledKey& d, std::string_view k) {
                                     return doubled_before(d.object, d.key, members, k);
                                   });
  if (it == m_doubled.end() || it->object != members || it->key != key) return std::nullopt;
  return "duplicate field `" + it->key + "`" + at_position(it->line, it->column);
}

Result<Document> parse(std::string_view text) {
  return Parser(text, Parser::Doubling::Remember).run();
}

Result<ordered_json> parse_strict(std::string_view text) {
  // With Refuse nothing is recorded, so only the root is kept.
  Document document = VELMO_TRY(Parser(text, Parser::Doubling::Refuse).run());
  return std::move(document).take_root();
}

// nlohmann answers get_ptr<int64_t*> for its unsigned kind too (both are "integers"), so the
// number readers go by the stored type.

template <>
Result<std::int64_t> read_value<std::int64_t>(const ordered_json& value, std::string_view field) {
  // An unsigned value above INT64_MAX, such as 9223372036854775808, is the right kind but out of
  // range, so it gives "invalid value" rather than "invalid type".
  switch (value.type()) {
    case ordered_json::value_t::number_integer:
      return value.get_ref<const std::int64_t&>();
    case ordered_json::value_t::number_unsigned: {
      const std::uint64_t u = value.get_ref<const std::uint64_t&>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return invalid_value(value, "i64", field);
      return static_cast<std::int64_t>(u);
    }
    default:
      return invalid_type(value, "i64", field);
  }
}

template <>
Result<std::uint32_t> read_value<std::uint32_t>(const ordered_json& value, std::string_view field) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  switch (value.type()) {
    case ordered_json::value_t::number_integer: {
      const std::int64_t n = value.get_ref<const std::int64_t&>();
      // Both negatives and values above 4294967295 give "invalid value ..., expected u32".
      if (n < 0 || n > std::int64_t{kMax}) return invalid_value(value, "u32", field);
      return static_cast<std::uint32_t>(n);
    }
    case ordered_json::value_t::number_unsigned: {
      const std::uint64_t u = value.get_ref<const std::uint64_t&>();
      if (u > kMax) return invalid_value(value, "u32", field);
      return static_cast<std::uint32_t>(u);
    }
    default:
      return invalid_type(value, "u32", field);
  }
}

template <>
Result<std::uint64_t> read_value<std::uint64_t>(const ordered_json& value, std::string_view field) {
  switch (value.type()) {
    case ordered_json::value_t::number_integer:
      // The parser stores every non-negative integer as unsigned, so this one is negative.
      return invalid_value(value, "u64", field);
    case ordered_json::value_t::number_unsigned:
      return value.get_ref<const std::uint64_t&>();
    default:
      return invalid_type(value, "u64", field);
  }
}

template <>
Result<double> read_value<double>(const ordered_json& value, std::string_view field) {
  switch (value.type()) {
    case ordered_json::value_t::number_float:
      return value.get_ref<const double&>();
    // Integers are accepted as doubles; a uint64 past 2^53 is rounded to the nearest double.
    case ordered_json::value_t::number_integer:
      return static_cast<double>(value.get_ref<const std::int64_t&>());
    case ordered_json::value_t::number_unsigned:
      return static_cast<double>(value.get_ref<const std::uint64_t&>());
    default:
      return invalid_type(value, "f64", field);
  }
}

template <>
Result<std::string> read_value<std::string>(const ordered_json& value, std::string_view field) {
  if (const auto* s = value.get_ptr<const std::string*>()) return *s;
  return invalid_type(value, "a string", field);
}

template <>
Result<bool> read_value<bool>(const ordered_json& value, std::string_view field) {
  if (const auto* b = value.get_ptr<const bool*>()) return *b;
  return invalid_type(value, "a boolean", field);
}

// Returns a copy of the whole subtree.
template <>
Result<ordered_json> read_value<ordered_json>(const ordered_json& value, std::string_view) {
  return value;
}

Result<const array_t*> read_array(const ordered_json& value, std::string_view field) {
  // The pointer points into the tree and is valid only as long as value is.
  if (const auto* a = value.get_ptr<const array_t*>()) return a;
  return invalid_type(value, "a sequence", field);
}

Result<ObjectReader> ObjectReader::open_in(const ordered_json& value, std::string_view record,
                                           const Document* document) {
  // A non-object gives "invalid type: <kind>, expected <record>". A null document turns off the
  // check for keys doubled at parse time.
  if (!value.is_object()) return invalid_type(value, record);
  return ObjectReader(value, record, document);
}

Result<ObjectReader> ObjectReader::open(const Document& document, std::string_view record) {
  return open_in(document.root(), record, &document);
}

Result<ObjectReader> ObjectReader::open(const ordered_json& value, std::string_view record) {
  return open_in(value, record, nullptr);
}

Result<ObjectReader> ObjectReader::nested(const ordered_json& value,
                                          std::string_view record) const {
  // The same document is passed on, so doublings in nested objects are caught too.
  return open_in(value, record, m_document);
}

AppError ObjectReader::missing(Key key) {
  return AppError::json("missing field `" + std::string(key.name) + "`");
}

// Scans every member, so an object holding both the name and the alias fails as a duplicate. A key
// doubled in the text left only one member in the tree, so that case is found only through the
// Document.
Result<const ordered_json*> ObjectReader::find(Key key) const {
  const ordered_json* found = nullptr;
  for (const auto& [name, value] : m_object->get_ref<const object_t&>()) {
    if (name == key.name || (!key.alias.empty() && name == key.alias)) {
      if (found != nullptr) return duplicate_field(key.name);
      found = &value;
    }
  }
  // Only a field actually present is checked, and only when a Document was given; an absent field
  // returns null for the caller to treat as missing.
  if (found != nullptr && m_document != nullptr) {
    for (std::string_view k : {key.name, key.alias}) {
      if (k.empty()) continue;
      if (auto error = m_document->doubled_key_error(*m_object, k)) {
        // Name the field by its first key even when its second one was doubled.
        if (k != key.name) return duplicate_field(key.name);
        return AppError::json(std::move(*error));
      }
    }
  }
  return found;
}

Result<const array_t*> ObjectReader::required_array(Key key) const {
  const ordered_json* value = VELMO_TRY(find(key));
  if (value == nullptr) return missing(key);
  return read_array(*value, key.name);
}

namespace {

// Recursive like the Parser: the first failure is kept in m_error and false goes up to run.
class Writer {
 public:
  explicit Writer(bool pretty) : m_pretty(pretty) {}

  Result<std::string> run(const ordered_json& value) {
    if (!write(value, 0)) return AppError::json(std::move(m_error));
    return std::move(m_out);
  }

 private:
  void newline(std::size_t depth) {
    m_out += '\n';
    // Pretty output indents two spaces per level.
    m_out.append(depth * 2, ' ');
  }

  bool write(const ordered_json& value, std::size_t depth) {
    switch (value.type()) {
      case ordered_json::value_t::null:
        m_out += "null";
        return true;
      case ordered_json::value_t::boolean:
        m_out += value.get_ref<const bool&>() ? "true" : "false";
        return true;
      case ordered_json::value_t::number_integer:
        append_integer(m_out, value.get_ref<const std::int64_t&>());
        return true;
      case ordered_json::value_t::number_unsigned:
        append_integer(m_out, value.get_ref<const std::uint64_t&>());
        return true;
      case ordered_json::value_t::number_float: {
        const double d = value.get_ref<const double&>();
        if (std::isfinite(d)) {
          append_double(m_out, d);
        } else {
          // JSON has no NaN or infinity, so non-finite doubles are written as null.
          m_out += "null";
        }
        return true;
      }
      case ordered_json::value_t::string:
        return write_string(value.get_ref<const std::string&>());
      case ordered_json::value_t::array: {
        const auto& elements = value.get_ref<const array_t&>();
        m_out += '[';
        for (std::size_t i = 0; i < elements.size(); ++i) {
          if (i > 0) m_out += ',';
          if (m_pretty) newline(depth + 1);
          if (!write(elements[i], depth + 1)) return false;
        }
        // An empty array stays "[]" even in pretty form; objects do the same below.
        if (m_pretty && !elements.empty()) newline(depth);
        m_out += ']';
        return true;
      }
      case ordered_json::value_t::object: {
        const auto& members = value.get_ref<const object_t&>();
        m_out += '{';
        bool first = true;
        for (const auto& [key, member] : members) {
          if (!first) m_out += ',';
          first = false;
          if (m_pretty) newline(depth + 1);
          if (!write_string(key)) return false;
          m_out += m_pretty ? ": " : ":";
          if (!write(member, depth + 1)) return false;
        }
        if (m_pretty && !members.empty()) newline(depth);
        m_out += '}';
        return true;
      }
      case ordered_json::value_t::binary:
      case ordered_json::value_t::discarded:
        // Binary and discarded values have no JSON text, so writing them fails the whole call.
        m_error = "value has no JSON form";
        return false;
    }
    std::unreachable();
  }

  bool write_string(const std::string& s) {
    // The whole string is checked first, so invalid bytes never reach the output.
    if (!text::is_valid_utf8(s)) {
      m_error = "string is not valid UTF-8";
      return false;
    }
    m_out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      // Bytes from 0x20 up, other than quote and backslash, are copied in runs as they are,
      // multi-byte UTF-8 included.
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      m_out.append(s, run, i - run);
      run = i + 1;
      switch (c) {
        case '"':
          m_out += "\\\"";
          break;
        case '\\':
          m_out += "\\\\";
          break;
        case '\b':
          m_out += "\\b";
          break;
        case '\f':
          m_out += "\\f";
          break;
        case '\n':
          m_out += "\\n";
          break;
        case '\r':
          m_out += "\\r";
          break;
        case '\t':
          m_out += "\\t";
          break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          m_out += "\\u00";
          m_out += kHex[c >> 4];
          m_out += kHex[c & 0xF];
        }
      }
    }
    m_out.append(s, run);
    m_out += '"';
    return true;
  }

  bool m_pretty;
  std::string m_out;
  std::string m_error;
};

}  // namespace

Result<std::string> write_compact(const ordered_json& value) {
  return Writer(false).run(value);
}

Result<std::string> write_pretty(const ordered_json& value, FinalNewline final_newline) {
  std::string out = VELMO_TRY(Writer(true).run(value));
  // FinalNewline::Yes adds one '\n' after the closing bracket.
  if (final_newline == FinalNewline::Yes) out += '\n';
  return out;
}

bool remove_member(ordered_json& object, std::string_view key) {
  auto* members = object.get_ptr<object_t*>();
  // A non-object value has no members, so nothing is removed and the result is false.
  if (members == nullptr) return false;
  object_t::Container& list = *members;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].first != key) continue;
    // Only the first member with that key is removed, and the last member moves into its slot:
    // removing a from a, b, c leaves c, b.
    const std::size_t last = list.size() - 1;
    if (i != last) {
      // Members hold a const key, so the last one cannot be assigned into the gap: it is
      // rebuilt there in place, as ordered_map's own erase does when it shifts members.
      std::destroy_at(&list[i]);
      std::construct_at(&list[i], std::move(list[last]));
    }
    list.pop_back();
    return true;
  }
  return false;
}

}  // namespace velmo::json

/*
 * Validates, repairs, trims and measures UTF-8 text, and lowers ASCII letters. One decoder,
 * decode_one, checks a single sequence against the well-formed byte ranges, and validation, lossy
 * repair and both trims loop over it. The helpers that count and cut code points only look at
 * continuation-byte bit patterns, so they rely on their input already being valid.
 */
#include "core/text.h"

#include <cstdint>

namespace velmo::text {
namespace {

// Decodes one code point at `s[i]`; returns the number of bytes consumed, or 0 when the bytes
// there do not start a well-formed sequence. `bad_len` receives the length of the maximal
// ill-formed prefix (at least 1) in that case.
size_t decode_one(std::string_view s, size_t i, char32_t& cp, size_t& bad_len) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = byte(i);
  // This is set before any check, so a lead byte that starts no sequence reports a one-byte bad
  // run.
  bad_len = 1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len = 0;
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    // For four lead bytes the second byte's window narrows. E0 needs A0..BF (no overlong forms),
    // ED needs 80..9F (no surrogates D800..DFFF), F0 needs 90..BF, and F4 needs 80..8F (nothing
    // above 10FFFF).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    // A sequence cut off by the end of input fails, and bad_len counts the bytes accepted so far.
    if (i + k >= s.size()) return 0;
    const uint8_t b = byte(i + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    cp = (cp << 6) | (b & 0x3F);
    // For E2 82 41, bad_len is 2 when 41 is refused, so the lossy decoder resumes at 41.
    bad_len = k + 1;
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  char32_t cp = 0;
  size_t bad = 0;
  for (size_t i = 0; i < bytes.size();) {
    size_t n = decode_one(bytes, i, cp, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  char32_t cp = 0;
  size_t bad = 0;
  for (size_t i = 0; i < bytes.size();) {
    size_t n = decode_one(bytes, i, cp, bad);
    if (n == 0) {
      // Each bad run gets one U+FFFD. For F0 9F 41 the replacement covers F0 9F and then 41 is
      // copied, giving two code points.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_unicode_whitespace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  char32_t cp = 0;
  size_t bad = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = decode_one(s, i, cp, bad);
    if (n == 0 || !is_unicode_whitespace(cp)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    // This walks back over at most three continuation bytes. For "a" followed by E3 80 80 (U+3000)
    // it stops at E3, whose decode spans exactly the bytes up to end, so end drops to 1.
    while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80 && end - start < 4) {
      --start;
    }
    char32_t cp = 0;
    size_t bad = 0;
    size_t n = decode_one(s, start, cp, bad);
    // A failed decode, or one shorter than the stepped-back span (stray continuation bytes), ends
    // the trim like a non-space.
    if (n != end - start || !is_unicode_whitespace(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  return trim_end(trim_start(s));
}

std::string_view take_code_points(std::string_view s, size_t n) {
  size_t i = 0;
  // Each step takes a lead byte and its following continuation bytes, so an n past the code point
  // count returns all of s.
  for (size_t taken = 0; taken < n && i < s.size(); ++taken) {
    ++i;
    while (i < s.size() && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80)
      ++i;
  }
  return s.substr(0, i);
}

size_t count_code_points(std::string_view s) {
  size_t count = 0;
  for (char c : s) {
    if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = ascii_lower(c);
  return out;
}

}  // namespace velmo::text

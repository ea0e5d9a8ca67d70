#pragma once

// Text helpers over UTF-8 byte strings.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmo::text {

// The UTF-8 byte-order mark, which some editors write before a file's text.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_valid_utf8(std::string_view bytes);

// Decodes UTF-8, replacing each maximal invalid subsequence with U+FFFD (the WHATWG /
// Unicode "best practice" rule, as lossy decoders commonly do).
std::string from_utf8_lossy(std::string_view bytes);

// Removes Unicode White_Space code points from both ends (expects valid UTF-8; invalid bytes
// are never white space and stop the trimming).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Whether a code point has the Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp);

// The first `n` code points of valid UTF-8 text (the whole text when it is shorter).
std::string_view take_code_points(std::string_view s, size_t n);
size_t count_code_points(std::string_view s);

// The byte with A-Z lowered; every other byte (UTF-8 included) as it is.
constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view s);

// ASCII case-insensitive equality (header names, schemes); other bytes compare exactly.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace velmo::text

/*
 * Parses, resolves and re-serialises URLs following the URL Standard's rules, and reads and writes
 * form-encoded name/value pairs. Url::parse and Url::join both go through parse_with_base, which
 * strips the input, finds the scheme and passes the rest to parse_file, parse_relative or
 * parse_authority. These fill the scheme, credentials, host, port, path segments, query and
 * fragment, percent-encoding each with its own set. Hosts pass through parse_host, which yields a
 * bracketed IPv6, a dotted IPv4, an IDNA-mapped domain or an opaque host. serialize joins the
 * stored, already-encoded parts back into one string.
 */
#include "core/url.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/text.h"

namespace velmo::url {

namespace {

// Escapes use upper-case hex: byte 0xE9 becomes "%E9".
constexpr std::string_view kHexUpper = "0123456789ABCDEF";

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_alnum(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The percent-encode sets of the URL Standard, each a superset of the one before it except
// where noted.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool needs_encoding(unsigned char c, EncodeSet set) {
  // Every control byte, DEL and every byte of a multi-byte UTF-8 sequence is encoded in each set,
  // so "é" (C3 A9) always becomes "%C3%A9".
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      // Not a superset of the fragment set: a backtick stays in a query.
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return needs_encoding(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return needs_encoding(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::Userinfo:
      return needs_encoding(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  // Reached only for a value outside the enum, which is then encoded.
  return true;
}

void append_percent_byte(std::string& out, unsigned char c) {
  out += '%';
  out += kHexUpper[c >> 4];
  out += kHexUpper[c & 0x0F];
}

// The input is valid UTF-8 here, so encoding byte by byte equals encoding each code point's
// UTF-8 bytes.
std::string encode(std::string_view in, EncodeSet set) {
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set)) {
      append_percent_byte(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// Always yields at least one part: "" gives {""} and "a..b" gives {"a", "", "b"}, so callers may
// take back() without a check.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// One part of an IPv4 address: decimal, "0x" hex or leading-zero octal, as inet_aton reads
// them. Values beyond 32 bits are clamped; they fail the range checks either way.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // A bare "0x" has nothing left to read and yields 0. "0" alone stays decimal, and "08" is octal
  // and fails on the 8.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : s) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
    // The cap stops long inputs from overflowing uint64. It lies above every limit parse_ipv4
    // accepts, so a capped value is still refused.
    if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;
  }
  return value;
}

// A host whose last label is a number is an IPv4 address or nothing at all.
bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split(domain, '.');
  // One trailing dot is ignored, so "example.1." still ends in a number, while an empty domain
  // does not.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last)
      all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  // This is also true for hex forms such as "0x1f" and for a bare "0x". A last label like "09"
  // passes the digit check and then fails in parse_ipv4.
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  std::vector<std::string_view> parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills the bytes the earlier ones left. One number may be up to 2^32-1, two
  // numbers leave it below 2^24, and four below 2^8. So "127.1" and "0x7f000001" both read as
  // 127.0.0.1.
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };

  // A leading ':' must be "::". Piece 0 stays zero, and compress records the index where the later
  // pieces start.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    // A second "::" fails. A "::" in the middle also moves piece past one zero piece before
    // recording compress.
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    // A piece takes at most four hex digits; a fifth leaves the position on a hex digit, which the
    // checks below reject.
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return std::nullopt;
      // This rewinds to the start of the digits just read, so they are reread as the first decimal
      // number of an embedded IPv4 address. A piece above 6 leaves no room for its two pieces.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A trailing single ':' fails.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // This moves the pieces written after the compression point to the end. For "1::2", 1 lands in
    // piece 0, compress is 2 and 2 goes in piece 2; one swap then moves it to piece 7, giving
    // 1:0:0:0:0:0:0:2.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::", exactly eight pieces are required.
    return std::nullopt;
  }
  return address;
}

// Lower-case hex pieces; the first longest run of two or more zero pieces becomes "::".
std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
  std::optional<size_t> compress;
  // best starts at 1 so a single zero piece is never compressed, and the strict > keeps the first
  // of equally long runs.
  size_t best = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0)
      ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  constexpr std::string_view kHexLower = "0123456789abcdef";
  for (size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      out += i == 0 ? "::" : ":";
      // For 1:0:0:2:0:0:0:3, the run at index 4 of length 3 is replaced, giving "[1:0:0:2::3]";
      // all zeros give "[::]".
      i += best - 1;
      continue;
    }
    std::string piece;
    uint16_t v = address[i];
    do {
      piece.insert(piece.begin(), kHexLower[v & 0x0F]);
      v = static_cast<uint16_t>(v >> 4);
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// A domain with characters beyond ASCII in its ASCII form: mapped (case folded, full-width
// forms and the ideographic full stop made plain, normalised) and each label that is still not
// ASCII encoded as "xn--" Punycode. None when IDNA refuses the name.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // libidn2 reads a C string: a NUL would silently cut the name short.
  if (!text::is_valid_utf8(domain) || domain.find('\0') != std::string::npos) return std::nullopt;
  uint8_t* out = nullptr;
  const int rc =
      idn2_lookup_u8(reinterpret_cast<const uint8_t*>(domain.c_str()), &out, IDN2_NONTRANSITIONAL);
  // owned frees the library's buffer on each return below.
  std::unique_ptr<uint8_t, decltype(&idn2_free)> owned(out, &idn2_free);
  if (rc != IDN2_OK || out == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out));
}

// `opaque` for schemes other than the special ones: their hosts keep their letters and bytes.
std::optional<std::string> parse_host(std::string_view input, bool opaque) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  // Opaque hosts are neither lowered nor decoded; only bytes outside printable ASCII are escaped.
  if (opaque) {
    for (char c : input) {
      if (is_forbidden_host_code_point(c)) return std::nullopt;
    }
    return encode(input, EncodeSet::C0Control);
  }
  // Escapes are decoded before mapping, so "ex%41mple.com" becomes "example.com", and a decoded
  // forbidden byte such as "%2F" is refused by the check below.
  const std::string decoded = percent_decode(input);
  const bool ascii = std::ranges::none_of(decoded, [](char c) { return (c & 0x80) != 0; });
  std::optional<std::string> mapped =
      ascii ? std::optional<std::string>(text::ascii_lower(decoded)) : domain_to_ascii(decoded);
  if (!mapped || mapped->empty()) return std::nullopt;
  const std::string& domain = *mapped;
  for (char c : domain) {
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
  }
  // A host that ends in a number but is not a valid IPv4 address is refused instead of being kept
  // as a domain.
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

std::optional<uint16_t> parse_port(std::string_view digits) {
  uint32_t value = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // This stops as soon as the value passes 65535, so long digit strings cannot overflow. An
    // empty string reads as 0, which the caller excludes.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

bool is_single_dot(std::string_view s) {
  // Matches "%2e" and "%2E" as well as ".".
  return s == "." || text::ascii_lower(s) == "%2e";
}

bool is_double_dot(std::string_view s) {
  const std::string lower = text::ascii_lower(s);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// A scheme is an ASCII letter, then letters, digits, '+', '-' or '.', ended by ':'. Returns
// the position of that ':', or npos.
size_t scheme_end(std::string_view s) {
  // Returns npos when a character outside the scheme alphabet comes before any ':', so "a b:c" has
  // no scheme.
  if (s.empty() || !is_ascii_alpha(s[0])) return std::string_view::npos;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') return i;
    if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') break;
  }
  return std::string_view::npos;
}

// What browsers do to a typed or pasted address before parsing it.
std::string strip_input(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20)
    s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20)
    s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

// ---- form encoding ----

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' not followed by two hex digits is kept, so "%4" and "%zz" pass through. The result can
    // hold any byte, including invalid UTF-8.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Only ASCII letters, digits and "*-._" stay as they are. Space becomes '+' and every other
    // byte is escaped, so "a b&c" becomes "a+b%26c".
    if (is_ascii_alnum(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      append_percent_byte(out, c);
    }
  }
  return out;
}

FormPairs FormPairs::parse(std::string_view encoded) {
  auto decode = [](std::string_view part) {
    std::string spaced(part);
    for (char& c : spaced) {
      // '+' becomes a space before percent-decoding, so "%2B" still decodes to a literal '+'.
      // Lossy decoding then replaces bytes that are not UTF-8.
      if (c == '+') c = ' ';
    }
    return text::from_utf8_lossy(percent_decode(spaced));
  };
  FormPairs pairs;
  for (std::string_view piece : split(encoded, '&')) {
    // Empty pieces from "&&" or a trailing '&' are dropped. A piece without '=' gets an empty
    // value, and only the first '=' splits, so "a=b=c" has the value "b=c".
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    pairs.m_items.push_back({decode(name), decode(value)});
  }
  return pairs;
}

// Pairs keep input order and names may repeat; first and last return the earliest and latest value
// for a name.
std::optional<std::string> FormPairs::first(std::string_view name) const {
  for (const auto& pair : m_items) {
    if (pair.name == name) return pair.value;
  }
  return std::nullopt;
}

std::optional<std::string> FormPairs::last(std::string_view name) const {
  for (auto it = m_items.rbegin(); it != m_items.rend(); ++it) {
    if (it->name == name) return it->value;
  }
  return std::nullopt;
}

bool FormPairs::contains(std::string_view name) const {
  return first(name).has_value();
}

bool FormPairs::has_repeated_name() const {
  // Query strings come from outside (a sign-in callback, a link a web page opened), so the check
  // must stay linear in the number of names.
  std::unordered_set<std::string_view> seen;
  seen.reserve(m_items.size());
  // The set's views point into the names in m_items, which stay unchanged during the loop.
  for (const auto& pair : m_items) {
    if (!seen.insert(pair.name).second) return true;
  }
  return false;
}

void FormPairs::append(std::string name, std::string value) {
  m_items.push_back({std::move(name), std::move(value)});
}

std::string FormPairs::serialize() const {
  std::string out;
  for (const auto& pair : m_items) {
    // Every pair gets '=', even with an empty value, so parsing "a" and serialising gives "a=".
    if (!out.empty()) out += '&';
    out += form_urlencode(pair.name);
    out += '=';
    out += form_urlencode(pair.value);
  }
  return out;
}

// ---- parsing ----

std::optional<Url> Url::parse(std::string_view input) {
  return parse_with_base(input, nullptr);
}

std::optional<Url> Url::join(std::string_view reference) const {
  return parse_with_base(reference, this);
}

bool Url::is_special() const {
  return is_special_scheme(m_scheme);
}

std::optional<Url> Url::parse_with_base(std::string_view raw, const Url* base) {
  // Invalid UTF-8 is refused before stripping, so every later step, encode included, sees valid
  // UTF-8.
  if (!text::is_valid_utf8(raw)) return std::nullopt;
  const std::string input = strip_input(raw);
  const std::string_view s = input;
  Url url;

  const size_t colon = scheme_end(s);
  if (colon != std::string_view::npos) {
    url.m_scheme = text::ascii_lower(s.substr(0, colon));
    std::string_view rest = s.substr(colon + 1);
    if (url.m_scheme == "file") {
      // A file URL resolves only against a file base; any other base is ignored.
      if (!url.parse_file(rest, base != nullptr && base->m_scheme == "file" ? base : nullptr)) {
        return std::nullopt;
      }
      return url;
    }
    if (url.is_special()) {
      // "https:path" is relative to an https base, and a host otherwise; any number of
      // slashes or backslashes may precede the host.
      if (base != nullptr && base->m_scheme == url.m_scheme) {
        if (!url.parse_relative(rest, *base)) return std::nullopt;
        return url;
      }
      while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
        rest.remove_prefix(1);
      if (!url.parse_authority(rest)) return std::nullopt;
      return url;
    }
    // Other schemes have a host only after "//". After a single '/' the path is hierarchical;
    // otherwise it is opaque and only control and non-ASCII bytes are escaped.
    if (rest.starts_with("//")) {
      if (!url.parse_authority(rest.substr(2))) return std::nullopt;
    } else if (rest.starts_with('/')) {
      url.append_path(url.take_query_fragment(rest.substr(1)));
    } else {
      url.m_opaque_path = encode(url.take_query_fragment(rest), EncodeSet::C0Control);
    }
    return url;
  }

  // Input without a scheme needs a base and takes the base's scheme.
  if (base == nullptr) return std::nullopt;
  url.m_scheme = base->m_scheme;
  if (base->has_opaque_path()) {
    // Only a fragment can be resolved against "mailto:x" or "data:..".
    if (!s.starts_with('#')) return std::nullopt;
    url.m_opaque_path = base->m_opaque_path;
    url.m_query = base->m_query;
    url.m_fragment = encode(s.substr(1), EncodeSet::Fragment);
    return url;
  }
  if (base->m_scheme == "file") {
    if (!url.parse_file(s, base)) return std::nullopt;
    return url;
  }
  if (!url.parse_relative(s, *base)) return std::nullopt;
  return url;
}

// The fragment is cut first, so a '?' after '#' stays in it: "a?b#c?d" yields path "a", query "b"
// and fragment "c?d". The query's encode set depends on m_scheme, which must already be set.
std::string_view Url::take_query_fragment(std::string_view rest) {
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    m_fragment = encode(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  const size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    m_query = encode(rest.substr(question + 1),
                     is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
    rest = rest.substr(0, question);
  }
  return rest;
}

void Url::parse_after_host(std::string_view rest) {
  std::string_view path = take_query_fragment(rest);
  if (is_special()) {
    if (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
    append_path(path);
  } else if (!path.empty()) {
    // The authority ended at this '/'.
    append_path(path.substr(1));
  }
}

bool Url::parse_authority(std::string_view rest) {
  const bool special = is_special();
  size_t end = 0;
  while (end < rest.size()) {
    const char c = rest[end];
    if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) break;
    ++end;
  }
  const std::string_view authority = rest.substr(0, end);

  // The last '@' ends the user information, so "a@b@host" has the user "a%40b".
  std::string_view host_port = authority;
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const size_t colon = userinfo.find(':');
    m_username = encode(userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) {
      m_password = encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
    }
    host_port = authority.substr(at + 1);
    // User information with nothing after the '@' fails.
    if (host_port.empty()) return false;
  }

  // The port follows the first ':' outside an IPv6 address's brackets.
  size_t port_colon = std::string_view::npos;
  bool in_brackets = false;
  for (size_t i = 0; i < host_port.size(); ++i) {
    if (host_port[i] == '[') {
      in_brackets = true;
    } else if (host_port[i] == ']') {
      in_brackets = false;
    } else if (host_port[i] == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
  }
  const std::string_view host_text = host_port.substr(0, port_colon);
  if (host_text.empty() && (special || port_colon != std::string_view::npos)) return false;
  auto host = parse_host(host_text, !special);
  if (!host) return false;
  m_host = std::move(*host);

  if (port_colon != std::string_view::npos) {
    const std::string_view digits = host_port.substr(port_colon + 1);
    if (!digits.empty()) {
      auto port = parse_port(digits);
      if (!port) return false;
      if (*port != default_port(m_scheme)) m_port = *port;
    }
  }

  parse_after_host(rest.substr(end));
  return true;
}

bool Url::parse_relative(std::string_view rest, const Url& base) {
  const bool special = is_special();
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };

  // An empty reference keeps everything of the base except its fragment.
  if (rest.empty()) {
    copy_authority(base);
    m_path = base.m_path;
    m_query = base.m_query;
    return true;
  }
  if (is_slash(rest.front())) {
    std::string_view after = rest.substr(1);
    if (!after.empty() && is_slash(after.front())) {
      // Two leading slashes start a new authority. A special scheme also skips any further
      // slashes, while other schemes take the authority right after "//".
      if (special) {
        while (!after.empty() && is_slash(after.front()))
          after.remove_prefix(1);
        return parse_authority(after);
      }
      return parse_authority(after.substr(1));
    }
    // A single slash replaces the whole path but keeps the base's authority.
    copy_authority(base);
    append_path(take_query_fragment(after));
    return true;
  }
  copy_authority(base);
  m_path = base.m_path;
  // A query-only reference keeps the base path and replaces the query and fragment.
  if (rest.front() == '?') {
    (void)take_query_fragment(rest);
    return true;
  }
  if (rest.front() == '#') {
    m_query = base.m_query;
    m_fragment = encode(rest.substr(1), EncodeSet::Fragment);
    return true;
  }
  // The base's last segment is dropped first, so "c" against "/a/b" gives "/a/c".
  shorten_path();
  append_path(take_query_fragment(rest));
  return true;
}

bool Url::parse_file(std::string_view rest, const Url* base) {
  auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  m_host = std::string();
  if (!rest.empty() && is_slash(rest.front())) {
    const std::string_view after = rest.substr(1);
    if (!after.empty() && is_slash(after.front())) return parse_file_host(after.substr(1));
    // A single slash keeps the base's host but not its path.
    if (base != nullptr) m_host = base->m_host;
    append_path(take_query_fragment(after));
    return true;
  }
  if (base != nullptr) {
    m_host = base->m_host;
    m_path = base->m_path;
    if (rest.empty()) {
      m_query = base->m_query;
      return true;
    }
    if (rest.front() == '#') {
      m_query = base->m_query;
      m_fragment = encode(rest.substr(1), EncodeSet::Fragment);
      return true;
    }
    if (rest.front() == '?') {
      (void)take_query_fragment(rest);
      return true;
    }
    shorten_path();
  }
  append_path(take_query_fragment(rest));
  return true;
}

bool Url::parse_file_host(std::string_view rest) {
  size_t end = 0;
  while (end < rest.size()) {
    const char c = rest[end];
    if (c == '/' || c == '\\' || c == '?' || c == '#') break;
    ++end;
  }
  const std::string_view host_text = rest.substr(0, end);
  if (!host_text.empty()) {
    auto host = parse_host(host_text, false);
    if (!host) return false;
    if (*host == "localhost") host->clear();
    m_host = std::move(*host);
  }
  parse_after_host(rest.substr(end));
  return true;
}

// Splits at '/' (and '\' for special schemes) and appends each segment; "." is dropped and
// ".." removes the segment before it. A final "." or ".." leaves an empty last segment, so
// "/a/b/.." becomes "/a/".
void Url::append_path(std::string_view input) {
  const bool special = is_special();
  size_t start = 0;
  while (true) {
    size_t end = start;
    // For special schemes '\' also separates, so "a\b" gives two segments.
    while (end < input.size() && input[end] != '/' && !(special && input[end] == '\\'))
      ++end;
    const bool last = end == input.size();
    const std::string_view segment = input.substr(start, end - start);
    if (is_double_dot(segment)) {
      shorten_path();
      if (last) m_path.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) m_path.emplace_back();
    } else {
      // Empty segments are kept, so empty input adds one empty segment and "a//b" keeps three.
      m_path.push_back(encode(segment, EncodeSet::Path));
    }
    if (last) return;
    start = end + 1;
  }
}

void Url::shorten_path() {
  // On an empty path ".." has nothing to drop, so it never climbs above the root.
  if (!m_path.empty()) m_path.pop_back();
}

void Url::copy_authority(const Url& base) {
  m_username = base.m_username;
  m_password = base.m_password;
  m_host = base.m_host;
  m_port = base.m_port;
}

// ---- reading and changing ----

std::string Url::path() const {
  // An opaque path is returned as stored. Otherwise each segment gets a leading '/', and an empty
  // list gives "".
  if (m_opaque_path) return *m_opaque_path;
  std::string out;
  for (const auto& segment : m_path) {
    out += '/';
    out += segment;
  }
  return out;
}

FormPairs Url::query_pairs() const {
  return m_query ? FormPairs::parse(*m_query) : FormPairs();
}

void Url::set_path(std::string_view path) {
  if (m_opaque_path) return;
  m_path.clear();
  if (is_special()) {
    if (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
    append_path(path);
    return;
  }
  if (path.empty()) {
    // A hostless URL of a non-special scheme gets one empty segment, so its path reads "/"; with a
    // host the path stays empty.
    if (!m_host) m_path.emplace_back();
    return;
  }
  if (path.front() == '/') path.remove_prefix(1);
  append_path(path);
}

void Url::append_query_pair(std::string_view name, std::string_view value) {
  if (!m_query) {
    // An absent query becomes empty, and '&' separates pairs only when something is already there.
    m_query.emplace();
  } else if (!m_query->empty()) {
    *m_query += '&';
  }
  *m_query += form_urlencode(name);
  *m_query += '=';
  *m_query += form_urlencode(value);
}

std::string Url::serialize() const {
  std::string out = m_scheme;
  out += ':';
  // Any host, even an empty one, brings "//".
  if (m_host) {
    out += "//";
    if (has_credentials()) {
      out += m_username;
      // The password and its ':' appear only when the password is not empty.
      if (!m_password.empty()) {
        out += ':';
        out += m_password;
      }
      out += '@';
    }
    out += *m_host;
    if (m_port) {
      out += ':';
      out += std::to_string(*m_port);
    }
  } else if (!m_opaque_path && m_path.size() > 1 && m_path.front().empty()) {
    // Without a host, a path starting "//" would read back as a host.
    out += "/.";
  }
  out += path();
  if (m_query) {
    out += '?';
    out += *m_query;
  }
  if (m_fragment) {
    out += '#';
    out += *m_fragment;
  }
  return out;
}

}  // namespace velmo::url

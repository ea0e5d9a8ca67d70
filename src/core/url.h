#pragma once

// URLs as the application meets them: the hub, relay and download addresses, the deep links of
// our own scheme, the native callbacks a relay redirects to, and links the user opens.
//
// Parsing follows the basic URL parser of the WHATWG URL Standard (the rules browsers use) for
// everything those need: scheme and host case, default ports, dot segments, backslashes and
// missing slashes in http(s) URLs, percent-encoding of each component, IPv4 and IPv6 hosts,
// opaque hosts and opaque paths of other schemes, relative references, and hosts that are not
// ASCII, which IDNA (UTS 46, non-transitional, by libidn2) turns into their ASCII form. libidn2
// also applies the IDNA2008 label rules, so it refuses a few names browsers take (symbols such
// as U+2603, "--" in the third and fourth place of a label). Deliberately not built:
//   - Checking ASCII "xn--" labels as Punycode: an ASCII host is only lower-cased.
//   - The Windows drive-letter rules of file URLs.
//   - Input that is not UTF-8: refused rather than guessed at.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo::url {

struct FormPair {
  std::string name;
  std::string value;

  friend bool operator==(const FormPair&, const FormPair&) = default;
};

// An application/x-www-form-urlencoded list: name/value pairs in their order, repeats allowed.
class FormPairs {
 public:
  FormPairs() = default;
  FormPairs(std::initializer_list<FormPair> pairs) : m_items(pairs) {}

  // Splits at '&' (empty pieces skipped), splits each piece at its first '=' (none: the value
  // is empty), turns '+' into a space and then decodes percent escapes, so "%2B" is a plus
  // sign. Decoded bytes that are not UTF-8 become U+FFFD. Never fails.
  static FormPairs parse(std::string_view encoded);

  // On a temporary list the pairs are moved out, so `for (auto& p : url.query_pairs().items())`
  // does not loop over a destroyed list.
  const std::vector<FormPair>& items() const& { return m_items; }
  std::vector<FormPair> items() && { return std::move(m_items); }
  std::vector<FormPair>::const_iterator begin() const { return m_items.begin(); }
  std::vector<FormPair>::const_iterator end() const { return m_items.end(); }
  bool empty() const { return m_items.empty(); }

  // Values are returned by copy so that a lookup on a temporary list cannot dangle.
  std::optional<std::string> first(std::string_view name) const;
  std::optional<std::string> last(std::string_view name) const;
  bool contains(std::string_view name) const;
  // Whether any name occurs more than once (compared after decoding).
  bool has_repeated_name() const;

  void append(std::string name, std::string value);

  // "name=value" pieces joined by '&', in order, each side encoded by form_urlencode.
  std::string serialize() const;

 private:
  std::vector<FormPair> m_items;
};

// Form-encodes one name or value: ASCII letters and digits and "*-._" stay, a space becomes
// '+', every other byte becomes "%XX" with upper-case hex digits.
std::string form_urlencode(std::string_view text);

// Replaces each '%' followed by two hex digits with that byte; every other byte, a lone '%'
// included, stays. The result may not be UTF-8.
std::string percent_decode(std::string_view text);

// A parsed URL. Components are stored in their serialised (percent-encoded) form.
class Url {
 public:
  // Parses an absolute URL; none when the text is not one. Leading and trailing C0 controls
  // and spaces are dropped and tabs and newlines removed first, as browsers do. There is no
  // error detail: every caller reports a refused URL in its own words.
  static std::optional<Url> parse(std::string_view input);

  // Resolves a reference against this URL: an absolute URL, "//host/..", "/path", a relative
  // path (joined onto this path up to its last '/', dot segments resolved), "?query" or
  // "#fragment". None when the reference cannot be resolved.
  std::optional<Url> join(std::string_view reference) const;

  // Lower case.
  const std::string& scheme() const { return m_scheme; }
  // http, https, ws, wss, ftp and file: the schemes with a host and a hierarchical path.
  bool is_special() const;

  const std::string& username() const { return m_username; }
  const std::string& password() const { return m_password; }
  bool has_credentials() const { return !m_username.empty() || !m_password.empty(); }

  // The host as serialised: for special schemes a lower-case ASCII domain or dotted IPv4
  // address; an IPv6 address in brackets, compressed and in lower case; for other schemes the
  // host as written (letter case kept) with unusual bytes percent-encoded. None when the URL
  // has no host ("mailto:x", "foo:/x"); empty for "foo://" and for "file:///x".
  const std::optional<std::string>& host() const { return m_host; }

  // The port given in the URL; none when absent or equal to the scheme's default.
  std::optional<uint16_t> port() const { return m_port; }

  // The serialised path: "/a/b", "/" for a special URL without one, "" for "foo://h", or the
  // opaque path of "mailto:x" ("x").
  std::string path() const;
  bool has_opaque_path() const { return m_opaque_path.has_value(); }

  // None when the URL has no '?'; empty for a bare '?'. Likewise the fragment and '#'.
  const std::optional<std::string>& query() const { return m_query; }
  const std::optional<std::string>& fragment() const { return m_fragment; }

  // The query read as form pairs; no pairs when there is no query.
  FormPairs query_pairs() const;

  // Replaces the path as a browser's pathname setter does: dot segments resolved, characters
  // of the path set percent-encoded ('?' and '#' included), a missing leading '/' supplied.
  // No effect on an opaque path.
  void set_path(std::string_view path);

  // Appends one form-encoded pair after the existing query, which is kept byte for byte ('&'
  // between them when it is not empty); a URL without a query gets one.
  void append_query_pair(std::string_view name, std::string_view value);

  // The standard serialisation: "scheme:", then "//", credentials, host and port when there is
  // a host, the path, "?query" and "#fragment" when present.
  std::string serialize() const;

  friend bool operator==(const Url&, const Url&) = default;

 private:
  Url() = default;

  static std::optional<Url> parse_with_base(std::string_view input, const Url* base);
  bool parse_authority(std::string_view rest);
  bool parse_relative(std::string_view rest, const Url& base);
  bool parse_file(std::string_view rest, const Url* base);
  bool parse_file_host(std::string_view rest);
  void parse_after_host(std::string_view rest);
  std::string_view take_query_fragment(std::string_view rest);
  void append_path(std::string_view input);
  void shorten_path();
  void copy_authority(const Url& base);

  std::string m_scheme;
  std::string m_username;
  std::string m_password;
  std::optional<std::string> m_host;
  std::optional<uint16_t> m_port;
  // Segments of a hierarchical path; unused when the path is opaque.
  std::vector<std::string> m_path;
  std::optional<std::string> m_opaque_path;
  std::optional<std::string> m_query;
  std::optional<std::string> m_fragment;
};

}  // namespace velmo::url

#include "core/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::url {
namespace {

constexpr std::string_view kAbsent = "<absent>";

std::string or_absent(const std::optional<std::string>& v) {
  return v ? *v : std::string(kAbsent);
}

std::string or_absent(std::optional<uint16_t> v) {
  return v ? std::to_string(*v) : std::string(kAbsent);
}

// A component is checked only when the case names it; kAbsent stands for "not present".
struct UrlCase {
  std::string_view name;
  std::string_view base = {};  // when not empty, `input` is resolved against it
  std::string_view input;
  std::optional<std::string_view> href;  // the serialisation; none: the input is refused
  std::optional<std::string_view> username = {};
  std::optional<std::string_view> password = {};
  std::optional<std::string_view> host = {};
  std::optional<std::string_view> port = {};
  std::optional<std::string_view> path = {};
  std::optional<std::string_view> query = {};
  std::optional<std::string_view> fragment = {};
};

const UrlCase kUrlCases[] = {
    // Scheme and host case, default ports, empty paths.
    {.name = "scheme and host are lower-cased, default https port dropped, path kept",
     .input = "HTTPS://API.Example.test:443/openai/",
     .href = "https://api.example.test/openai/",
     .host = "api.example.test",
     .port = kAbsent,
     .path = "/openai/"},
    {.name = "non-default port kept",
     .input = "https://api.example.test:8443/v1",
     .href = "https://api.example.test:8443/v1",
     .port = "8443"},
    {.name = "default http port dropped",
     .input = "http://a.test:80/x",
     .href = "http://a.test/x",
     .port = kAbsent},
    {.name = "port with leading zeros read as a number",
     .input = "https://a.test:0443/",
     .href = "https://a.test/"},
    {.name = "empty port ignored", .input = "https://a.test:/", .href = "https://a.test/"},
    {.name = "port above 65535 refused", .input = "https://a.test:65536/", .href = std::nullopt},
    {.name = "port with a letter refused", .input = "https://a.test:44a/", .href = std::nullopt},
    {.name = "empty path of a special scheme serialises as slash",
     .input = "HTTPS://EXAMPLE.TEST",
     .href = "https://example.test/",
     .path = "/"},
    {.name = "empty query kept apart from no query",
     .input = "https://a.test/?",
     .href = "https://a.test/?",
     .query = "",
     .fragment = kAbsent},
    {.name = "no query", .input = "https://a.test/", .href = "https://a.test/", .query = kAbsent},
    {.name = "empty fragment kept apart from no fragment",
     .input = "https://a.test/#",
     .href = "https://a.test/#",
     .query = kAbsent,
     .fragment = ""},
    {.name = "text without a scheme refused", .input = "api.example.test/v1", .href = std::nullopt},
    {.name = "empty text refused", .input = "", .href = std::nullopt},
    {.name = "special scheme without a host refused", .input = "https://", .href = std::nullopt},
    {.name = "special scheme tolerates missing slashes",
     .input = "https:example.test/x",
     .href = "https://example.test/x"},
    {.name = "special scheme tolerates extra slashes and backslashes",
     .input = "https:\\\\/example.test\\a\\b",
     .href = "https://example.test/a/b"},
    {.name = "surrounding spaces and controls dropped, inner tab and newline removed",
     .input = " \x01https://exa\tmple.test/a\nb \x1f",
     .href = "https://example.test/ab"},
    {.name = "input that is not UTF-8 refused",
     .input = "https://a.test/\xff",
     .href = std::nullopt},

    // User information.
    {.name = "user name detected",
     .input = "https://user@api.example.test/",
     .href = "https://user@api.example.test/",
     .username = "user",
     .password = "",
     .host = "api.example.test"},
    {.name = "password detected",
     .input = "https://:secret@api.example.test/",
     .href = "https://:secret@api.example.test/",
     .username = "",
     .password = "secret"},
    {.name = "empty user information serialises as none",
     .input = "https://:@a.test/",
     .href = "https://a.test/",
     .username = "",
     .password = ""},
    {.name = "last at-sign ends the user information",
     .input = "https://a@b:c@d@host.test/",
     .href = "https://a%40b:c%40d@host.test/",
     .username = "a%40b",
     .password = "c%40d",
     .host = "host.test"},
    {.name = "a host in the user name does not make it the host",
     .input = "https://download.velmo.example@evil.test/x.dmg",
     .href = "https://download.velmo.example@evil.test/x.dmg",
     .username = "download.velmo.example",
     .host = "evil.test"},
    {.name = "backslash ends the authority of a special scheme",
     .input = "https://evil.test\\@download.velmo.example/",
     .href = "https://evil.test/@download.velmo.example/",
     .username = "",
     .host = "evil.test"},
    {.name = "user information without a host refused",
     .input = "https://user@/",
     .href = std::nullopt},

    // Hosts.
    {.name = "host percent-escapes decoded before the checks",
     .input = "https://download%2Evelmo.EXAMPLE/",
     .href = "https://download.velmo.example/",
     .host = "download.velmo.example"},
    {.name = "trailing dot of a host kept",
     .input = "https://download.velmo.example./",
     .href = "https://download.velmo.example./",
     .host = "download.velmo.example."},
    {.name = "space in a host refused", .input = "https://exa mple.test/", .href = std::nullopt},
    {.name = "percent sign left in a host refused",
     .input = "https://a%zz.test/",
     .href = std::nullopt},
    // Hosts that are not ASCII: IDNA's ASCII form.
    {.name = "host mapped to Punycode",
     .input = "https://例え.test/v1",
     .href = "https://xn--r8jz45g.test/v1",
     .host = "xn--r8jz45g.test"},
    {.name = "upper case folded before Punycode",
     .input = "https://B\u00fccher.Example/",
     .href = "https://xn--bcher-kva.example/"},
    {.name = "decomposed letter normalised",
     .input = "https://bu\u0308cher.example/",
     .href = "https://xn--bcher-kva.example/"},
    {.name = "sharp s kept (non-transitional)",
     .input = "https://fa\u00df.de/",
     .href = "https://xn--fa-hia.de/"},
    {.name = "percent-encoded UTF-8 host",
     .input = "https://%E4%BE%8B%E3%81%88.test/",
     .href = "https://xn--r8jz45g.test/"},
    {.name = "ideographic full stop separates labels",
     .input = "https://例え\u3002test/",
     .href = "https://xn--r8jz45g.test/"},
    {.name = "trailing dot kept",
     .input = "https://例え.test./",
     .href = "https://xn--r8jz45g.test./"},
    {.name = "full-width digits are an IPv4 address",
     .input = "https://\uff11\uff12\uff17.\uff10.\uff10.\uff11/",
     .href = "https://127.0.0.1/"},
    {.name = "full-width form of a forbidden character refused",
     .input = "https://例\uff1c.test/",
     .href = std::nullopt},
    {.name = "disallowed code point refused",
     .input = "https://\u2603.test/",
     .href = std::nullopt},
    {.name = "joiner out of context refused",
     .input = "https://a\u200db例.test/",
     .href = std::nullopt},
    {.name = "percent-encoded bytes that are not UTF-8 refused",
     .input = "https://%FF%E4.test/",
     .href = std::nullopt},
    {.name = "NUL after a character beyond ASCII refused, not cut short",
     .input = "https://例%00.evil.test/",
     .href = std::nullopt},
    {.name = "IPv6 host compressed and lower-cased in brackets",
     .input = "https://[2001:DB8:0:0:0:0:0:1]:443/",
     .href = "https://[2001:db8::1]/",
     .host = "[2001:db8::1]"},
    {.name = "IPv6 host with a port",
     .input = "http://[::1]:8080/x",
     .href = "http://[::1]:8080/x",
     .host = "[::1]",
     .port = "8080"},
    {.name = "IPv6 host with an IPv4 tail",
     .input = "http://[::ffff:192.0.2.1]/",
     .href = "http://[::ffff:c000:201]/"},
    {.name = "IPv6 host compresses the longest zero run only",
     .input = "http://[1:0:0:2:0:0:0:3]/",
     .href = "http://[1:0:0:2::3]/"},
    {.name = "IPv6 host without closing bracket refused",
     .input = "https://[::1/",
     .href = std::nullopt},
    {.name = "IPv6 host with too many pieces refused",
     .input = "https://[1:2:3:4:5:6:7:8:9]/",
     .href = std::nullopt},
    {.name = "IPv4 host in short and hex forms normalised",
     .input = "http://0x7f.1/",
     .href = "http://127.0.0.1/",
     .host = "127.0.0.1"},
    {.name = "IPv4 part above 255 refused", .input = "http://1.2.3.256/", .href = std::nullopt},
    {.name = "host ending in a number that is no IPv4 address refused",
     .input = "http://a.test.09/",
     .href = std::nullopt},

    // Paths and percent-encoding.
    {.name = "blank in a path percent-encoded",
     .input = "https://example.test/a b",
     .href = "https://example.test/a%20b",
     .path = "/a%20b"},
    {.name = "non-ASCII path encoded as UTF-8 bytes",
     .input = "https://example.test/\xe5\x85\xac\xe5\x91\x8a",
     .href = "https://example.test/%E5%85%AC%E5%91%8A"},
    {.name = "path set characters encoded, existing escapes kept",
     .input = "https://a.test/\"<>`{}^|%41",
     .href = "https://a.test/%22%3C%3E%60%7B%7D%5E|%41",
     .path = "/%22%3C%3E%60%7B%7D%5E|%41"},
    {.name = "special query encodes the apostrophe, keeps the backtick",
     .input = "https://a.test/?q=a b'\"`",
     .href = "https://a.test/?q=a%20b%27%22`",
     .query = "q=a%20b%27%22`"},
    {.name = "non-special query keeps the apostrophe",
     .input = "velmochat://oauth/velmo?x='",
     .href = "velmochat://oauth/velmo?x='",
     .query = "x='"},
    {.name = "fragment encodes blank and backtick",
     .input = "https://a.test/#a b`",
     .href = "https://a.test/#a%20b%60",
     .fragment = "a%20b%60"},
    {.name = "dot segments resolved",
     .input = "https://a.test/a/b/../c/./d",
     .href = "https://a.test/a/c/d",
     .path = "/a/c/d"},
    {.name = "escaped dot segments resolved",
     .input = "https://a.test/a/b/%2E%2e/c/%2e",
     .href = "https://a.test/a/c/",
     .path = "/a/c/"},
    {.name = "dot segments above the root dropped",
     .input = "https://a.test/../../x",
     .href = "https://a.test/x",
     .path = "/x"},

    // Schemes other than the special ones.
    {.name = "sign-in callback: host and path of a custom scheme",
     .input = "velmodesktop://auth/callback?code=abc&state=xyz",
     .href = "velmodesktop://auth/callback?code=abc&state=xyz",
     .host = "auth",
     .port = kAbsent,
     .path = "/callback",
     .query = "code=abc&state=xyz",
     .fragment = kAbsent},
    {.name = "custom scheme lower-cased, host keeps its letter case",
     .input = "VelmoDesktop://Auth/callback",
     .href = "velmodesktop://Auth/callback",
     .host = "Auth"},
    {.name = "custom scheme path keeps a trailing slash",
     .input = "velmodesktop://auth/callback/",
     .href = "velmodesktop://auth/callback/",
     .path = "/callback/"},
    {.name = "custom scheme empty fragment",
     .input = "velmodesktop://auth/callback#",
     .href = "velmodesktop://auth/callback#",
     .fragment = ""},
    {.name = "apply-key link without a path has an empty path",
     .input = "velmodesktop://apply-key?key_id=12&client=codex",
     .href = "velmodesktop://apply-key?key_id=12&client=codex",
     .host = "apply-key",
     .path = "",
     .query = "key_id=12&client=codex"},
    {.name = "apply-key link with a slash path",
     .input = "velmodesktop://apply-key/?client=claude&key_id=12",
     .href = "velmodesktop://apply-key/?client=claude&key_id=12",
     .path = "/"},
    {.name = "apply-key link without a query",
     .input = "velmodesktop://apply-key",
     .href = "velmodesktop://apply-key",
     .query = kAbsent},
    {.name = "native relay callback",
     .input = "velmochat://oauth/velmo?flow=auth&pending=p1",
     .href = "velmochat://oauth/velmo?flow=auth&pending=p1",
     .host = "oauth",
     .path = "/velmo"},
    {.name = "custom scheme with an empty host",
     .input = "foo://",
     .href = "foo://",
     .host = "",
     .path = ""},
    {.name = "custom scheme with a port",
     .input = "foo://h:99/x",
     .href = "foo://h:99/x",
     .host = "h",
     .port = "99"},
    {.name = "custom scheme host with a forbidden character refused",
     .input = "foo://a<b/",
     .href = std::nullopt},
    {.name = "custom scheme without a host",
     .input = "foo:/x/../y",
     .href = "foo:/y",
     .host = kAbsent,
     .path = "/y"},
    {.name = "host-less path starting with an empty segment keeps its form",
     .input = "foo:/.//p",
     .href = "foo:/.//p",
     .host = kAbsent,
     .path = "//p"},
    {.name = "mail link has an opaque path",
     .input = "mailto:someone@example.test",
     .href = "mailto:someone@example.test",
     .host = kAbsent,
     .path = "someone@example.test"},
    {.name = "script link has an opaque path",
     .input = "javascript:alert(1)",
     .href = "javascript:alert(1)"},
    {.name = "data link parses",
     .input = "data:text/plain,hi",
     .href = "data:text/plain,hi",
     .path = "text/plain,hi"},
    {.name = "file URL with an empty host",
     .input = "file:///etc/hosts",
     .href = "file:///etc/hosts",
     .host = "",
     .path = "/etc/hosts"},
    {.name = "file URL drops localhost", .input = "file://LOCALHOST/x", .href = "file:///x"},

    // Relative references.
    {.name = "relative path joined onto a base ending in a slash",
     .base = "https://hub.velmo.example/api/v1/",
     .input = "announcements",
     .href = "https://hub.velmo.example/api/v1/announcements"},
    {.name = "relative path with several segments",
     .base = "https://hub.velmo.example/api/v1/",
     .input = "auth/remote-agent/credential",
     .href = "https://hub.velmo.example/api/v1/auth/remote-agent/credential"},
    {.name = "relative path onto a base without a path",
     .base = "https://relay.velmo.example",
     .input = "v1/auth/external/velmo/params",
     .href = "https://relay.velmo.example/v1/auth/external/velmo/params"},
    {.name = "relative path replaces the last segment of the base",
     .base = "https://a.test/api/v1",
     .input = "keys",
     .href = "https://a.test/api/keys"},
    {.name = "relative reference drops the base query and fragment",
     .base = "https://a.test/a/b?q#f",
     .input = "c?x",
     .href = "https://a.test/a/c?x"},
    {.name = "dot segments of a relative path",
     .base = "https://a.test/a/b/c",
     .input = "../x/./y",
     .href = "https://a.test/a/x/y"},
    {.name = "path-absolute reference",
     .base = "https://a.test:8443/a/b",
     .input = "/x",
     .href = "https://a.test:8443/x"},
    {.name = "scheme-relative reference",
     .base = "https://a.test/a",
     .input = "//other.test/p",
     .href = "https://other.test/p"},
    {.name = "query-only reference keeps the path",
     .base = "https://a.test/a/b?old#f",
     .input = "?new",
     .href = "https://a.test/a/b?new"},
    {.name = "fragment-only reference keeps path and query",
     .base = "https://a.test/a/b?q#old",
     .input = "#new",
     .href = "https://a.test/a/b?q#new"},
    {.name = "empty reference drops only the fragment",
     .base = "https://a.test/a/b?q#f",
     .input = "",
     .href = "https://a.test/a/b?q"},
    {.name = "absolute reference ignores the base",
     .base = "https://a.test/a/",
     .input = "velmodesktop://auth/callback",
     .href = "velmodesktop://auth/callback"},
    {.name = "same special scheme without slashes is relative",
     .base = "https://a.test/a/b",
     .input = "https:c",
     .href = "https://a.test/a/c"},
    {.name = "relative reference with a colon in its first segment is a scheme",
     .base = "https://a.test/a/",
     .input = "v1:x",
     .href = "v1:x"},
    {.name = "relative path onto a custom scheme",
     .base = "velmodesktop://auth/callback",
     .input = "other",
     .href = "velmodesktop://auth/other"},
    {.name = "relative path onto an opaque path refused",
     .base = "mailto:someone@example.test",
     .input = "x",
     .href = std::nullopt},
    {.name = "fragment onto an opaque path",
     .base = "mailto:someone@example.test",
     .input = "#f",
     .href = "mailto:someone@example.test#f"},
};

TEST(UrlTest, ParsesSerialisesAndResolves) {
  for (const auto& c : kUrlCases) {
    SCOPED_TRACE(c.name);
    std::optional<Url> url;
    if (c.base.empty()) {
      url = Url::parse(c.input);
    } else {
      auto base = Url::parse(c.base);
      ASSERT_TRUE(base.has_value()) << c.base;
      url = base->join(c.input);
    }
    if (!c.href) {
      EXPECT_FALSE(url.has_value()) << url->serialize();
      continue;
    }
    ASSERT_TRUE(url.has_value()) << c.input;
    EXPECT_EQ(url->serialize(), *c.href);
    // The serialisation is a fixed point: parsing it again gives the same URL.
    auto again = Url::parse(url->serialize());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *url);
    auto check = [](std::string_view what, const std::optional<std::string_view>& want,
                    const std::string& got) {
      if (want) {
        EXPECT_EQ(got, *want) << what;
      }
    };
    check("username", c.username, url->username());
    check("password", c.password, url->password());
    check("host", c.host, or_absent(url->host()));
    check("port", c.port, or_absent(url->port()));
    check("path", c.path, url->path());
    check("query", c.query, or_absent(url->query()));
    check("fragment", c.fragment, or_absent(url->fragment()));
  }
}

TEST(UrlTest, SetPathReplacesThePath) {
  struct Case {
    std::string_view name;
    std::string_view url;
    std::string_view path;
    std::string_view href;
  };
  const Case cases[] = {
      {"public API base gets its version segment", "https://API.Example.test:443/openai/",
       "/openai/v1", "https://api.example.test/openai/v1"},
      {"missing leading slash supplied", "https://a.test/x", "v1", "https://a.test/v1"},
      {"empty path of a special scheme is a slash", "https://a.test/x", "", "https://a.test/"},
      {"query and fragment kept", "https://a.test/x?q#f", "/y", "https://a.test/y?q#f"},
      {"question mark and hash encoded, not taken as query or fragment", "https://a.test/",
       "/a?b#c d", "https://a.test/a%3Fb%23c%20d"},
      {"existing escapes not encoded twice", "https://a.test/", "/a%20b", "https://a.test/a%20b"},
      {"dot segments resolved", "https://a.test/", "/a/../b/./c", "https://a.test/b/c"},
      {"custom scheme with a host", "velmochat://oauth/x", "/velmo", "velmochat://oauth/velmo"},
      {"opaque path left alone", "mailto:a@b.test", "/x", "mailto:a@b.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url.has_value());
    url->set_path(c.path);
    EXPECT_EQ(url->serialize(), c.href);
  }
}

TEST(UrlTest, AppendsQueryPairsAfterAnExistingQuery) {
  struct Case {
    std::string_view name;
    std::string_view url;
    std::string_view href;
  };
  const Case cases[] = {
      {"no query", "https://relay.test/cb", "https://relay.test/cb?code=c+1&state=s%2F"},
      {"empty query", "https://relay.test/cb?", "https://relay.test/cb?code=c+1&state=s%2F"},
      {"existing query kept byte for byte", "https://relay.test/cb?x=%7e+y",
       "https://relay.test/cb?x=%7e+y&code=c+1&state=s%2F"},
      {"fragment stays last", "https://relay.test/cb?x=1#frag",
       "https://relay.test/cb?x=1&code=c+1&state=s%2F#frag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url.has_value());
    url->append_query_pair("code", "c 1");
    url->append_query_pair("state", "s/");
    EXPECT_EQ(url->serialize(), c.href);
  }
}

TEST(UrlTest, BuildsSignInUrlWithPairsInOrder) {
  auto url = Url::parse("https://hub.velmo.example/authorize");
  ASSERT_TRUE(url.has_value());
  url->append_query_pair("response_type", "code");
  url->append_query_pair("client_id", "velmo-macos");
  url->append_query_pair("redirect_uri", "velmodesktop://auth/callback");
  url->append_query_pair("state", "abc-_");
  url->append_query_pair("lang", "zh-Hant");
  EXPECT_EQ(url->serialize(),
            "https://hub.velmo.example/authorize?response_type=code&client_id=velmo-macos"
            "&redirect_uri=velmodesktop%3A%2F%2Fauth%2Fcallback&state=abc-_&lang=zh-Hant");

  const FormPairs pairs = url->query_pairs();
  ASSERT_EQ(pairs.items().size(), 5u);
  EXPECT_EQ(pairs.items()[0].name, "response_type");
  EXPECT_EQ(pairs.items()[4].name, "lang");
  EXPECT_EQ(pairs.first("redirect_uri"), "velmodesktop://auth/callback");
}

TEST(UrlTest, QueryPairsOfAUrlWithoutQueryAreEmpty) {
  auto url = Url::parse("velmodesktop://apply-key");
  ASSERT_TRUE(url.has_value());
  EXPECT_TRUE(url->query_pairs().empty());
}

TEST(UrlTest, LoopsOverTheQueryPairsOfATemporary) {
  // The usual way to walk a link's query; under the sanitizer build a dangling list fails here.
  std::vector<std::string> names;
  for (const auto& pair :
       Url::parse("velmodesktop://apply-key?key_id=12&client=codex")->query_pairs().items()) {
    names.push_back(pair.name);
  }
  for (const auto& pair : Url::parse("velmochat://oauth/velmo?flow=auth")->query_pairs()) {
    names.push_back(pair.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"key_id", "client", "flow"}));
}

TEST(FormTest, DecodesPairs) {
  struct Case {
    std::string_view name;
    std::string_view encoded;
    std::vector<FormPair> pairs;
  };
  const Case cases[] = {
      {"pairs in order", "key_id=12&client=codex", {{"key_id", "12"}, {"client", "codex"}}},
      {"plus is a space", "client=claude+", {{"client", "claude "}}},
      {"escaped plus is a plus", "key_id=%2B7", {{"key_id", "+7"}}},
      {"escaped ampersand and equals stay inside the value", "a=%26%3D", {{"a", "&="}}},
      {"name without equals has an empty value", "flag", {{"flag", ""}}},
      {"only the first equals splits", "a=b=c", {{"a", "b=c"}}},
      {"empty name", "=v", {{"", "v"}}},
      {"empty pieces skipped", "&&a=1&&", {{"a", "1"}}},
      {"empty input has no pairs", "", {}},
      {"names are decoded too", "key%5Fid=1", {{"key_id", "1"}}},
      {"bad escape kept literally", "a=%zz%4", {{"a", "%zz%4"}}},
      {"UTF-8 escapes decoded", "t=%E5%85%AC", {{"t", "\xe5\x85\xac"}}},
      {"bytes that are not UTF-8 become U+FFFD",
       "t=a%FFb",
       {{"t",
         "a\xef\xbf\xbd"
         "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormPairs::parse(c.encoded).items(), c.pairs);
  }
}

TEST(FormTest, EncodesNamesAndValues) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view encoded;
  };
  const Case cases[] = {
      {"URL as a value", "velmodesktop://auth/callback", "velmodesktop%3A%2F%2Fauth%2Fcallback"},
      {"space is a plus", "a b", "a+b"},
      {"unreserved characters stay", "AZaz09*-._", "AZaz09*-._"},
      {"tilde and quote escaped", "~'!()", "%7E%27%21%28%29"},
      {"plus, ampersand and equals escaped", "+&=", "%2B%26%3D"},
      {"percent escaped", "100%", "100%25"},
      {"UTF-8 bytes escaped in upper case", "\xe5\x85\xac", "%E5%85%AC"},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(form_urlencode(c.text), c.encoded);
    EXPECT_EQ(FormPairs::parse("x=" + form_urlencode(c.text)).first("x"), std::string(c.text));
  }
}

TEST(FormTest, SerialisesPairsInOrder) {
  const FormPairs pairs{{"proofHash", "ab12"}, {"publicKey", "a+b/c="}, {"empty", ""}};
  EXPECT_EQ(pairs.serialize(), "proofHash=ab12&publicKey=a%2Bb%2Fc%3D&empty=");
  EXPECT_EQ(FormPairs().serialize(), "");
}

TEST(FormTest, LooksUpFirstAndLastAndFindsRepeats) {
  struct Case {
    std::string_view name;
    std::string_view encoded;
    std::string_view key;
    std::optional<std::string> first;
    std::optional<std::string> last;
    bool repeated;
  };
  const Case cases[] = {
      {"single occurrence", "code=abc&state=s", "code", "abc", "abc", false},
      {"repeated name: first and last differ", "redirect_uri=a&x=1&redirect_uri=b", "redirect_uri",
       "a", "b", true},
      {"missing name", "flow=auth", "pending", std::nullopt, std::nullopt, false},
      {"empty value is present", "pending=", "pending", "", "", false},
      {"repeat of a name other than the one looked up", "code=c&x=1&x=2", "code", "c", "c", true},
      {"repeat detected after decoding", "key_id=1&key%5Fid=2", "key_id", "1", "2", true},
      {"same value under two names is no repeat", "a=1&b=1", "a", "1", "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FormPairs pairs = FormPairs::parse(c.encoded);
    EXPECT_EQ(pairs.first(c.key), c.first);
    EXPECT_EQ(pairs.last(c.key), c.last);
    EXPECT_EQ(pairs.contains(c.key), c.first.has_value());
    EXPECT_EQ(pairs.has_repeated_name(), c.repeated);
  }
}

TEST(FormTest, PercentDecodeKeepsWhatIsNoEscape) {
  EXPECT_EQ(percent_decode("a%20b%2"), "a b%2");
  EXPECT_EQ(percent_decode("%%41"), "%A");
  EXPECT_EQ(percent_decode("+"), "+");
}

}  // namespace
}  // namespace velmo::url

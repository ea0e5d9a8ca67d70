/*
 * Checks that an apply-key deep link gives a key id and a client only when every part of the link
 * matches exactly, and is refused otherwise. A helper first parses the text as a URL, then passes
 * that URL and the app scheme to deep_link::parse_apply_key_link. A table of cases compares each
 * result with the expected request or with no request at all.
 */
#include "hub/deep_link.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/url.h"

namespace velmo {
namespace {

// Returns nullopt in two cases: when URL parsing fails, which EXPECT_TRUE also records as a test
// failure, and when the link is refused. A refused case therefore proves refusal only if its URL
// parses cleanly.
std::optional<ApplyKeyRequest> parse(std::string_view link) {
  std::optional<url::Url> parsed = url::Url::parse(link);
  EXPECT_TRUE(parsed.has_value()) << link;
  if (!parsed) return std::nullopt;
  return deep_link::parse_apply_key_link(*parsed, deep_link::kScheme);
}

// The table sets the rules. The host, scheme and client must match exactly, in lower case. The
// path must be empty or "/", and there may be no fragment, not even an empty one. key_id and
// client must each appear exactly once, with no other names. key_id must be a positive decimal
// that fits in int64.
TEST(ParseApplyKeyLink, ReadsKeyAndClientOrRefusesTheLink) {
  constexpr auto kClaude = ApplyKeyClient::Claude;
  constexpr auto kCodex = ApplyKeyClient::Codex;
  struct Case {
    std::string_view name;
    std::string_view link;
    std::optional<ApplyKeyRequest> expected;
  };
  // Worked numbers: "%2B7" percent-decodes to "+7" and reads as 7, and "007" reads as 7. A bare
  // "+7" decodes to " 7" and is refused. 9223372036854775807 is the int64 maximum and is accepted,
  // while one more than that is refused.
  const Case cases[] = {
      {"no path", "velmodesktop://apply-key?key_id=12&client=codex", ApplyKeyRequest{12, kCodex}},
      {"slash path, client first", "velmodesktop://apply-key/?client=claude&key_id=12",
       ApplyKeyRequest{12, kClaude}},
      {"escaped plus sign", "velmodesktop://apply-key?key_id=%2B7&client=claude",
       ApplyKeyRequest{7, kClaude}},
      {"leading zeros", "velmodesktop://apply-key?key_id=007&client=codex",
       ApplyKeyRequest{7, kCodex}},
      {"largest id", "velmodesktop://apply-key?key_id=9223372036854775807&client=codex",
       ApplyKeyRequest{9223372036854775807, kCodex}},
      {"bare plus decodes to a space", "velmodesktop://apply-key?key_id=+7&client=claude",
       std::nullopt},
      {"zero", "velmodesktop://apply-key?key_id=0&client=claude", std::nullopt},
      {"negative", "velmodesktop://apply-key?key_id=-3&client=claude", std::nullopt},
      {"plus then minus", "velmodesktop://apply-key?key_id=%2B-3&client=claude", std::nullopt},
      {"fraction", "velmodesktop://apply-key?key_id=1.5&client=claude", std::nullopt},
      {"empty id", "velmodesktop://apply-key?key_id=&client=claude", std::nullopt},
      {"lone sign", "velmodesktop://apply-key?key_id=%2B&client=claude", std::nullopt},
      {"beyond 64 bits", "velmodesktop://apply-key?key_id=9223372036854775808&client=claude",
       std::nullopt},
      {"trailing space in id", "velmodesktop://apply-key?key_id=7%20&client=claude", std::nullopt},
      {"capital client", "velmodesktop://apply-key?key_id=7&client=Codex", std::nullopt},
      {"client with trailing space", "velmodesktop://apply-key?key_id=7&client=codex+",
       std::nullopt},
      {"unknown client", "velmodesktop://apply-key?key_id=7&client=gemini", std::nullopt},
      {"unknown name", "velmodesktop://apply-key?key_id=7&client=codex&from=console", std::nullopt},
      {"repeated id", "velmodesktop://apply-key?key_id=7&key_id=7&client=codex", std::nullopt},
      {"repeated client", "velmodesktop://apply-key?key_id=7&client=codex&client=codex",
       std::nullopt},
      {"missing client", "velmodesktop://apply-key?key_id=7", std::nullopt},
      {"no query", "velmodesktop://apply-key", std::nullopt},
      {"other path", "velmodesktop://apply-key/codex?key_id=7&client=codex", std::nullopt},
      {"fragment", "velmodesktop://apply-key?key_id=7&client=codex#x", std::nullopt},
      {"empty fragment", "velmodesktop://apply-key?key_id=7&client=codex#", std::nullopt},
      {"capital host", "velmodesktop://Apply-Key?key_id=7&client=codex", std::nullopt},
      {"other host", "velmodesktop://auth?key_id=7&client=codex", std::nullopt},
      {"other scheme", "otherapp://apply-key?key_id=7&client=codex", std::nullopt},
  };
  // SCOPED_TRACE labels any failure with the case name, and EXPECT_EQ lets the loop go on through
  // the remaining cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.link), c.expected);
  }
}

}  // namespace
}  // namespace velmo

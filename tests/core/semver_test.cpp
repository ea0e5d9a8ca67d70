/*
 * Checks that precedence orders parsed semantic versions by the semver rules and that build
 * metadata plays no part in that order.
 */
#include "core/semver.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "support/test_support.h"

namespace velmo::semver {
namespace {

// The precedence example of semver.org and the neighbours an update check meets: each version
// is older than the one after it.
TEST(SemanticVersionPrecedence, OrdersTheChainFromOldestToNewest) {
  // Each neighbouring pair differs in one rule: numeric against text comparison, a prerelease
  // ranking below its release, a longer identifier list winning, and numbers too long for 64 bits
  // that must still parse.
  const std::vector<std::string_view> chain = {
      "0.2.5",
      "0.2.6-rc.1",
      "0.2.6",
      "0.2.10",
      "0.10.0",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.1-0",
      "1.0.1-9",
      "1.0.1-99999999999999999999999",
      "1.0.1-a",
      "1.0.1",
      "18446744073709551615.0.0",
  };
  // Every pair is compared, each version with itself included, so 19 versions give 361 checks
  // covering both directions and equality.
  for (size_t i = 0; i < chain.size(); ++i) {
    for (size_t j = 0; j < chain.size(); ++j) {
      SCOPED_TRACE(std::string(chain[i]) + " against " + std::string(chain[j]));
      const auto a = parse_semantic_version(chain[i]);
      const auto b = parse_semantic_version(chain[j]);
      ASSERT_OK(a);
      ASSERT_OK(b);
      // The index order is the expected order: "1.0.0-beta.2" at index 9 against "1.0.0-beta.11"
      // at index 10 must give less, which holds only if numeric identifiers compare as numbers and
      // not as text.
      EXPECT_EQ(precedence(*a, *b), i <=> j);
    }
  }
}

TEST(SemanticVersionPrecedence, IgnoresBuildMetadata) {
  const auto plain = VELMO_MUST(parse_semantic_version("0.2.6"));
  const auto built = VELMO_MUST(parse_semantic_version("0.2.6+build.7"));
  const auto other = VELMO_MUST(parse_semantic_version("0.2.6+a"));
  // Equality holds even between two versions whose metadata differ.
  EXPECT_EQ(precedence(plain, built), std::strong_ordering::equal);
  EXPECT_EQ(precedence(built, other), std::strong_ordering::equal);
}

}  // namespace
}  // namespace velmo::semver

#pragma once

// Semantic versions (semver.org 2.0.0): the application's own version and the versions an
// update feed offers.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmo::semver {

struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre_release;  // without the leading "-"; empty when absent
  std::string build;        // without the leading "+"; empty when absent

  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Strict "MAJOR.MINOR.PATCH[-PRE][+BUILD]": no leading zeros in numeric parts, no empty
// identifiers. Failure is `Invalid`.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Which version is newer: major, minor and patch in turn; then a pre-release comes before the
// release, and pre-releases compare identifier by identifier (numeric ones as numbers and before
// alphanumeric ones, others in ASCII order, a shorter list first when all before agree). Build
// metadata plays no part, so versions that differ only in it are equivalent.
std::strong_ordering precedence(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace velmo::semver

/*
 * Parses strict semantic version text into a SemanticVersion and orders two versions by
 * precedence. Parsing first splits off build metadata after the first '+', then the pre-release
 * after the first '-' in what remains, checks each with valid_identifiers, and splits the rest
 * into exactly three numbers through parse_version_number. precedence compares the three numbers,
 * then hands the pre-releases to compare_pre_release, which walks both dot lists with
 * compare_identifier; the build never takes part.
 */
#include "core/semver.h"

#include <algorithm>
#include <charconv>

namespace velmo::semver {

namespace {

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_numeric(std::string_view part) {
  return !part.empty() &&
         std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Dot-separated identifiers, none empty; numeric ones of a pre-release carry no leading zero.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
  if (text.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    // When no dot remains, npos as the count takes the rest of the text.
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) return false;
    // With the flag, "01" fails while "0" and "0a" pass; build metadata passes false, so "+001" is
    // accepted.
    if (numeric_without_leading_zero && is_numeric(part) && part.size() > 1 && part[0] == '0') {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

Result<uint64_t> parse_version_number(std::string_view part, std::string_view whole) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // An empty part such as the minor in "1..2" fails is_numeric, and a number above the uint64_t
  // range makes from_chars report an error instead of wrapping.
  if (!is_numeric(part) || (part.size() > 1 && part[0] == '0') || ec != std::errc() ||
      end != part.data() + part.size()) {
    return AppError::invalid("invalid semantic version: " + std::string(whole));
  }
  return value;
}

// Two identifiers of valid pre-releases. Numeric ones carry no leading zero, so a longer one is
// the larger number, and numbers of any length compare without overflow.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = is_numeric(a);
  const bool b_numeric = is_numeric(b);
  if (a_numeric && b_numeric) {
    // Without leading zeros, a longer digit string is larger: "10" beats "9" on size alone.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_numeric != b_numeric)
    return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_pre_release(std::string_view a, std::string_view b) {
  // A version without a pre-release is the release the pre-releases lead up to.
  if (a.empty() || b.empty()) return a.empty() <=> b.empty();
  while (true) {
    const size_t a_dot = a.find('.');
    const size_t b_dot = b.find('.');
    if (auto order = compare_identifier(a.substr(0, a_dot), b.substr(0, b_dot)); order != 0) {
      return order;
    }
    if (a_dot == std::string_view::npos || b_dot == std::string_view::npos) {
      // Once one list ends with all identifiers equal, the list with more left is greater: "alpha"
      // ranks before "alpha.1".
      return (a_dot != std::string_view::npos) <=> (b_dot != std::string_view::npos);
    }
    a.remove_prefix(a_dot + 1);
    b.remove_prefix(b_dot + 1);
  }
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  auto fail = [&] { return AppError::invalid("invalid semantic version: " + std::string(text)); };
  SemanticVersion version;
  std::string_view core = text;
  // '+' is split off first, so a '-' inside the build, as in "1.0.0+b-5", is not taken for a
  // pre-release.
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    version.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(version.build, false)) return fail();
    core = core.substr(0, plus);
  }
  // Only the first dash splits, so "1.0.0-rc-1" keeps "rc-1" as its pre-release.
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(core.substr(dash + 1));
    if (!valid_identifiers(version.pre_release, true)) return fail();
    core = core.substr(0, dash);
  }
  size_t first = core.find('.');
  size_t second = first == std::string_view::npos ? first : core.find('.', first + 1);
  if (second == std::string_view::npos || core.find('.', second + 1) != std::string_view::npos) {
    return fail();
  }
  version.major = VELMO_TRY(parse_version_number(core.substr(0, first), text));
  version.minor = VELMO_TRY(parse_version_number(core.substr(first + 1, second - first - 1), text));
  version.patch = VELMO_TRY(parse_version_number(core.substr(second + 1), text));
  return version;
}

std::strong_ordering precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  return compare_pre_release(a.pre_release, b.pre_release);
}

}  // namespace velmo::semver

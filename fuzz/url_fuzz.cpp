// URLs: parsing any text, resolving it against a base, and reading it as form pairs. What
// parses serialises to text that parses back to the same URL; form pairs survive their own
// encoding. A public API base URL that is accepted comes out in the agents' form, which the
// same normalisation leaves unchanged.

#include "core/text.h"
#include "core/url.h"
#include "fuzz_check.h"
#include "hub/hub.h"

using namespace velmo;

namespace {

void check_serialization_is_stable(const url::Url& parsed) {
  const std::string serialized = parsed.serialize();
  FUZZ_CHECK(text::is_valid_utf8(serialized));
  auto again = url::Url::parse(serialized);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->serialize() == serialized);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);

  if (auto parsed = url::Url::parse(input)) {
    check_serialization_is_stable(*parsed);
    (void)parsed->query_pairs();
    url::Url changed = *parsed;
    changed.set_path(input);
    changed.append_query_pair(input, input);
    check_serialization_is_stable(changed);
  }

  static const auto base =
      url::Url::parse("https://user:pw@hub.velmo.example:8443/api/v1/keys?page=2#top");
  if (auto joined = base->join(input)) check_serialization_is_stable(*joined);

  // Form pairs: decoding never fails and gives UTF-8; encoding and decoding again gives the
  // same pairs.
  const url::FormPairs pairs = url::FormPairs::parse(input);
  for (const auto& pair : pairs) {
    FUZZ_CHECK(text::is_valid_utf8(pair.name) && text::is_valid_utf8(pair.value));
  }
  FUZZ_CHECK(url::FormPairs::parse(pairs.serialize()).items() == pairs.items());
  const auto encoded = url::FormPairs::parse("v=" + url::form_urlencode(input)).first("v");
  FUZZ_CHECK(encoded.has_value() && *encoded == text::from_utf8_lossy(input));

  if (auto normalized = hub::normalize_public_api_base_url(input); normalized.has_value()) {
    auto parsed = url::Url::parse(*normalized);
    FUZZ_CHECK(parsed.has_value());
    FUZZ_CHECK(parsed->scheme() == "https" && parsed->host() && !parsed->host()->empty());
    FUZZ_CHECK(parsed->username().empty() && parsed->password().empty());
    FUZZ_CHECK(!parsed->query() && !parsed->fragment());
    FUZZ_CHECK(parsed->path().ends_with("/v1") && normalized->ends_with("/v1"));
    auto again = hub::normalize_public_api_base_url(*normalized);
    FUZZ_CHECK(again.has_value() && *again == *normalized);
  }
  return 0;
}

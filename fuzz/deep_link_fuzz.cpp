// Apply-key links as any program may hand them to the application: a link either names one
// key (an id above 0) and a known client, or is refused; an accepted link's request written
// back as a link reads as the same request.

#include "core/url.h"
#include "desktop/page_records.h"
#include "fuzz_check.h"
#include "hub/deep_link.h"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto link = url::Url::parse(fuzz::as_text(data, size));
  if (!link) return 0;
  auto request = deep_link::parse_apply_key_link(*link, deep_link::kScheme);
  if (!request) return 0;
  FUZZ_CHECK(request->key_id > 0);
  FUZZ_CHECK(link->scheme() == deep_link::kScheme);
  const auto value = page::value(*request);
  FUZZ_CHECK(value.at("keyId") == request->key_id);

  const std::string written =
      std::string(deep_link::kScheme) + "://apply-key?key_id=" + std::to_string(request->key_id) +
      "&client=" + std::string(deep_link::apply_key_client_text(request->client));
  auto reread = url::Url::parse(written);
  FUZZ_CHECK(reread.has_value());
  FUZZ_CHECK(deep_link::parse_apply_key_link(*reread, deep_link::kScheme) == request);
  return 0;
}

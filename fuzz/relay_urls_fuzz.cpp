// The addresses a relay hands the application during its sign-in. Read as the relay's sign-in
// request: the authorisation request always has its seven keys, and a callback is built only on
// https at the relay's own host, with the code and the request's state as its last pairs. Read
// as the relay's redirect: a pending token comes only from the provider's native auth callback.

#include "core/url.h"
#include "fuzz_check.h"
#include "runtime/remote_agent.h"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto address = url::Url::parse(fuzz::as_text(data, size));
  if (!address) return 0;

  const json::ordered_json request = remote_agent::parse_oidc_request(*address);
  FUZZ_CHECK(request.size() == 7);
  FUZZ_CHECK(request.begin().key() == "response_type");

  if (auto callback = remote_agent::relay_callback_url(*address, "fuzz-code");
      callback.has_value()) {
    FUZZ_CHECK(callback->scheme() == "https");
    FUZZ_CHECK(callback->host() == std::optional<std::string>("relay.velmo.example"));
    const url::FormPairs pairs = callback->query_pairs();
    FUZZ_CHECK(pairs.last("code") == std::optional<std::string>("fuzz-code"));
    FUZZ_CHECK(pairs.last("state") == address->query_pairs().first("state"));
  }

  if (auto pending = remote_agent::pending_from_native_callback(*address, "velmo");
      pending.has_value()) {
    FUZZ_CHECK(!pending->empty());
    FUZZ_CHECK(address->scheme() == "velmochat");
    FUZZ_CHECK(address->path() == "/velmo");
    FUZZ_CHECK(!address->query_pairs().contains("error"));
  }
  return 0;
}

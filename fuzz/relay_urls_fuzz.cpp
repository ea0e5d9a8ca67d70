// The addresses a relay hands the application during its sign-in. Read as the relay's sign-in
// request: the authorisation request always has its seven keys, and a callback is built only on
// https at the relay's own host, with the code and the request's state as its last pairs. Read
// as the relay's redirect: a pending token comes only from the provider's native auth callback.
// The callback is fetched by libcurl from its written form, so libcurl must find the same host
// in it: the hub's authorisation code goes nowhere else.

#include <curl/curl.h>

#include <optional>
#include <string>
#include <utility>

#include "core/url.h"
#include "fuzz_check.h"
#include "runtime/remote_agent.h"

using namespace velmo;

namespace {

// The scheme and host libcurl would connect to for `address`; none when it refuses the text.
std::optional<std::pair<std::string, std::string>> curl_scheme_and_host(
    const std::string& address) {
  CURLU* handle = curl_url();
  if (handle == nullptr) std::abort();
  std::optional<std::pair<std::string, std::string>> out;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, address.c_str(), 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    out.emplace(scheme, host);
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(handle);
  return out;
}

}  // namespace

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
    FUZZ_CHECK(curl_scheme_and_host(callback->serialize()) ==
               std::make_pair(std::string("https"), std::string("relay.velmo.example")));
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

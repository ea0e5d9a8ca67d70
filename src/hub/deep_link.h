#pragma once

// The one-click apply-key link of the hub's console:
//   velmodesktop://apply-key?key_id=12&client=codex
// It names one of the user's hub API keys and the coding agent to apply it to; it never carries
// the key itself.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/url.h"

namespace velmo {

enum class ApplyKeyClient { Claude, Codex };

// One pending one-click request. Its page form is desktop/page_records.h's.
struct ApplyKeyRequest {
  std::int64_t key_id = 0;  // always above 0: the hub's id of the key
  ApplyKeyClient client = ApplyKeyClient::Claude;

  friend bool operator==(const ApplyKeyRequest&, const ApplyKeyRequest&) = default;
};

namespace deep_link {

// The scheme of the application's deep links.
inline constexpr std::string_view kScheme = "velmodesktop";

// "claude" or "codex".
std::string_view apply_key_client_text(ApplyKeyClient client);
// Exactly "claude" or "codex"; anything else (other letter case, spaces) is none.
std::optional<ApplyKeyClient> parse_apply_key_client(std::string_view text);

// The request of a link with the scheme `expected_scheme`, the host "apply-key" (letter case
// kept), an empty path or "/", no fragment (not even an empty one), and a form-encoded query of
// exactly `key_id` (a decimal integer above 0, an optional sign, nothing else) and `client`, each
// once, in either order. Any other link is none.
std::optional<ApplyKeyRequest> parse_apply_key_link(const url::Url& link,
                                                    std::string_view expected_scheme);

}  // namespace deep_link
}  // namespace velmo

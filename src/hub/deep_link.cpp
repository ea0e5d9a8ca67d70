#include "hub/deep_link.h"

#include <charconv>
#include <string>
#include <system_error>

namespace velmo::deep_link {
namespace {

constexpr std::string_view kApplyKeyHost = "apply-key";

// A decimal integer in the signed 64-bit range with at most one leading sign; no spaces, no
// fraction, no other character.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  // from_chars takes a minus sign but not a plus sign.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view apply_key_client_text(ApplyKeyClient client) {
  switch (client) {
    case ApplyKeyClient::Claude:
      return "claude";
    case ApplyKeyClient::Codex:
      return "codex";
  }
  return "claude";
}

std::optional<ApplyKeyClient> parse_apply_key_client(std::string_view text) {
  if (text == "claude") return ApplyKeyClient::Claude;
  if (text == "codex") return ApplyKeyClient::Codex;
  return std::nullopt;
}

std::optional<ApplyKeyRequest> parse_apply_key_link(const url::Url& link,
                                                    std::string_view expected_scheme) {
  if (link.scheme() != expected_scheme) return std::nullopt;
  if (link.host() != std::optional<std::string>(kApplyKeyHost)) return std::nullopt;
  const std::string path = link.path();
  if (!path.empty() && path != "/") return std::nullopt;
  if (link.fragment().has_value()) return std::nullopt;

  std::optional<std::int64_t> key_id;
  std::optional<ApplyKeyClient> client;
  // A value that fails ends the reading at once, so a name seen before is one already set.
  for (const url::FormPair& pair : link.query_pairs()) {
    if (pair.name == "key_id") {
      if (key_id) return std::nullopt;
      key_id = parse_decimal(pair.value);
      if (!key_id || *key_id <= 0) return std::nullopt;
    } else if (pair.name == "client") {
      if (client) return std::nullopt;
      client = parse_apply_key_client(pair.value);
      if (!client) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (!key_id || !client) return std::nullopt;
  return ApplyKeyRequest{*key_id, *client};
}

}  // namespace velmo::deep_link

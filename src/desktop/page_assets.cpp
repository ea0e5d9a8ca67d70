/*
 * Serves the page files embedded in the program, each kept Brotli-compressed and decompressed
 * afresh on every request. `serve_page_asset` looks the path up in the embedded table and
 * decompresses the entry to its recorded size. Every file but "/index.html" goes back at that
 * point, without a policy. For the document it draws a random nonce and writes it over every copy
 * of the style placeholder in the body. It then builds the content security policy from the
 * configured one, adding the same nonce to style-src and the embedded script digests to
 * script-src.
 */
#include "desktop/page_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "core/crypto.h"
#include "core/text.h"
#include "desktop/app_config.h"
#include "desktop/embedded_assets.h"

namespace velmo::desktop {

namespace {

constexpr std::string_view kDocumentPath = "/index.html";
constexpr std::string_view kSelf = "'self'";

// A stream that decodes to fewer bytes than recorded also fails, through the `decoded !=
// asset.size` check.
std::optional<std::string> decompress(const embedded::PageAsset& asset) {
  std::string out(asset.size, '\0');
  size_t decoded = out.size();
  // The output buffer has exactly the recorded size, so a stream that would grow past it fails
  // here instead of being cut short.
  BrotliDecoderResult result = BrotliDecoderDecompress(
      asset.brotli.size(), asset.brotli.data(), &decoded, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) return std::nullopt;
  return out;
}

// The decimal text of a random 64-bit number.
std::optional<std::string> fresh_nonce() {
  std::array<uint8_t, sizeof(uint64_t)> bytes{};
  if (!crypto::random_bytes(bytes).has_value()) return std::nullopt;
  uint64_t value = 0;
  std::memcpy(&value, bytes.data(), bytes.size());
  return std::to_string(value);
}

// The search resumes just past the inserted text, so a replacement that contains `from` is not
// scanned again. Replacing "a" with "aa" in "a" yields "aa" and stops. An empty `from` returns at
// once, since it would match at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Vertical tab is not in this set, so it stays inside a token.
bool is_policy_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Runs of separators collapse, and leading or trailing ones yield no empty token: " script-src
// 'self' " gives ["script-src", "'self'"].
std::vector<std::string> split_tokens(std::string_view directive) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < directive.size()) {
    while (i < directive.size() && is_policy_space(directive[i]))
      ++i;
    size_t start = i;
    while (i < directive.size() && !is_policy_space(directive[i]))
      ++i;
    if (i > start) tokens.emplace_back(directive.substr(start, i - start));
  }
  return tokens;
}

// Directive names compare without regard to ASCII case.
bool same_name(std::string_view a, std::string_view b) {
  return text::ascii_iequals(a, b);
}

// Adds `sources` to the directive `name` ('self' first where missing), creating it if needed.
void add_sources(std::vector<std::vector<std::string>>& directives, std::string_view name,
                 std::span<const std::string_view> sources) {
  // `front()` always exists, because only non-empty token lists are stored and a created list
  // starts with its name. Only the first directive of that name is extended.
  auto it = std::find_if(directives.begin(), directives.end(),
                         [&](const auto& tokens) { return same_name(tokens.front(), name); });
  if (it == directives.end()) {
    directives.push_back({std::string(name)});
    it = std::prev(directives.end());
  }
  std::vector<std::string>& tokens = *it;
  // 'self' is looked for after the name with an exact, case-sensitive compare, and goes in right
  // after the name.
  if (std::find(tokens.begin() + 1, tokens.end(), kSelf) == tokens.end()) {
    tokens.insert(tokens.begin() + 1, std::string(kSelf));
  }
  for (auto source : sources) {
    // A source already listed is not added twice; anything new goes at the end in the order given.
    if (std::find(tokens.begin() + 1, tokens.end(), source) == tokens.end()) {
      tokens.emplace_back(source);
    }
  }
}

}  // namespace

std::string complete_content_security_policy(std::string_view policy,
                                             std::span<const std::string_view> script_sources,
                                             std::string_view style_nonce) {
  std::vector<std::vector<std::string>> directives;
  size_t start = 0;
  // The `<=` lets the text after the last ';' count as a directive. An empty policy yields one
  // empty segment and no directives, so both directives are then created from nothing.
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto tokens = split_tokens(policy.substr(start, end - start));
    if (!tokens.empty()) directives.push_back(std::move(tokens));
    // When `end` is the policy's length, `start` passes it and the loop ends.
    start = end + 1;
  }

  const std::string nonce_source = "'nonce-" + std::string(style_nonce) + "'";
  const std::string_view style_sources[] = {nonce_source};
  // Style is handled first, so a policy lacking both directives ends "...; style-src 'self'
  // 'nonce-42'; script-src 'self' <digests>". For example, "style-src https:" with nonce "42"
  // becomes "style-src 'self' https: 'nonce-42'".
  add_sources(directives, "style-src", style_sources);
  add_sources(directives, "script-src", script_sources);

  std::string out;
  for (const auto& tokens : directives) {
    // Directives are joined with "; " and tokens with single spaces, whatever spacing the input
    // had.
    if (!out.empty()) out += "; ";
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0) out += ' ';
      out += tokens[i];
    }
  }
  return out;
}

std::optional<ServedAsset> serve_page_asset(std::string_view path) {
  const auto assets = embedded::page_assets();
  auto it = std::find_if(assets.begin(), assets.end(),
                         [&](const embedded::PageAsset& asset) { return asset.path == path; });
  if (it == assets.end()) return std::nullopt;

  auto body = decompress(*it);
  if (!body) return std::nullopt;
  ServedAsset served{std::move(*body), std::string(it->content_type), std::nullopt};
  if (path != kDocumentPath) return served;

  // A predictable nonce would let injected styles through, so no nonce means no document.
  auto nonce = fresh_nonce();
  if (!nonce) return std::nullopt;
  // The body and the policy carry the same nonce, so only style elements that have this serve's
  // placeholder are allowed.
  replace_all(served.body, embedded::style_nonce_placeholder(), *nonce);
  served.content_security_policy = complete_content_security_policy(
      app_config().content_security_policy, embedded::script_digests(), *nonce);
  return served;
}

}  // namespace velmo::desktop

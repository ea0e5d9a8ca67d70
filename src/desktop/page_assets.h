#pragma once

// Serves the embedded page from memory. Each serve decompresses its entry afresh; nothing is
// cached beyond the compressed table.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmo::desktop {

struct ServedAsset {
  std::string body;
  std::string content_type;
  // Only the document carries one: the completed policy, with this serve's style nonce.
  std::optional<std::string> content_security_policy;
};

// `path` is matched exactly, with its leading "/" ("/index.html"). nullopt: no such file, an
// entry that does not decompress, or no random nonce to be had for the document.
std::optional<ServedAsset> serve_page_asset(std::string_view path);

// Adds `script_sources` to the script directive and `'nonce-<style_nonce>'` to the style
// directive, creating either directive when absent and putting 'self' first in each where it is
// missing. Other directives are kept as they are.
std::string complete_content_security_policy(std::string_view policy,
                                             std::span<const std::string_view> script_sources,
                                             std::string_view style_nonce);

}  // namespace velmo::desktop

#pragma once

// What the build embeds into the executable: the page's files, brotli-compressed, with the
// digests of its two scripts, and the window icon. Defined by generated sources.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace velmo::desktop::embedded {

struct PageAsset {
  std::string_view path;  // with its leading "/"
  std::string_view content_type;
  std::span<const uint8_t> brotli;
  size_t size;  // decompressed
};

std::span<const PageAsset> page_assets();

// "'sha256-<Base64>'" of each script file's exact bytes: the early theme script, then the bundle.
std::span<const std::string_view> script_digests();

// The token in the document's one inline style element that each serve replaces by its nonce.
std::string_view style_nonce_placeholder();

struct Icon {
  int width;
  int height;
  std::span<const uint8_t> rgba;
};

Icon window_icon();

}  // namespace velmo::desktop::embedded

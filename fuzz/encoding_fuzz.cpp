// Hex and Base64 over arbitrary input: encoding then decoding gives the bytes back, and the
// strict decoders accept exactly the text their encoders write (hex in either letter case).

#include <algorithm>
#include <string>

#include "core/encoding.h"
#include "fuzz_check.h"

using namespace velmo;
using encoding::Base64Alphabet;
using encoding::Base64Padding;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::span<const unsigned char> bytes(data, size);

  // Round trip over the raw bytes: whatever is encoded must decode to exactly the same bytes,
  // including the empty input.
  const std::string hex = encoding::hex_encode(bytes);
  auto hex_back = encoding::hex_decode(hex);
  FUZZ_CHECK(hex_back.has_value() && std::ranges::equal(*hex_back, bytes));
  if (auto decoded = encoding::hex_decode(text); decoded.has_value()) {
    std::string lower(text);
    // Only A–F are folded to lower case, so text like "Ab" must re-encode to "ab". Any other
    // accepted character would survive unfolded and fail the compare.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
      return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    FUZZ_CHECK(encoding::hex_encode(*decoded) == lower);
  }

  // Each of the four alphabet and padding pairs is checked separately. For example, if the padded
  // decoder accepted "QQ", re-encoding would give "QQ==" and fail the strictness check.
  for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
    for (auto padding : {Base64Padding::Padded, Base64Padding::Unpadded}) {
      const std::string written = encoding::base64_encode(bytes, alphabet, padding);
      auto back = encoding::base64_decode(written, alphabet, padding);
      FUZZ_CHECK(back.has_value() && std::ranges::equal(*back, bytes));
      if (auto decoded = encoding::base64_decode(text, alphabet, padding); decoded.has_value()) {
        FUZZ_CHECK(encoding::base64_encode(*decoded, alphabet, padding) == text);
      }
    }
  }
  return 0;
}

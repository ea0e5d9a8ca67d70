#pragma once

// Hex and Base64 (standard and URL-safe alphabets, padded and unpadded) with strict decoding.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velmo::encoding {

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string hex_encode(std::span<const uint8_t> bytes);  // lower case
// Accepts upper and lower case; an odd length or a non-hex character is `Invalid`.
Result<Bytes> hex_decode(std::string_view text);

enum class Base64Alphabet { Standard, UrlSafe };
enum class Base64Padding { Padded, Unpadded };

std::string base64_encode(std::span<const uint8_t> bytes,
                          Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Padded);

// Strict: only the chosen alphabet; padding exactly as chosen (required when Padded, refused
// when Unpadded); no white space; non-zero trailing bits refused. Failure is `Invalid`.
Result<Bytes> base64_decode(std::string_view text,
                            Base64Alphabet alphabet = Base64Alphabet::Standard,
                            Base64Padding padding = Base64Padding::Padded);

}  // namespace velmo::encoding

/*
 * Converts bytes to lower-case hex or Base64 and back, with strict decoding. Hex decoding reads
 * character pairs, high nibble first. Base64 encoding packs each three bytes into four six-bit
 * indices into the chosen alphabet. Base64 decoding strips any padding, looks each character up in
 * a reverse table built once per alphabet, and moves bits through an accumulator into whole bytes.
 * Malformed input yields an Invalid error, never partial output.
 */
#include "core/encoding.h"

#include <array>

namespace velmo::encoding {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// A six-bit value is at most 63, so 0xFF can never be confused with a real alphabet position.
constexpr uint8_t kNotInAlphabet = 0xFF;

// Returns -1 for any non-hex character; hex_decode rejects the pair when either half is negative.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view alphabet_chars(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::Standard ? kStandardAlphabet : kUrlSafeAlphabet;
}

// Maps every byte to its six-bit value, or kNotInAlphabet; '=' is never in the table, so
// padding can only be accepted where the decoder expects it.
std::array<uint8_t, 256> reverse_table(Base64Alphabet alphabet) {
  std::array<uint8_t, 256> table{};
  table.fill(kNotInAlphabet);
  const std::string_view chars = alphabet_chars(alphabet);
  for (size_t i = 0; i < chars.size(); ++i) {
    table[static_cast<uint8_t>(chars[i])] = static_cast<uint8_t>(i);
  }
  return table;
}

}  // namespace

std::string hex_encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // The high nibble comes first, so 0xA7 becomes "a7".
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0F];
  }
  return out;
}

Result<Bytes> hex_decode(std::string_view text) {
  // The even length also guarantees that text[i + 1] stays in range.
  if (text.size() % 2 != 0) return AppError::invalid("hex text has an odd length");
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return AppError::invalid("hex text holds a non-hex character");
    out.push_back(static_cast<uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::string base64_encode(std::span<const uint8_t> bytes, Base64Alphabet alphabet,
                          Base64Padding padding) {
  const std::string_view chars = alphabet_chars(alphabet);
  std::string out;
  // Every started group of three bytes takes four characters, so four bytes reserve eight.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += chars[(v >> 18) & 0x3F];
    out += chars[(v >> 12) & 0x3F];
    out += chars[(v >> 6) & 0x3F];
    out += chars[v & 0x3F];
  }
  // One leftover byte gives two characters and two leftover bytes give three, then 3 - rest '='
  // when padded. For example, 0x4D encodes to "TQ==".
  const size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t{bytes[i]} << 16;
  if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
  out += chars[(v >> 18) & 0x3F];
  out += chars[(v >> 12) & 0x3F];
  if (rest == 2) out += chars[(v >> 6) & 0x3F];
  if (padding == Base64Padding::Padded) out.append(3 - rest, '=');
  return out;
}

Result<Bytes> base64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  // Strip the padding first so that the rest is a plain run of alphabet characters.
  std::string_view body = text;
  if (padding == Base64Padding::Padded) {
    if (text.size() % 4 != 0) return AppError::invalid("Base64 text has a wrong length");
    size_t pads = 0;
    // Only two '=' are stripped, so a third one stays in the body and fails the table lookup. In
    // unpadded mode no '=' is stripped, and any '=' is refused the same way.
    while (pads < 2 && !body.empty() && body.back() == '=') {
      body.remove_suffix(1);
      ++pads;
    }
  }
  // A lone character in the last group carries only six bits: never a whole byte.
  if (body.size() % 4 == 1) return AppError::invalid("Base64 text has a wrong length");

  // Function-local statics are built once, on first use, with initialisation that C++ makes
  // thread-safe.
  static const std::array<uint8_t, 256> kStandardTable = reverse_table(Base64Alphabet::Standard);
  static const std::array<uint8_t, 256> kUrlSafeTable = reverse_table(Base64Alphabet::UrlSafe);
  const auto& table = alphabet == Base64Alphabet::Standard ? kStandardTable : kUrlSafeTable;

  Bytes out;
  out.reserve(body.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    const uint8_t v = table[static_cast<uint8_t>(c)];
    if (v == kNotInAlphabet)
      return AppError::invalid("Base64 text holds a character outside its alphabet");
    // For "TQ", 19 and then 16 give acc = 1232 with 12 bits. Emitting 1232 >> 4 = 0x4D leaves 4
    // bits, all zero, which the trailing-bit check then accepts.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Left-over bits must be zero, or two different texts would decode to the same bytes.
  if (acc != 0) return AppError::invalid("Base64 text has non-zero trailing bits");
  return out;
}

}  // namespace velmo::encoding

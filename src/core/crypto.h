#pragma once

// Digests, HMAC and operating-system random bytes.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velmo::crypto {

using Sha256Digest = std::array<uint8_t, 32>;
using Sha512Digest = std::array<uint8_t, 64>;

Sha256Digest sha256(std::span<const uint8_t> data);
Sha256Digest sha256(std::string_view data);
Sha512Digest sha512(std::span<const uint8_t> data);
Sha512Digest sha512(std::string_view data);

// Streamed digests: update any number of times, then finish once.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  void update(std::span<const uint8_t> data);
  void update(std::string_view data);
  Sha256Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

class Sha512Stream {
 public:
  Sha512Stream();
  ~Sha512Stream();
  Sha512Stream(Sha512Stream&&) noexcept;
  Sha512Stream& operator=(Sha512Stream&&) noexcept;
  void update(std::span<const uint8_t> data);
  void update(std::string_view data);
  Sha512Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// HMAC-SHA512 with a key of any length (longer keys are hashed first, as HMAC prescribes).
Sha512Digest hmac_sha512(std::span<const uint8_t> key, std::span<const uint8_t> data);

// Fills `out` from the operating system's random source; failure is `Io`.
Result<void> random_bytes(std::span<uint8_t> out);
Result<std::vector<uint8_t>> random_bytes(size_t count);

}  // namespace velmo::crypto

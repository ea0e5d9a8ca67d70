#pragma once

// Digests, HMAC, operating-system random bytes, the Ed25519 and X25519 key pairs of the remote
// agent and Ed25519 verification, all on libsodium so that keys and signatures match what
// libsodium peers make.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velmo::crypto {

using Sha256Digest = std::array<uint8_t, 32>;
using Sha512Digest = std::array<uint8_t, 64>;
using Blake2b512Digest = std::array<uint8_t, 64>;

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

// Unkeyed BLAKE2b with a 64-byte output.
class Blake2b512Stream {
 public:
  Blake2b512Stream();
  ~Blake2b512Stream();
  Blake2b512Stream(Blake2b512Stream&&) noexcept;
  Blake2b512Stream& operator=(Blake2b512Stream&&) noexcept;
  void update(std::span<const uint8_t> data);
  Blake2b512Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// HMAC-SHA512 with a key of any length (longer keys are hashed first, as HMAC prescribes).
Sha512Digest hmac_sha512(std::span<const uint8_t> key, std::span<const uint8_t> data);

// Fills `out` from the operating system's random source; failure is `Io`.
Result<void> random_bytes(std::span<uint8_t> out);
Result<std::vector<uint8_t>> random_bytes(size_t count);

using Key32 = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

// An Ed25519 key pair as libsodium's seed key pair function makes it: the secret key is the
// 32-byte seed followed by the public key.
struct Ed25519KeyPair {
  Key32 public_key{};
  std::array<uint8_t, 64> secret_key{};
};

Ed25519KeyPair ed25519_key_pair(std::span<const uint8_t, 32> seed);
// A detached signature; none when the library refuses to sign.
std::optional<Signature> ed25519_sign(const Ed25519KeyPair& key_pair,
                                      std::span<const uint8_t> message);

// Whether `signature` is a valid Ed25519 signature of `message` by `public_key`. libsodium's
// checks apply: a non-canonical signature or a small-order key is refused.
bool ed25519_verify(std::span<const uint8_t, 32> public_key, std::span<const uint8_t, 64> signature,
                    std::span<const uint8_t> message);

// An X25519 key pair as libsodium's box seed key pair function makes it: the secret key is the
// first half of SHA-512 of the seed, stored unclamped (clamping happens inside every scalar
// multiplication), and the public key is the base-point multiple of it. None when the library
// refuses the key.
struct X25519KeyPair {
  Key32 public_key{};
  Key32 secret_key{};
};

std::optional<X25519KeyPair> x25519_key_pair(std::span<const uint8_t, 32> seed);

}  // namespace velmo::crypto

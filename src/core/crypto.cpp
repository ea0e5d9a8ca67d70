#include "core/crypto.h"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace velmo::crypto {
namespace {

// libsodium picks its implementations and opens its random source once; every function below
// calls this first. A failure means the library cannot work at all here.
void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium could not be initialised\n", stderr);
      std::abort();
    }
    return true;
  }();
  static_cast<void>(ready);
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// libsodium declares its buffers never null, also when their length is zero; an empty span may
// hold a null pointer.
const uint8_t* data_of(std::span<const uint8_t> bytes) {
  static constexpr uint8_t kNothing = 0;
  return bytes.empty() ? &kNothing : bytes.data();
}

}  // namespace

Sha256Digest sha256(std::span<const uint8_t> data) {
  ensure_sodium();
  Sha256Digest out{};
  crypto_hash_sha256(out.data(), data_of(data), data.size());
  return out;
}
Sha256Digest sha256(std::string_view data) {
  return sha256(bytes_of(data));
}
Sha512Digest sha512(std::span<const uint8_t> data) {
  ensure_sodium();
  Sha512Digest out{};
  crypto_hash_sha512(out.data(), data_of(data), data.size());
  return out;
}
Sha512Digest sha512(std::string_view data) {
  return sha512(bytes_of(data));
}

struct Sha256Stream::Impl {
  Impl() {
    ensure_sodium();
    crypto_hash_sha256_init(&state);
  }
  crypto_hash_sha256_state state{};
};

Sha256Stream::Sha256Stream() : m_impl(std::make_unique<Impl>()) {}
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;
void Sha256Stream::update(std::span<const uint8_t> data) {
  crypto_hash_sha256_update(&m_impl->state, data_of(data), data.size());
}
void Sha256Stream::update(std::string_view data) {
  update(bytes_of(data));
}
// Starts a fresh digest after finishing, so that a stream used again hashes new data only.
Sha256Digest Sha256Stream::finish() {
  Sha256Digest out{};
  crypto_hash_sha256_final(&m_impl->state, out.data());
  crypto_hash_sha256_init(&m_impl->state);
  return out;
}

struct Sha512Stream::Impl {
  Impl() {
    ensure_sodium();
    crypto_hash_sha512_init(&state);
  }
  crypto_hash_sha512_state state{};
};

Sha512Stream::Sha512Stream() : m_impl(std::make_unique<Impl>()) {}
Sha512Stream::~Sha512Stream() = default;
Sha512Stream::Sha512Stream(Sha512Stream&&) noexcept = default;
Sha512Stream& Sha512Stream::operator=(Sha512Stream&&) noexcept = default;
void Sha512Stream::update(std::span<const uint8_t> data) {
  crypto_hash_sha512_update(&m_impl->state, data_of(data), data.size());
}
void Sha512Stream::update(std::string_view data) {
  update(bytes_of(data));
}
Sha512Digest Sha512Stream::finish() {
  Sha512Digest out{};
  crypto_hash_sha512_final(&m_impl->state, out.data());
  crypto_hash_sha512_init(&m_impl->state);
  return out;
}

static_assert(crypto_generichash_BYTES_MAX == 64);

struct Blake2b512Stream::Impl {
  Impl() {
    ensure_sodium();
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  }
  crypto_generichash_state state{};
};

Blake2b512Stream::Blake2b512Stream() : m_impl(std::make_unique<Impl>()) {}
Blake2b512Stream::~Blake2b512Stream() = default;
Blake2b512Stream::Blake2b512Stream(Blake2b512Stream&&) noexcept = default;
Blake2b512Stream& Blake2b512Stream::operator=(Blake2b512Stream&&) noexcept = default;
void Blake2b512Stream::update(std::span<const uint8_t> data) {
  crypto_generichash_update(&m_impl->state, data_of(data), data.size());
}
Blake2b512Digest Blake2b512Stream::finish() {
  Blake2b512Digest out{};
  crypto_generichash_final(&m_impl->state, out.data(), out.size());
  crypto_generichash_init(&m_impl->state, nullptr, 0, crypto_generichash_BYTES_MAX);
  return out;
}

// The one-shot crypto_auth_hmacsha512 takes only 32-byte keys; the streamed form takes any.
Sha512Digest hmac_sha512(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  ensure_sodium();
  crypto_auth_hmacsha512_state state{};
  crypto_auth_hmacsha512_init(&state, data_of(key), key.size());
  crypto_auth_hmacsha512_update(&state, data_of(data), data.size());
  Sha512Digest out{};
  crypto_auth_hmacsha512_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

// The kernel's source directly rather than libsodium's, which aborts the process instead of
// reporting a failure the caller could show.
Result<void> random_bytes(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    // Without flags getrandom waits until the kernel's pool is seeded, then never blocks; it
    // may return fewer bytes than asked for large requests or when a signal arrives.
    const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppError::io_errno(errno);
    }
    filled += static_cast<size_t>(n);
  }
  return ok();
}

Result<std::vector<uint8_t>> random_bytes(size_t count) {
  std::vector<uint8_t> out(count);
  VELMO_TRY(random_bytes(std::span<uint8_t>(out)));
  return out;
}

static_assert(crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_SECRETKEYBYTES == 64 &&
              crypto_sign_SEEDBYTES == 32 && crypto_sign_BYTES == 64);
static_assert(crypto_box_PUBLICKEYBYTES == 32 && crypto_box_SECRETKEYBYTES == 32 &&
              crypto_box_SEEDBYTES == 32);

Ed25519KeyPair ed25519_key_pair(std::span<const uint8_t, 32> seed) {
  ensure_sodium();
  Ed25519KeyPair pair;
  // Always succeeds: any 32 bytes are a valid seed.
  crypto_sign_seed_keypair(pair.public_key.data(), pair.secret_key.data(), seed.data());
  return pair;
}

std::optional<Signature> ed25519_sign(const Ed25519KeyPair& key_pair,
                                      std::span<const uint8_t> message) {
  ensure_sodium();
  Signature signature{};
  if (crypto_sign_detached(signature.data(), nullptr, data_of(message), message.size(),
                           key_pair.secret_key.data()) != 0) {
    return std::nullopt;
  }
  return signature;
}

bool ed25519_verify(std::span<const uint8_t, 32> public_key, std::span<const uint8_t, 64> signature,
                    std::span<const uint8_t> message) {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), data_of(message), message.size(),
                                     public_key.data()) == 0;
}

std::optional<X25519KeyPair> x25519_key_pair(std::span<const uint8_t, 32> seed) {
  ensure_sodium();
  X25519KeyPair pair;
  if (crypto_box_seed_keypair(pair.public_key.data(), pair.secret_key.data(), seed.data()) != 0) {
    return std::nullopt;
  }
  return pair;
}

}  // namespace velmo::crypto

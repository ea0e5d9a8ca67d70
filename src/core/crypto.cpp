#include "core/crypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace velmo::crypto {
namespace {

// The digests used here are built into OpenSSL's default provider; a failure means memory ran
// out or the library is broken, which no caller could handle better than by stopping.
[[noreturn]] void openssl_failed(const char* what) {
  std::fprintf(stderr, "OpenSSL failure in %s: ", what);
  ERR_print_errors_fp(stderr);
  std::fputc('\n', stderr);
  std::abort();
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

template <size_t N>
std::array<uint8_t, N> one_shot(const EVP_MD* md, std::span<const uint8_t> data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    openssl_failed("EVP_Digest");
  }
  return out;
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

MdCtxPtr new_digest(const EVP_MD* md) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) openssl_failed("EVP_DigestInit_ex");
  return ctx;
}

void digest_update(EVP_MD_CTX* ctx, std::span<const uint8_t> data) {
  if (EVP_DigestUpdate(ctx, data.data(), data.size()) != 1) openssl_failed("EVP_DigestUpdate");
}

// Finishes the digest and starts a fresh one on the same context, so that a stream used after
// `finish` hashes new data rather than failing.
template <size_t N>
std::array<uint8_t, N> digest_finish(EVP_MD_CTX* ctx, const EVP_MD* md) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != N) {
    openssl_failed("EVP_DigestFinal_ex");
  }
  if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) openssl_failed("EVP_DigestInit_ex");
  return out;
}

}  // namespace

Sha256Digest sha256(std::span<const uint8_t> data) {
  return one_shot<32>(EVP_sha256(), data);
}
Sha256Digest sha256(std::string_view data) {
  return sha256(bytes_of(data));
}
Sha512Digest sha512(std::span<const uint8_t> data) {
  return one_shot<64>(EVP_sha512(), data);
}
Sha512Digest sha512(std::string_view data) {
  return sha512(bytes_of(data));
}

struct Sha256Stream::Impl {
  MdCtxPtr ctx = new_digest(EVP_sha256());
};

Sha256Stream::Sha256Stream() : m_impl(std::make_unique<Impl>()) {}
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;
void Sha256Stream::update(std::span<const uint8_t> data) {
  digest_update(m_impl->ctx.get(), data);
}
void Sha256Stream::update(std::string_view data) {
  update(bytes_of(data));
}
Sha256Digest Sha256Stream::finish() {
  return digest_finish<32>(m_impl->ctx.get(), EVP_sha256());
}

struct Sha512Stream::Impl {
  MdCtxPtr ctx = new_digest(EVP_sha512());
};

Sha512Stream::Sha512Stream() : m_impl(std::make_unique<Impl>()) {}
Sha512Stream::~Sha512Stream() = default;
Sha512Stream::Sha512Stream(Sha512Stream&&) noexcept = default;
Sha512Stream& Sha512Stream::operator=(Sha512Stream&&) noexcept = default;
void Sha512Stream::update(std::span<const uint8_t> data) {
  digest_update(m_impl->ctx.get(), data);
}
void Sha512Stream::update(std::string_view data) {
  update(bytes_of(data));
}
Sha512Digest Sha512Stream::finish() {
  return digest_finish<64>(m_impl->ctx.get(), EVP_sha512());
}

Sha512Digest hmac_sha512(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  if (mac == nullptr) openssl_failed("EVP_MAC_fetch");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);  // the context holds its own reference
  if (ctx == nullptr) openssl_failed("EVP_MAC_CTX_new");

  char digest_name[] = OSSL_DIGEST_NAME_SHA2_512;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // EVP_MAC_init reads a null key as "keep the previous key", so an empty key still needs a
  // valid pointer.
  static constexpr uint8_t kNoKey = 0;
  const uint8_t* key_ptr = key.empty() ? &kNoKey : key.data();

  Sha512Digest out{};
  size_t len = 0;
  const bool ok = EVP_MAC_init(ctx, key_ptr, key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
                  EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  EVP_MAC_CTX_free(ctx);
  if (!ok) openssl_failed("HMAC-SHA512");
  return out;
}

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

}  // namespace velmo::crypto

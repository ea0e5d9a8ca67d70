/*
 * Generates a throwaway certificate authority and a server certificate it signs, each on a fresh
 * P-256 key, for the bed's TLS listener. make_server_pki builds the subject-alternative-name text,
 * makes the self-signed CA, then the server certificate issued by it. It returns the CA only as
 * PEM for clients to trust, and keeps the server certificate and key as OpenSSL objects. Each
 * OpenSSL failure becomes an AppError carrying the first queued OpenSSL error text, after which
 * the error queue is cleared.
 */
#include "testbed/pki.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace velmo::testbed {
namespace {

// Deleter that lets a unique_ptr release a memory BIO on every return path.
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

AppError openssl_error(std::string_view what) {
  std::string text(what);
  // Reads only the oldest queued error; clearing the rest keeps stale errors out of later reports.
  if (const unsigned long code = ERR_get_error(); code != 0) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    text.append(": ").append(buffer.data());
  }
  ERR_clear_error();
  return AppError::io(std::move(text));
}

Result<EvpPkeyPtr> make_key() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) return openssl_error("test key generation failed");
  return EvpPkeyPtr(key);
}

bool is_ip_address(const std::string& name) {
  // 16 bytes holds an IPv6 address, the larger of the two forms tried.
  std::array<unsigned char, 16> buffer{};
  return inet_pton(AF_INET, name.c_str(), buffer.data()) == 1 ||
         inet_pton(AF_INET6, name.c_str(), buffer.data()) == 1;
}

// Keeps a name from breaking out of the comma-separated extension text.
bool is_plain_name(const std::string& name) {
  // '*' allows wildcard names and ':' allows IPv6 literals; a comma, space or empty name is
  // refused, so "a.example,DNS:x" cannot add an entry.
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '*' || c == ':';
  });
}

// The key and issuer pointers are borrowed: the caller keeps them alive through make_cert.
struct CertSpec {
  std::string common_name;
  EVP_PKEY* key = nullptr;
  // Null for a self-signed certificate.
  X509* issuer = nullptr;
  EVP_PKEY* issuer_key = nullptr;
  std::vector<std::pair<int, std::string>> extensions;
};

Result<X509Ptr> make_cert(const CertSpec& spec) {
  X509Ptr cert(X509_new());
  if (!cert) return openssl_error("test certificate allocation failed");
  std::uint64_t serial = 0;
  // Fills all 64 bits of the serial from the random source.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) {
    return openssl_error("test certificate serial failed");
  }
  serial &= 0x7fffffffffffffffULL;  // serials are positive
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The && chain stops at the first failing setter, and all failures share one error message.
  const bool built =
      X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
      ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial) == 1 &&
      // An hour back absorbs clock differences; a week ahead outlasts any test run.
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600) != nullptr &&
      X509_set_pubkey(cert.get(), spec.key) == 1 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(spec.common_name.c_str()),
                                 -1, -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(),
                           spec.issuer != nullptr ? X509_get_subject_name(spec.issuer) : name) == 1;
  if (!built) return openssl_error("test certificate fields failed");

  X509V3_CTX ctx;
  // The issuer in the context is the CA, or the certificate itself when self-signed;
  // "keyid:always" reads the issuer's subject key identifier from here.
  X509V3_set_ctx(&ctx, spec.issuer != nullptr ? spec.issuer : cert.get(), cert.get(), nullptr,
                 nullptr, 0);
  for (const auto& [nid, value] : spec.extensions) {
    // Parses each value as OpenSSL configuration text, such as "critical,CA:TRUE".
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) return openssl_error("test certificate extension failed");
    const int added = X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    if (added != 1) return openssl_error("test certificate extension failed");
  }
  // A self-signed certificate is signed with its own key.
  EVP_PKEY* signer = spec.issuer_key != nullptr ? spec.issuer_key : spec.key;
  if (X509_sign(cert.get(), signer, EVP_sha256()) == 0) {
    return openssl_error("test certificate signature failed");
  }
  return cert;
}

Result<std::string> to_pem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return openssl_error("test certificate encoding failed");
  }
  char* data = nullptr;
  // data points into the BIO's buffer, so it is copied into the string before the BIO is freed.
  const long length = BIO_ctrl(bio.get(), BIO_CTRL_INFO, 0, &data);
  if (length <= 0 || data == nullptr) return openssl_error("test certificate encoding failed");
  return std::string(data, static_cast<size_t>(length));
}

}  // namespace

Result<ServerPki> make_server_pki(const std::vector<std::string>& extra_names) {
  std::string alt_names = "DNS:localhost,IP:127.0.0.1";
  for (const auto& host : extra_names) {
    // Checked before any key is made, so a bad name fails fast.
    if (!is_plain_name(host)) return AppError::invalid("test bed host name not usable: " + host);
    alt_names += (is_ip_address(host) ? ",IP:" : ",DNS:") + host;
  }

  EvpPkeyPtr ca_key = VELMO_TRY(make_key());
  // Marked as a critical CA that may only sign certificates and revocation lists.
  X509Ptr ca = VELMO_TRY(make_cert({
      .common_name = "Velmo test bed CA",
      .key = ca_key.get(),
      .extensions = {{NID_basic_constraints, "critical,CA:TRUE"},
                     {NID_key_usage, "critical,keyCertSign,cRLSign"},
                     {NID_subject_key_identifier, "hash"}},
  }));

  EvpPkeyPtr server_key = VELMO_TRY(make_key());
  // Clients check the alternative names, so the "localhost" common name alone does not decide
  // which hosts verify.
  X509Ptr server = VELMO_TRY(make_cert({
      .common_name = "localhost",
      .key = server_key.get(),
      .issuer = ca.get(),
      .issuer_key = ca_key.get(),
      .extensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                     {NID_key_usage, "critical,digitalSignature"},
                     {NID_ext_key_usage, "serverAuth"},
                     {NID_subject_key_identifier, "hash"},
                     {NID_authority_key_identifier, "keyid:always"},
                     {NID_subject_alt_name, alt_names}},
  }));

  // ca_key is dropped on return, so this CA can sign nothing further.
  ServerPki pki;
  pki.ca_pem = VELMO_TRY(to_pem(ca.get()));
  pki.server_cert = std::move(server);
  pki.server_key = std::move(server_key);
  return pki;
}

}  // namespace velmo::testbed

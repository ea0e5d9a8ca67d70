#pragma once

// A throwaway certificate authority and a server certificate signed by it, made fresh for each
// test bed so no key or certificate is ever stored in the tree.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace velmo::testbed {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

struct ServerPki {
  std::string ca_pem;
  X509Ptr server_cert;
  EvpPkeyPtr server_key;
};

// The server certificate names 127.0.0.1 and localhost, plus `extra_names` (host names, or
// IP addresses written as such).
Result<ServerPki> make_server_pki(const std::vector<std::string>& extra_names);

}  // namespace velmo::testbed

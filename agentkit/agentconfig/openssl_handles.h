// Owning handles for the OpenSSL objects the TLS code creates: each frees its object with the
// matching OpenSSL call when it goes out of scope.
#ifndef AGENTKIT_AGENTCONFIG_OPENSSL_HANDLES_H_
#define AGENTKIT_AGENTCONFIG_OPENSSL_HANDLES_H_

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace agentkit::agentconfig {

struct OpenSslFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  void operator()(SSL* ssl) const { SSL_free(ssl); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslFree>;
using SslPtr = std::unique_ptr<SSL, OpenSslFree>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree>;

}  // namespace agentkit::agentconfig

#endif  // AGENTKIT_AGENTCONFIG_OPENSSL_HANDLES_H_

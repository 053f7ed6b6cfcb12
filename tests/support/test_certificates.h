// Certificates for TLS tests, made by the openssl program in a temporary directory: a CA, a
// server certificate for 127.0.0.1 and localhost and a client certificate both issued by it,
// an expired server certificate from it, and a second CA that issued none of them. Keys are unencrypted P-256 keys.
#ifndef TESTS_SUPPORT_TEST_CERTIFICATES_H_
#define TESTS_SUPPORT_TEST_CERTIFICATES_H_

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tools/gatewaysim/gateway_server.h"

namespace tests::support {

// One PEM file and its content.
struct PemFile {
  std::string path;
  std::string pem;
};

struct CertifiedKey {
  PemFile cert;
  PemFile key;
};

// Runs the openssl program with `args` in `directory`.
RunResult RunOpenssl(const std::vector<std::string>& args, const std::string& directory);

class TestCertificates {
 public:
  // Makes every file; Error() tells what failed.
  TestCertificates();

  // Empty when every file was made, otherwise the failing command and its output.
  const std::string& Error() const { return error_; }
  // The directory holding the files, for more files of a test.
  const TempDir& Dir() const { return dir_; }

  const PemFile& Ca() const { return ca_.cert; }
  const PemFile& OtherCa() const { return other_ca_.cert; }
  const CertifiedKey& Server() const { return server_; }
  const CertifiedKey& Client() const { return client_; }
  const CertifiedKey& ExpiredServer() const { return expired_server_; }

 private:
  bool Openssl(const std::vector<std::string>& args);
  PemFile Read(const std::string& name) const;

  TempDir dir_;
  std::string error_;
  CertifiedKey ca_, other_ca_, server_, client_, expired_server_;
};

// One set of certificates for the whole test program: making them takes a few openssl runs.
const TestCertificates& SharedCertificates();

// What the fake gateway serves TLS with: the server certificate and key of the shared set, and
// client certificates checked against its CA as `clientCerts` asks.
tools::gatewaysim::ServerTls ServingTls(tools::gatewaysim::ServerTls::ClientCerts clientCerts);

}  // namespace tests::support

#endif  // TESTS_SUPPORT_TEST_CERTIFICATES_H_

/*
 * Runs the openssl program to make a small set of keys and certificates in a temporary directory,
 * then loads them into memory as PEM text together with their paths. One CA signs the server,
 * client and expired server certificates; a second, unrelated CA signs none of them. The first
 * command that fails stops the work and leaves its output in the error text. Tests normally share
 * a single set, from which the server's TLS settings are also filled.
 */
#include "tests/support/test_certificates.h"

#include <fstream>
#include <iterator>
#include <vector>


namespace tests::support {
namespace {

// The extensions each kind of certificate needs; the system's openssl.cnf is not read, so
// the result does not depend on the machine.
constexpr const char* kConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
[client]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
)";

}  // namespace

TestCertificates::TestCertificates() {
  const std::string config = dir_.Write("openssl.cnf", kConfig);
  // Fresh P-256 keys, written without a passphrase so that nothing has to prompt for one.
  const std::vector<std::string> newKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-noenc"};

  // Makes a self-signed certificate and its key in one command, as name.pem and name.key.
  auto makeCa = [&](const std::string& name, const std::string& subject) {
    std::vector<std::string> args = {"req", "-x509", "-config", config, "-extensions", "ca", "-subj", subject,
                                     "-days", "2", "-keyout", dir_.Path() + "/" + name + ".key",
                                     "-out", dir_.Path() + "/" + name + ".pem"};
    args.insert(args.end(), newKey.begin(), newKey.end());
    return Openssl(args);
  };
  // Works in two steps: a new key with a signing request, then the CA's signature on that request.
  // The extensions are given at the second step, from the section named by `extensions`, such as
  // "server" or "client".
  auto signedByCa = [&](const std::string& name, const std::string& subject, const std::string& extensions,
                   const std::string& serial, const std::string& days = "2") {
    const std::string base = dir_.Path() + "/" + name;
    std::vector<std::string> request = {"req", "-new", "-config", config, "-subj", subject,
                                        "-keyout", base + ".key", "-out", base + ".csr"};
    request.insert(request.end(), newKey.begin(), newKey.end());
    return Openssl(request) &&
           Openssl({"x509", "-req", "-in", base + ".csr", "-CA", dir_.Path() + "/ca.pem", "-CAkey",
                    dir_.Path() + "/ca.key", "-set_serial", serial, "-days", days, "-extfile", config,
                    "-extensions", extensions, "-out", base + ".pem"});
  };

  // The order matters: signing reads ca.pem and ca.key, so that CA comes first. The || chain stops
  // at the first failure, so the error text describes that one.
  if (!makeCa("ca", "/CN=Test gateway CA") || !makeCa("other-ca", "/CN=Unrelated CA") ||
      !signedByCa("server", "/CN=localhost", "server", "1001") ||
      !signedByCa("client", "/CN=agent-42", "client", "1002") ||
      // Valid until a day before it was made: expired whenever it is used.
      !signedByCa("expired-server", "/CN=localhost", "server", "1003", "-1")) {
    // The certificate members keep their default values here, and error_ tells why.
    return;
  }
  ca_ = {Read("ca.pem"), Read("ca.key")};
  other_ca_ = {Read("other-ca.pem"), Read("other-ca.key")};
  server_ = {Read("server.pem"), Read("server.key")};
  client_ = {Read("client.pem"), Read("client.key")};
  expired_server_ = {Read("expired-server.pem"), Read("expired-server.key")};
}

RunResult RunOpenssl(const std::vector<std::string>& args, const std::string& directory) {
  ChildOptions options;
  options.args = args;
  options.workingDirectory = directory;
  return Run(TEST_OPENSSL_PROGRAM, options);
}

bool TestCertificates::Openssl(const std::vector<std::string>& args) {
  RunResult result = RunOpenssl(args, dir_.Path());
  // Success needs a normal exit with code 0 within the time limit; a child that was stopped or
  // ended otherwise counts as failed.
  if (!result.timedOut && result.status.exited && result.status.code == 0) return true;
  error_ = "openssl";
  for (const std::string& arg : args) error_ += " " + arg;
  // Both output streams are kept, the error stream first.
  error_ += " failed (exit " + std::to_string(result.status.code) + "): " + result.err + result.out;
  return false;
}

PemFile TestCertificates::Read(const std::string& name) const {
  // The path is filled in either way; a file that cannot be opened gives empty PEM text.
  PemFile file{dir_.Path() + "/" + name, ""};
  std::ifstream in(file.path, std::ios::binary);
  file.pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return file;
}

const TestCertificates& SharedCertificates() {
  // Made on first use and kept until the process ends, so the openssl commands run once per test
  // program and the files stay on disk meanwhile. C++ guarantees that concurrent first calls build
  // it only once.
  static const TestCertificates certificates;
  return certificates;
}

tools::gatewaysim::ServerTls ServingTls(tools::gatewaysim::ServerTls::ClientCerts clientCerts) {
  const TestCertificates& c = SharedCertificates();
  tools::gatewaysim::ServerTls tls;
  tls.certChain = c.Server().cert.pem;
  tls.privateKey = c.Server().key.pem;
  // Client certificates are checked against the CA that signed the client's, so one from the
  // unrelated CA does not chain to it.
  tls.clientRootCerts = c.Ca().pem;
  tls.clientCerts = clientCerts;
  return tls;
}

}  // namespace tests::support

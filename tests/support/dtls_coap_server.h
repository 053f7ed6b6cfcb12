// A DTLS CoAP server of Debian's libcoap tools (coap-server-openssl or coap-server-gnutls) as a
// child process on loopback: PSK or certificates. It serves plain CoAP on Port() and DTLS on
// Port() + 1; its resource "example_data" takes PUTs and returns what was put.
#ifndef TESTS_SUPPORT_DTLS_COAP_SERVER_H_
#define TESTS_SUPPORT_DTLS_COAP_SERVER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace tests::support {

struct DtlsServerOptions {
  std::string program = "coap-server-openssl";
  // PSK: the key for every identity, or only for `identity` when that is set (others then get
  // a key nobody knows).
  std::string pskKey{};
  std::string identity{};
  // Certificates: PEM files of the server's certificate and key; `clientCa`, when set, is
  // the CA client certificates are checked against (mutual authentication).
  std::string certFile{};
  std::string keyFile{};
  std::string clientCa{};
};

class DtlsCoapServer {
 public:
  // Starts the server on a free port and waits (bounded) until it listens; Error() says why not.
  explicit DtlsCoapServer(DtlsServerOptions options);
  ~DtlsCoapServer();

  const std::string& Error() const { return error_; }
  uint16_t Port() const { return port_; }
  // "127.0.0.1:port" of the DTLS port, and of the plain one.
  std::string DtlsAddress() const;
  std::string PlainAddress() const;
  // Kills the server (its sessions are lost) and starts it again on the same ports.
  bool Restart();
  void Stop();

 private:
  bool Start();

  DtlsServerOptions options_;
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> child_;
  std::string error_;
};

// True when both programs are installed (package libcoap3-bin).
bool DtlsServersInstalled();

}  // namespace tests::support

#endif  // TESTS_SUPPORT_DTLS_COAP_SERVER_H_

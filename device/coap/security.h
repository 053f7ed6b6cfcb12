// How a device's CoAP traffic is secured: plain UDP, or DTLS 1.2 with a pre-shared key or with
// X.509 certificates. The certificate material is the agent's (settings dtls-ca, dtls-cert,
// dtls-key), read once at start-up and shared by every certificate-mode device.
#ifndef DEVICE_COAP_SECURITY_H_
#define DEVICE_COAP_SECURITY_H_

#include <memory>
#include <string>

#include "agentkit/errors/result.h"

namespace device::coap {

class DtlsTrust;

struct Security {
  enum class Mode { kNone, kPsk, kCertificate };
  Mode mode = Mode::kNone;
  std::string identity;  // PSK identity
  std::string key;       // PSK bytes; never logged or put into an error text
  // Certificate mode: the name the device's certificate must carry; empty: not checked.
  std::string serverName;
  // Certificate mode: the agent's CA and optional client certificate; never null there.
  std::shared_ptr<const DtlsTrust> trust;

  bool Enabled() const { return mode != Mode::kNone; }
};

// The agent's certificate material for DTLS, checked when made: a CA bundle (required) and an
// optional client certificate chain with its key. Immutable and shared across threads.
class DtlsTrust {
 public:
  // PEM texts; `certPem` and `keyPem` both empty or both set. Errors name the part that is
  // wrong, never its content.
  static agentkit::Result<std::shared_ptr<const DtlsTrust>> FromPem(const std::string& caPem,
                                                                    const std::string& certPem,
                                                                    const std::string& keyPem);
  ~DtlsTrust();
  DtlsTrust(const DtlsTrust&) = delete;
  DtlsTrust& operator=(const DtlsTrust&) = delete;

 private:
  // The client credentials and priorities every certificate-mode session is made from.
  struct Context;
  explicit DtlsTrust(std::unique_ptr<Context> context);
  const std::unique_ptr<Context> context_;
  friend class DtlsSession;
};

}  // namespace device::coap

#endif  // DEVICE_COAP_SECURITY_H_

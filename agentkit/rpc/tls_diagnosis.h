// Why a TLS connection to the gateway fails. gRPC reports a failed handshake to the
// application only as a failed connection (the reason goes to its own debug log, and a client
// certificate the gateway refuses shows up as a closed socket), so the reason is found by a
// handshake of our own with the same trust, client certificate and name check.
#ifndef AGENTKIT_RPC_TLS_DIAGNOSIS_H_
#define AGENTKIT_RPC_TLS_DIAGNOSIS_H_

#include <chrono>
#include <string>

#include "agentkit/agentconfig/config.h"
#include "agentkit/runtime/scope.h"

namespace agentkit::rpc {

// One TLS handshake with the gateway at `address` ("host:port" or "[v6-address]:port") as the
// agent's connection makes it: verified against tls.RootCerts (gRPC's default roots when
// empty), offering tls.CertChain when set, requiring the certificate to name the host. After
// a completed handshake it exchanges the HTTP/2 prefaces, so that a gateway refusing the
// client certificate after the handshake (TLS 1.3) is caught too. Returns the reason the
// handshake fails, e.g. "certificate verify failed: unable to get local issuer certificate",
// or "" when it succeeds, when the gateway cannot be reached at all (not a TLS matter), or
// when `limit` passes or `scope` ends first.
std::string DiagnoseTlsHandshake(const std::string& address, const agentconfig::TlsMaterial& tls,
                                 const runtime::ScopePtr& scope, std::chrono::milliseconds limit);

}  // namespace agentkit::rpc

#endif  // AGENTKIT_RPC_TLS_DIAGNOSIS_H_

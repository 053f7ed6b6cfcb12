// Opening the connection to the gateway.
#ifndef AGENTKIT_RPC_DIAL_H_
#define AGENTKIT_RPC_DIAL_H_

#include <chrono>
#include <memory>
#include <string>

#include "agentkit/agentconfig/config.h"
#include "agentkit/errors/error.h"
#include "agentkit/errors/result.h"
#include "agentkit/runtime/scope.h"

namespace grpc {
class Channel;
}

namespace agentkit::rpc {

// Keepalive of the gateway connection: a ping after 180 s without activity, 30 s for its
// answer, pings also while no call is active.
inline constexpr std::chrono::milliseconds kKeepaliveTime{180'000};
inline constexpr std::chrono::milliseconds kKeepaliveTimeout{30'000};

// Dials `address` over HTTP/2, plain or over TLS with `tls` (a failed TLS handshake fails the
// dial like a refused connection, its error ending in ": TLS handshake failed: <reason>"), and
// blocks until the connection is established. Fails at
// once when the connection is refused or cannot be made, with the scope's end reason when
// `scope` ends first, and with "context deadline exceeded" when `limit` passes first. The
// returned channel has its own subchannel pool: it shares no connection with earlier ones,
// and dropping the last reference to it closes the connection.
Result<std::shared_ptr<grpc::Channel>> Dial(const std::string& address, const runtime::ScopePtr& scope,
                                            std::chrono::nanoseconds limit, const agentconfig::TlsMaterial& tls = {});

}  // namespace agentkit::rpc

#endif  // AGENTKIT_RPC_DIAL_H_

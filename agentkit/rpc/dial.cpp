#include "agentkit/rpc/dial.h"

#include <algorithm>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "agentkit/rpc/status.h"
#include "agentkit/rpc/tls_diagnosis.h"

namespace agentkit::rpc {
namespace {

// How often a dial in progress looks at its scope: the end of the process scope interrupts a
// dial within this time.
constexpr std::chrono::milliseconds kDialSlice{20};
// The longest a failed TLS dial spends finding the handshake's reason.
constexpr std::chrono::milliseconds kDiagnosisLimit{5000};

std::shared_ptr<grpc::ChannelCredentials> Credentials(const agentconfig::TlsMaterial& tls) {
  if (!tls.Enabled) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = tls.RootCerts;
  options.pem_cert_chain = tls.CertChain;
  options.pem_private_key = tls.PrivateKey;
  return grpc::SslCredentials(options);
}

}  // namespace

Result<std::shared_ptr<grpc::Channel>> Dial(const std::string& address, const runtime::ScopePtr& scope,
                                            std::chrono::nanoseconds limit, const agentconfig::TlsMaterial& tls) {
  const runtime::ScopePtr dialScope = runtime::Scope::WithTimeout(scope, limit);

  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(kKeepaliveTime.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(kKeepaliveTimeout.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Without this the core stops pinging an idle command stream after two pings.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // A shared subchannel still backing off from an earlier failed dial would hold this dial in
  // CONNECTING for its back-off; a pool of its own starts afresh.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(address, Credentials(tls), args);

  for (;;) {
    const grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
    if (state == GRPC_CHANNEL_READY) {
      dialScope->Cancel();  // releases the time limit; the channel does not depend on it
      return channel;
    }
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      std::string reason;
      if (tls.Enabled && state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
        reason = DiagnoseTlsHandshake(address, tls, dialScope, kDiagnosisLimit);
      }
      dialScope->Cancel();
      std::string message = "connection error: failed to connect to " + address;
      if (!reason.empty()) message += ": TLS handshake failed: " + reason;
      return StatusError(Code::kUnavailable, message);
    }
    if (dialScope->Done()) return dialScope->Err();
    // gRPC's own deadline (wall clock): a slice after which the dial scope is looked at again.
    auto until = std::chrono::system_clock::now() + kDialSlice;
    channel->WaitForStateChange(state, until);
  }
}

}  // namespace agentkit::rpc

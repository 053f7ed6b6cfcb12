// The identity metadata the agent attaches to every gateway call.
#ifndef AGENTKIT_PROTOUTILS_METADATA_H_
#define AGENTKIT_PROTOUTILS_METADATA_H_

#include <string_view>

#include "agentkit/agentconfig/config.h"
#include "agentkit/runtime/scope.h"

namespace agentkit::protoutils {

inline constexpr std::string_view kProtocolVersion = "v2.0.0";

// The six entries "protocol_version" (kProtocolVersion), "type", "id", "token",
// "controller-id" and "controller-secret", with values as configured, empty ones included.
// Keys are lower case, as gRPC requires. The result holds the token and the controller
// secret: never log it.
runtime::Metadata AgentMetadata(const agentconfig::Config& config);

}  // namespace agentkit::protoutils

#endif  // AGENTKIT_PROTOUTILS_METADATA_H_

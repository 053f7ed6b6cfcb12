// The answer to an action command.
#ifndef AGENTKIT_PROTOUTILS_ACTION_RESPONSE_H_
#define AGENTKIT_PROTOUTILS_ACTION_RESPONSE_H_

#include <cstdint>
#include <string>

#include "agentkit/protoutils/native_value.h"
#include "common.pb.h"
#include "gateway/gateway.pb.h"

namespace agentkit::protoutils {

// A gateway::ActionResponse with id {thingId, action} whose actionExecuted holds a serialized
// api::ActionExecuted {actionId, UnixMilli() now, status, ToValue(value)}. An empty
// protocol-value reference leaves `output` absent; an absent value gives null_value.
gateway::ActionResponse ActionResponse(uint64_t thingId, const std::string& actionId,
                                       const std::string& action, api::ResponseStatus status,
                                       const NativeValue& value);

}  // namespace agentkit::protoutils

#endif  // AGENTKIT_PROTOUTILS_ACTION_RESPONSE_H_

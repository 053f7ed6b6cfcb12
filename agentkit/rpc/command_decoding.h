// The decoding of a command from its wire bytes, with a failure as a value.
//
// The command stream receives raw bytes and decodes them here, so that a command the gateway
// encoded wrongly is answered like any failed command instead of breaking the call.
#ifndef AGENTKIT_RPC_COMMAND_DECODING_H_
#define AGENTKIT_RPC_COMMAND_DECODING_H_

#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>

#include "agentkit/errors/error.h"
#include "gateway/gateway.pb.h"

namespace agentkit::rpc {

// The deepest nesting of messages the decoder accepts below the command itself; the same
// limit as the protobuf parser's default.
inline constexpr int kMaxCommandNesting = 100;

// Decodes `bytes` into `out` (cleared first). A failure reads "cannot decode command: " and
// what is wrong, e.g. "invalid UTF-8 in string field gateway.Id.name" or "message truncated".
Error DecodeCommand(std::string_view bytes, gateway::AgentCommand& out);

// What makes `bytes` an invalid encoding of a message of `type`, or empty when they are a
// valid one as far as the wire format, nesting and UTF-8 of string fields go.
std::string DescribeMalformed(std::string_view bytes, const google::protobuf::Descriptor& type);

}  // namespace agentkit::rpc

#endif  // AGENTKIT_RPC_COMMAND_DECODING_H_

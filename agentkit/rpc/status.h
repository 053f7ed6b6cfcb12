// gRPC statuses as the agent's error values.
#ifndef AGENTKIT_RPC_STATUS_H_
#define AGENTKIT_RPC_STATUS_H_

#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "agentkit/errors/error.h"

namespace agentkit::rpc {

// The name of a status code as error texts show it: "OK", "Canceled", "Unknown",
// "InvalidArgument", ..., "Unavailable", "DataLoss", "Unauthenticated"; a number without a name
// prints as "Code(<n>)".
std::string CodeName(Code code);

// Absent for OK; otherwise an error carrying the status code whose text reads
// "rpc error: code = <name> desc = <message>".
Error FromStatus(const grpc::Status& status);

// An error with `code` in the same text form as FromStatus.
Error StatusError(Code code, std::string_view message);

}  // namespace agentkit::rpc

#endif  // AGENTKIT_RPC_STATUS_H_

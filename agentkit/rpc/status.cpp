/*
 * Turns gRPC statuses into error values: FromStatus passes a failed status to StatusError, which
 * builds the text with the name CodeName looks up.
 */
#include "agentkit/rpc/status.h"

#include <array>

#include <fmt/format.h>

namespace agentkit::rpc {

std::string CodeName(Code code) {
  // Indexed by the code's number, so the order matters: 14 gives "Unavailable", while 17 or -1
  // falls outside.
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",      "Canceled",   "Unknown",     "InvalidArgument",    "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange", "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated"};
  const int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(kNames.size())) return std::string(kNames[n]);
  return fmt::format("Code({})", n);
}

Error StatusError(Code code, std::string_view message) {
  return Error::WithCode(code, fmt::format("rpc error: code = {} desc = {}", CodeName(code), message));
}

Error FromStatus(const grpc::Status& status) {
  if (status.ok()) return {};
  // The cast keeps the number, so Code must number its values as gRPC does.
  return StatusError(static_cast<Code>(status.error_code()), status.error_message());
}

}  // namespace agentkit::rpc

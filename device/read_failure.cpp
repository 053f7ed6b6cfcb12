/*
 * Classifies a read already known to have failed: an ok result with Content therefore means the
 * decoder refused the body, as the result itself shows no error.
 */
#include "device/read_failure.h"

namespace device {

using agentkit::Code;
using agentkit::CodeOf;
using device::ReadFailure;

ReadFailure FailureOf(const coap::RequestResult& result) {
  if (!result.ok()) {
    switch (CodeOf(result.error())) {
      case Code::kUnavailable:
        return ReadFailure::kUnreachable;
      case Code::kDeadlineExceeded:
        return ReadFailure::kTimeout;
      default:
        return ReadFailure::kOther;
    }
  }
  return result->code == coap::codes::kContent ? ReadFailure::kDecode : ReadFailure::kResponse;
}

}  // namespace device

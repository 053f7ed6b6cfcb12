// How a failed property read is counted, for the polled and the observed properties alike.
#ifndef DEVICE_READ_FAILURE_H_
#define DEVICE_READ_FAILURE_H_

#include "device/metrics.h"
#include "device/coap/response.h"

namespace device {

// Why a read gave no value, from the request's result: its error's code, or the response code.
ReadFailure FailureOf(const coap::RequestResult& result);

}  // namespace device

#endif  // DEVICE_READ_FAILURE_H_

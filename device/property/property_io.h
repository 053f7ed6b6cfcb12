// Reading and writing one property over CoAP, as pure functions: the request a write sends,
// and what the result of a GET or a PUT means for the property. The device submits the
// requests on its connection.
#ifndef DEVICE_PROPERTY_PROPERTY_IO_H_
#define DEVICE_PROPERTY_PROPERTY_IO_H_

#include <string>

#include <google/protobuf/struct.pb.h>

#include "agentkit/errors/error.h"
#include "agentkit/errors/result.h"
#include "agentkit/protoutils/native_value.h"
#include "device/coap/exchange.h"
#include "device/coap/response.h"
#include "device/encoding/converter.h"

namespace device::property {

// The GET of a property at `path`.
coap::Request ReadRequest(const std::string& path);

// The value read, or why there is none:
// - a failed request: "error during GET request on <path>: <error>", carrying the request's code
//   when it is Unavailable (the device is unreachable) or DeadlineExceeded (it did not answer)
//   and no code otherwise;
// - 2.05 with a body the decoder refuses: "error unmarshalling body: <decoder error>";
// - 4.04: "path '<path>' not found"; any other code: "unknown response code '<name>' on path
//   '<path>'".
// Every error text is valid UTF-8.
agentkit::Result<agentkit::protoutils::NativeValue> InterpretRead(const std::string& path,
                                                                 const coap::RequestResult& got,
                                                                 const encoding::FromBytesFunc& decode);

// The PUT that writes `value` (absent: nullptr) to `path`, with content format 0: ErrValueNil
// for an absent value, "could not marshal value: <encoder error>" when the encoder refuses it.
agentkit::Result<coap::Request> WriteRequest(const std::string& path, const google::protobuf::Value* value,
                                             const encoding::ToBytesFunc& encode);

// What the result of a PUT means: success only for 2.04 Changed (2.01 Created fails like every
// other code); a failed request: "error during PUT request on <path>: <error>", never
// carrying a code (a failed write does not mark the device as lost); 4.04 and other codes as
// for reads.
agentkit::Error InterpretWrite(const std::string& path, const coap::RequestResult& got);

}  // namespace device::property

#endif  // DEVICE_PROPERTY_PROPERTY_IO_H_

// Payload codecs: how a property's CoAP payload turns into a native value and back.
//
// Every payload is text: numbers and booleans in their decimal or word form, text as it is,
// arrays and objects as JSON. A property's data type code picks the decoder/encoder pair.
// All functions here are pure and safe to call from any thread.
#ifndef DEVICE_ENCODING_CONVERTER_H_
#define DEVICE_ENCODING_CONVERTER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agentkit/errors/error.h"
#include "agentkit/errors/result.h"
#include "agentkit/protoutils/native_value.h"

namespace device::encoding {

// The outcome of a decoder: the value, or why the payload is not one.
using Decoded = agentkit::Result<agentkit::protoutils::NativeValue>;

// The outcome of an encoder: the payload bytes, or why the value has none.
using Encoded = agentkit::Result<std::string>;

// A decoder: the whole payload, byte for byte (nothing is trimmed), to a value.
using FromBytesFunc = std::function<Decoded(std::string_view payload)>;
// An encoder: a value (possibly absent) to payload bytes.
using ToBytesFunc = std::function<Encoded(const agentkit::protoutils::NativeValue& value)>;

struct Converter {
  FromBytesFunc decode;
  ToBytesFunc encode;
};

// The pair for a data type code:
//   0 nil, 9 string, and every code outside 0..14: ToString / FromString
//   1..4 int8..int64: CreateToIntFunc(8..64) / FromInteger
//   5..8 uint8..uint64: CreateToUintFunc(8..64) / FromInteger
//   10 boolean: ToBool / FromBool
//   11 float32: ToFloat32 / FromNumber;  12 float64: ToFloat64 / FromNumber
//   13 array: ToArray / FromJson;  14 object: ToObject / FromJson
// Never fails.
Converter GetConverter(int32_t dataTypeCode);

}  // namespace device::encoding

#endif  // DEVICE_ENCODING_CONVERTER_H_

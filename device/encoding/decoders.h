// Decoders: payload bytes to native values.
//
// The whole payload must be the value: a leading space or a trailing line end makes every
// number and boolean payload fail, while text keeps such bytes and JSON may have white space
// around the document. Failures wrap one of the error values below (test with Error::Is);
// their texts quote the payload with control characters and invalid UTF-8 bytes escaped,
// so they are safe to show in logs and to send to the gateway.
#ifndef DEVICE_ENCODING_DECODERS_H_
#define DEVICE_ENCODING_DECODERS_H_

#include <cstdint>
#include <string_view>

#include "agentkit/errors/error.h"
#include "agentkit/protoutils/native_value.h"
#include "device/encoding/converter.h"

namespace device::encoding {

// The payload does not have the form the data type requires.
inline const agentkit::Error ErrSyntax = agentkit::Error::New("syntax error");
// The payload is a well-formed number that the data type cannot hold.
inline const agentkit::Error ErrRange = agentkit::Error::New("value out of range");
// A text payload that is not well-formed UTF-8; text sent on to the gateway must be.
inline const agentkit::Error ErrInvalidUtf8 = agentkit::Error::New("text is not valid UTF-8");
// A JSON payload that is not JSON, is nested too deeply, or has the wrong top-level type.
inline const agentkit::Error ErrInvalidJson = agentkit::Error::New("invalid JSON");

// JSON documents nested deeper than this are refused: native values are destroyed, compared
// and converted recursively, so a hostile payload could otherwise exhaust a thread's stack.
// (A protocol peer refuses far shallower values anyway: its parsers stop at 100 levels.)
inline constexpr size_t kMaxJsonDepth = 1000;

// Any payload that is valid UTF-8, unchanged, as text.
Decoded ToString(std::string_view payload);

// Exactly "1", "t", "T", "TRUE", "true", "True" (true) or "0", "f", "F", "FALSE", "false",
// "False" (false).
Decoded ToBool(std::string_view payload);

// A decimal number with an optional sign, fraction and exponent ("-1.5e3", "1.", ".5"), a
// hexadecimal float with its binary exponent ("0x1.8p3", "-0X1P-2"), or the words "inf",
// "infinity" and "nan" in any letter case (signs allowed). No digit separators. A value too
// small for a float64 reads as zero (or the nearest subnormal); one too large is ErrRange.
Decoded ToFloat64(std::string_view payload);

// As ToFloat64, then narrowed to the nearest float32: a value beyond the float32 range
// becomes an infinity of its sign without an error.
Decoded ToFloat32(std::string_view payload);

// A JSON array, or null for an empty list. Numbers become float64, objects maps with text
// keys (of a repeated key the last wins), arrays lists, null absent. The payload must be
// valid UTF-8; JSON white space (and a leading UTF-8 byte order mark) may surround the
// document, nothing else may follow it.
Decoded ToArray(std::string_view payload);

// A JSON object, or null for an empty map; members as for ToArray.
Decoded ToObject(std::string_view payload);

// A decoder of base-10 signed integers of `bits` (8, 16, 32 or 64; any other width is read
// as 64): an optional "+" or "-" and at least one decimal digit, nothing else. The result is
// the native integer of exactly that width.
FromBytesFunc CreateToIntFunc(int bits);

// A decoder of base-10 unsigned integers of `bits` (as above): decimal digits only, a sign
// is a syntax error.
FromBytesFunc CreateToUintFunc(int bits);

// The native integer of exactly `bits` (8, 16, 32; anything else gives 64) holding `value`,
// which the caller has already checked to fit.
agentkit::protoutils::NativeValue castToInt(int64_t value, int bits);
agentkit::protoutils::NativeValue castToUint(uint64_t value, int bits);

}  // namespace device::encoding

#endif  // DEVICE_ENCODING_DECODERS_H_

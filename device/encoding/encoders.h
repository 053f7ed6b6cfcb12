// Encoders: native values to payload bytes.
//
// Each encoder accepts values of certain kinds (by kind name, see KindName) and first checks
// the value with canConvert, returning its error unchanged: ErrNilToBytes for an absent
// value, otherwise `cannot convert "<kind>" to one of: [<accepted kinds>]`. Protocol values
// passed through (kinds "protovalue", "protostruct", "protolist") are accepted by none.
#ifndef DEVICE_ENCODING_ENCODERS_H_
#define DEVICE_ENCODING_ENCODERS_H_

#include <array>
#include <initializer_list>
#include <span>
#include <string_view>

#include "agentkit/errors/error.h"
#include "agentkit/protoutils/native_value.h"
#include "device/encoding/converter.h"

namespace device::encoding {

inline const agentkit::Error ErrNilToBytes = agentkit::Error::New("cannot convert nil to bytes");

// The kinds FromInteger writes as they are. "int" and "uint" (the natural width) name no
// native kind of their own here, since natural-width integers are stored as 64-bit ones.
inline constexpr std::array<std::string_view, 10> convertibleIntegers = {
    "uint", "uint8", "uint16", "uint32", "uint64", "int", "int8", "int16", "int32", "int64"};

struct Convertibility {
  bool ok = false;
  agentkit::Error error;
};

// (true, no error) when `value`'s kind name is in `accepted`; (false, ErrNilToBytes) for an
// absent value; otherwise (false, `cannot convert "<kind>" to one of: [a b]`).
Convertibility canConvert(const agentkit::protoutils::NativeValue& value,
                          std::span<const std::string_view> accepted);
Convertibility canConvert(const agentkit::protoutils::NativeValue& value,
                          std::initializer_list<std::string_view> accepted);

// "string": the text unchanged.
Encoded FromString(const agentkit::protoutils::NativeValue& value);

// "bool": "true" or "false".
Encoded FromBool(const agentkit::protoutils::NativeValue& value);

// "float32", "float64": fixed-point with exactly six decimals and no exponent ("1.500000",
// 1e21 gives "1000000000000000000000.000000"); infinities "+Inf" and "-Inf", NaN "NaN".
// Independent of the C locale.
Encoded FromNumber(const agentkit::protoutils::NativeValue& value);

// The kinds of convertibleIntegers: the value in decimal. Otherwise only "float64" is
// accepted (the check lists just [float64]); it is truncated toward zero to a signed 64-bit
// integer. The property's own width is not checked. NaN and values whose truncation lies
// outside the signed 64-bit range are refused with an error, since they have no integer form.
Encoded FromInteger(const agentkit::protoutils::NativeValue& value);

// "slice", "struct", "map": compact JSON.
// - Object members in ascending byte order of their keys. Map keys that are not text use
//   their text form (MapKeyText); when two keys have the same text the later one in map order
//   wins. A record's fields are keyed by their names as they are (no case change); of two
//   fields with the same name the later wins.
// - Strings escape '"', '\\' and control characters, and also '<', '>', '&' (\u003c, \u003e,
//   \u0026) and U+2028/U+2029, so the text is safe to embed in HTML or script. Invalid UTF-8
//   bytes in a string or key are written as the text "\xNN" (as ToValue does).
// - Numbers in the shortest form that reads back to the same value (float32 values to the
//   same float32), in exponent form ("1e+21", "1e-7", no leading zeros in the exponent) when
//   the magnitude is below 1e-6 or at least 1e21, otherwise plain ("5", "0.25", "-0").
//   Integers in decimal. NaN and infinities are refused with an error.
// - Protocol values nested inside are written as the JSON they stand for.
Encoded FromJson(const agentkit::protoutils::NativeValue& value);

}  // namespace device::encoding

#endif  // DEVICE_ENCODING_ENCODERS_H_

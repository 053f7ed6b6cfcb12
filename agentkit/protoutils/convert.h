// Conversions between native values and google.protobuf.Value, the form every dynamic value
// takes on the gateway wire. Both are pure functions, safe from any thread.
#ifndef AGENTKIT_PROTOUTILS_CONVERT_H_
#define AGENTKIT_PROTOUTILS_CONVERT_H_

#include <optional>

#include <google/protobuf/struct.pb.h>

#include "agentkit/protoutils/native_value.h"

namespace agentkit::protoutils {

// The protocol form of `value`:
// - absent: null_value; a protocol value: a copy of it; a protocol struct or list: a Value
//   holding it;
// - bool: bool_value; every integer and float kind: number_value, converted to the nearest
//   double (ties to even beyond 2^53; uint64 as unsigned; float32 widens exactly);
// - text: string_value; list: list_value of the converted elements (bytes become numbers);
// - map: struct_value keyed by the key's text form (MapKeyText); when two keys share a text
//   form the later one in key order wins;
// - record: struct_value keyed by each field's name in ASCII lower case, in field order.
// Nested values convert by the same rules, except that an empty protocol-value reference
// inside a list, map or record becomes null_value (a list or struct cannot hold "no value").
// Text that is not valid UTF-8 (strings, keys, field names) has its stray bytes written as
// "\xNN", since the wire requires valid UTF-8 in string fields and a peer rejects the whole
// message otherwise.
// Returns no Value only for a top-level empty protocol-value reference.
std::optional<google::protobuf::Value> ToValue(const NativeValue& value);

// The native form of a protocol value: no value, a Value of no kind, or null_value: absent;
// number_value: double (never an integer); string_value: text; bool_value: bool;
// list_value: List of the converted elements; struct_value: Map with text keys.
NativeValue FromValue(const google::protobuf::Value* value);
NativeValue FromValue(const google::protobuf::Value& value);

}  // namespace agentkit::protoutils

#endif  // AGENTKIT_PROTOUTILS_CONVERT_H_

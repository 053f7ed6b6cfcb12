// Conversions between google.protobuf.Value and JSON values, for scenario files (JSON in,
// Value out) and for the simulator's output (Value in, JSON out).
#ifndef TOOLS_GATEWAYSIM_VALUE_JSON_H_
#define TOOLS_GATEWAYSIM_VALUE_JSON_H_

#include <google/protobuf/struct.pb.h>
#include <nlohmann/json.hpp>

namespace tools::gatewaysim {

// Numbers become number values (64-bit floats), objects structs, arrays lists.
google::protobuf::Value ToValue(const nlohmann::json& json);
// An object as a struct; anything else gives an empty struct.
google::protobuf::Struct ToStruct(const nlohmann::json& json);

// A Value as JSON: a number that is a whole number of magnitude below 2^53 prints as an
// integer (21, not 21.0); infinities and not-a-number print as the strings "+Inf", "-Inf" and
// "NaN", which JSON cannot hold as numbers. A Value with no kind set is null.
nlohmann::json ToJson(const google::protobuf::Value& value);
nlohmann::json ToJson(const google::protobuf::Struct& value);

}  // namespace tools::gatewaysim

#endif  // TOOLS_GATEWAYSIM_VALUE_JSON_H_

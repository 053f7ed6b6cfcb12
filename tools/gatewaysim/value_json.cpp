/*
 * Converts in both directions by recursion: ToValue and ToStruct call each other for nested
 * objects, and so do the two ToJson overloads. Each call builds its own result and shares no
 * state. A round trip can change data, since integers pass through a double and non-finite numbers
 * come back as strings.
 */
#include "tools/gatewaysim/value_json.h"

#include <cmath>
#include <cstdint>

namespace tools::gatewaysim {

google::protobuf::Value ToValue(const nlohmann::json& json) {
  google::protobuf::Value out;
  switch (json.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out.set_null_value(google::protobuf::NULL_VALUE);
      break;
    case nlohmann::json::value_t::boolean:
      out.set_bool_value(json.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers beyond 2^53 can be rounded here: 9007199254740993 becomes 9007199254740992.
      out.set_number_value(json.get<double>());
      break;
    case nlohmann::json::value_t::string:
      out.set_string_value(json.get<std::string>());
      break;
    case nlohmann::json::value_t::array: {
      // Taking the mutable list selects the list kind even when the loop adds nothing, so [] stays
      // a list.
      auto* list = out.mutable_list_value();
      for (const auto& item : json) *list->add_values() = ToValue(item);
      break;
    }
    case nlohmann::json::value_t::object:
      *out.mutable_struct_value() = ToStruct(json);
      break;
    case nlohmann::json::value_t::binary:
      out.set_null_value(google::protobuf::NULL_VALUE);
      break;
  }
  return out;
}

google::protobuf::Struct ToStruct(const nlohmann::json& json) {
  google::protobuf::Struct out;
  // Without this check items() would also walk an array, turning [5] into {"0": 5}.
  if (!json.is_object()) return out;
  for (const auto& [key, item] : json.items()) (*out.mutable_fields())[key] = ToValue(item);
  return out;
}

namespace {

nlohmann::json NumberToJson(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "+Inf" : "-Inf";
  constexpr double kExact = 9007199254740992.0;  // 2^53
  // The strict bound also keeps the cast within int64_t: 21.0 becomes 21, while 2.5 and 2^53
  // itself stay floating-point.
  if (number == std::trunc(number) && std::fabs(number) < kExact) return static_cast<int64_t>(number);
  return number;
}

}  // namespace

nlohmann::json ToJson(const google::protobuf::Value& value) {
  switch (value.kind_case()) {
    case google::protobuf::Value::kNullValue:
    case google::protobuf::Value::KIND_NOT_SET:
      return nullptr;
    case google::protobuf::Value::kNumberValue:
      return NumberToJson(value.number_value());
    case google::protobuf::Value::kStringValue:
      return value.string_value();
    case google::protobuf::Value::kBoolValue:
      return value.bool_value();
    case google::protobuf::Value::kStructValue:
      return ToJson(value.struct_value());
    case google::protobuf::Value::kListValue: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : value.list_value().values()) out.push_back(ToJson(item));
      return out;
    }
  }
  return nullptr;
}

nlohmann::json ToJson(const google::protobuf::Struct& value) {
  // Starts as an object because a default json is null, which an empty struct would otherwise
  // return.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, item] : value.fields()) out[key] = ToJson(item);
  return out;
}

}  // namespace tools::gatewaysim

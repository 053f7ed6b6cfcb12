/*
 * Translates between NativeValue and google.protobuf.Value by recursion over the nested values.
 * ToValue starts Fill, which picks a branch at compile time for each alternative of the variant
 * and goes through FillNested for elements, so that only the top level can report "no value".
 * FromValue goes the other way by the kind that is set. The round trip does not keep types: an
 * integer 7 comes back as the double 7.0, and a Record as a Map with lower-case keys.
 */
#include "agentkit/protoutils/convert.h"

#include <string>
#include <type_traits>
#include <utility>

#include "agentkit/utils/text.h"

namespace agentkit::protoutils {
namespace {

using google::protobuf::ListValue;
using google::protobuf::NullValue;
using google::protobuf::Struct;
using google::protobuf::Value;

// Text as the wire accepts it (valid UTF-8).
std::string WireText(std::string_view text) {
  if (utils::IsValidUtf8(text)) return std::string(text);
  return utils::EscapeInvalidUtf8(text);
}

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 characters pass intact.
std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Writes the protocol form of `value` into `out` (a fresh Value). Returns false only for an
// empty protocol-value reference, leaving `out` untouched.
bool Fill(const NativeValue& value, Value* out);

// Nested positions always hold a Value: an empty reference becomes null_value there.
void FillNested(const NativeValue& value, Value* out) {
  if (!Fill(value, out)) out->set_null_value(google::protobuf::NULL_VALUE);
}

bool Fill(const NativeValue& value, Value* out) {
  return std::visit(
      [out](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out->set_null_value(google::protobuf::NULL_VALUE);
        } else if constexpr (std::is_same_v<T, ProtoValue>) {
          // The one case that yields false; ToValue turns it into nullopt and FillNested into
          // null_value.
          if (!x) return false;
          out->CopyFrom(*x);
        } else if constexpr (std::is_same_v<T, Struct>) {
          *out->mutable_struct_value() = x;
        } else if constexpr (std::is_same_v<T, ListValue>) {
          *out->mutable_list_value() = x;
        } else if constexpr (std::is_same_v<T, bool>) {
          // Has to come before the is_arithmetic_v branch, which also accepts bool: true would
          // otherwise go out as the number 1.
          out->set_bool_value(x);
        } else if constexpr (std::is_arithmetic_v<T>) {
          // The conversion rounds to nearest, ties to even, and treats unsigned types as
          // unsigned; float widens exactly.
          out->set_number_value(static_cast<double>(x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          out->set_string_value(WireText(x));
        } else if constexpr (std::is_same_v<T, List>) {
          // The mutable_ call sets the kind even when there are no elements, so an empty list
          // stays a list rather than a Value of no kind. The same holds for the empty map and
          // record below.
          ListValue* list = out->mutable_list_value();
          list->mutable_values()->Reserve(static_cast<int>(x.size()));
          for (const NativeValue& element : x) FillNested(element, list->add_values());
        } else if constexpr (std::is_same_v<T, Map>) {
          auto* fields = out->mutable_struct_value()->mutable_fields();
          for (const auto& [key, element] : x) {
            Value converted;
            FillNested(element, &converted);
            (*fields)[WireText(MapKeyText(key))] = std::move(converted);
          }
        } else {
          // A new alternative in the variant stops compilation here until it gets a branch of its
          // own.
          static_assert(std::is_same_v<T, Record>);
          auto* fields = out->mutable_struct_value()->mutable_fields();
          for (const RecordField& field : x.Fields) {
            // Assignment through [] overwrites, so of two fields named "Temp" and "temp" the later
            // one wins.
            Value converted;
            FillNested(field.Value, &converted);
            (*fields)[WireText(LowerAscii(field.Name))] = std::move(converted);
          }
        }
        return true;
      },
      value.variant());
}

}  // namespace

std::optional<Value> ToValue(const NativeValue& value) {
  Value out;
  if (!Fill(value, &out)) return std::nullopt;
  return out;
}

NativeValue FromValue(const Value* value) {
  if (value == nullptr) return {};
  return FromValue(*value);
}

NativeValue FromValue(const Value& value) {
  switch (value.kind_case()) {
    case Value::kNumberValue:
      return value.number_value();
    case Value::kStringValue:
      return value.string_value();
    case Value::kBoolValue:
      return value.bool_value();
    case Value::kListValue: {
      List list;
      list.reserve(static_cast<size_t>(value.list_value().values_size()));
      for (const Value& element : value.list_value().values()) {
        list.push_back(FromValue(element));
      }
      return list;
    }
    case Value::kStructValue: {
      Map map;
      for (const auto& [key, element] : value.struct_value().fields()) {
        map.emplace(key, FromValue(element));
      }
      return map;
    }
    case Value::kNullValue:
    case Value::KIND_NOT_SET:
      break;
  }
  // Null and unset kinds both end here, so the difference between them is lost.
  return {};
}

}  // namespace agentkit::protoutils

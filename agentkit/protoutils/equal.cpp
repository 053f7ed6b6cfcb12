/*
 * Decides whether two protobuf messages are equal, field by field through reflection. Equal
 * handles null pointers and hands over to MessageEqual, which takes a direct route for Value,
 * Struct and ListValue and otherwise walks the descriptor's fields, recursing through ElementEqual
 * and MapFieldEqual. Only fields the descriptor declares are compared; unknown fields and
 * extensions play no part.
 */
#include "agentkit/protoutils/equal.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/struct.pb.h>

namespace agentkit::protoutils {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::ListValue;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::Struct;
using google::protobuf::Value;

bool ValueEqual(const Value& a, const Value& b);

// With equal sizes and unique keys, finding every key of a in b is enough: b has no room for an
// extra one.
bool StructEqual(const Struct& a, const Struct& b) {
  if (a.fields_size() != b.fields_size()) return false;
  for (const auto& [key, value] : a.fields()) {
    auto it = b.fields().find(key);
    if (it == b.fields().end() || !ValueEqual(value, it->second)) return false;
  }
  return true;
}

// Order counts: [1, 2] and [2, 1] differ.
bool ListEqual(const ListValue& a, const ListValue& b) {
  if (a.values_size() != b.values_size()) return false;
  for (int i = 0; i < a.values_size(); ++i) {
    if (!ValueEqual(a.values(i), b.values(i))) return false;
  }
  return true;
}

// The kinds must match first, so the number 1, the text "1" and true are all different from one
// another.
bool ValueEqual(const Value& a, const Value& b) {
  if (a.kind_case() != b.kind_case()) return false;
  switch (a.kind_case()) {
    case Value::kNullValue:
      return a.null_value() == b.null_value();
    case Value::kNumberValue:
      // Plain floating-point comparison: 0.0 equals -0.0, while NaN equals nothing, so a message
      // holding NaN differs even from its own copy.
      return a.number_value() == b.number_value();
    case Value::kStringValue:
      return a.string_value() == b.string_value();
    case Value::kBoolValue:
      return a.bool_value() == b.bool_value();
    case Value::kStructValue:
      return StructEqual(a.struct_value(), b.struct_value());
    case Value::kListValue:
      return ListEqual(a.list_value(), b.list_value());
    // The kinds already match, so both are unset here. An unset Value is not equal to one holding
    // null_value.
    case Value::KIND_NOT_SET:
      return true;
  }
  return false;
}

bool MessageEqual(const Message& a, const Message& b);

// One element of a field: the singular value (index < 0) or element `index` of a repeated one.
bool ElementEqual(const Message& a, const Message& b, const FieldDescriptor* field, int index) {
  const Reflection* ra = a.GetReflection();
  const Reflection* rb = b.GetReflection();
  const bool repeated = index >= 0;
  switch (field->cpp_type()) {
// METHOD is pasted into the accessor names: Int32 gives GetRepeatedInt32 and GetInt32. Reflection
// insists on the accessor that fits the field's type, so the two arguments must belong together.
// EnumValue compares enums by number, which also works for numbers without a name.
#define AGENTKIT_SCALAR_CASE(CPPTYPE, METHOD)                                           \
  case FieldDescriptor::CPPTYPE:                                                        \
    return repeated ? ra->GetRepeated##METHOD(a, field, index) ==                       \
                          rb->GetRepeated##METHOD(b, field, index)                      \
                    : ra->Get##METHOD(a, field) == rb->Get##METHOD(b, field);
    AGENTKIT_SCALAR_CASE(CPPTYPE_INT32, Int32)
    AGENTKIT_SCALAR_CASE(CPPTYPE_INT64, Int64)
    AGENTKIT_SCALAR_CASE(CPPTYPE_UINT32, UInt32)
    AGENTKIT_SCALAR_CASE(CPPTYPE_UINT64, UInt64)
    AGENTKIT_SCALAR_CASE(CPPTYPE_DOUBLE, Double)
    AGENTKIT_SCALAR_CASE(CPPTYPE_FLOAT, Float)
    AGENTKIT_SCALAR_CASE(CPPTYPE_BOOL, Bool)
    AGENTKIT_SCALAR_CASE(CPPTYPE_ENUM, EnumValue)
    AGENTKIT_SCALAR_CASE(CPPTYPE_STRING, String)
#undef AGENTKIT_SCALAR_CASE
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return repeated ? MessageEqual(ra->GetRepeatedMessage(a, field, index),
                                     rb->GetRepeatedMessage(b, field, index))
                      : MessageEqual(ra->GetMessage(a, field), rb->GetMessage(b, field));
  }
  return false;
}

// Map fields are compared by key: the entries' order is an artefact of the hash table.
bool MapFieldEqual(const Message& a, const Message& b, const FieldDescriptor* field) {
  const Reflection* ra = a.GetReflection();
  const Reflection* rb = b.GetReflection();
  const int size = ra->FieldSize(a, field);
  if (size != rb->FieldSize(b, field)) return false;
  // Reflection shows a map as a repeated field of entry messages, each with a singular key and
  // value; hence the index -1 in the calls below.
  const FieldDescriptor* key = field->message_type()->map_key();
  const FieldDescriptor* value = field->message_type()->map_value();
  for (int i = 0; i < size; ++i) {
    const Message& ea = ra->GetRepeatedMessage(a, field, i);
    bool found = false;
    // Searches b from the start for each entry of a, so the cost grows with the square of the
    // size: 1000 entries can take up to a million key comparisons.
    for (int j = 0; j < size && !found; ++j) {
      const Message& eb = rb->GetRepeatedMessage(b, field, j);
      if (ElementEqual(ea, eb, key, -1)) {
        // A key occurs once in a map, so a different value under the same key settles the answer
        // without searching on.
        if (!ElementEqual(ea, eb, value, -1)) return false;
        found = true;
      }
    }
    if (!found) return false;
  }
  return true;
}

bool MessageEqual(const Message& a, const Message& b) {
  const Descriptor* type = a.GetDescriptor();
  // Descriptors are compared by address: types of the same name from different descriptor pools
  // count as different.
  if (type != b.GetDescriptor()) return false;
  // The well-known value types are compared directly: they are the common case, and Struct's
  // map would otherwise take the slower generic keyed comparison. (A dynamic message of these
  // types is not the generated class and takes the generic path.)
  if (type == Value::descriptor()) {
    auto* va = dynamic_cast<const Value*>(&a);
    auto* vb = dynamic_cast<const Value*>(&b);
    if (va != nullptr && vb != nullptr) return ValueEqual(*va, *vb);
  } else if (type == Struct::descriptor()) {
    auto* sa = dynamic_cast<const Struct*>(&a);
    auto* sb = dynamic_cast<const Struct*>(&b);
    if (sa != nullptr && sb != nullptr) return StructEqual(*sa, *sb);
  } else if (type == ListValue::descriptor()) {
    auto* la = dynamic_cast<const ListValue*>(&a);
    auto* lb = dynamic_cast<const ListValue*>(&b);
    if (la != nullptr && lb != nullptr) return ListEqual(*la, *lb);
  }
  const Reflection* ra = a.GetReflection();
  const Reflection* rb = b.GetReflection();
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* field = type->field(i);
    if (field->is_map()) {
      if (!MapFieldEqual(a, b, field)) return false;
    } else if (field->is_repeated()) {
      const int size = ra->FieldSize(a, field);
      if (size != rb->FieldSize(b, field)) return false;
      for (int j = 0; j < size; ++j) {
        if (!ElementEqual(a, b, field, j)) return false;
      }
    } else {
      // For fields that track presence, set and unset differ even when the value is the default:
      // an optional int32 set to 0 is not equal to an unset one. Fields without presence are
      // compared by value alone.
      if (field->has_presence()) {
        const bool has = ra->HasField(a, field);
        if (has != rb->HasField(b, field)) return false;
        // Skipping is more than a shortcut: GetMessage on an unset field returns the default
        // instance, and for a message type that contains itself the recursion would never end.
        if (!has) continue;
      }
      if (!ElementEqual(a, b, field, -1)) return false;
    }
  }
  return true;
}

}  // namespace

bool Equal(const Message* a, const Message* b) {
  // Two null pointers are equal; a null pointer and a message are not, even if the message is
  // empty.
  if (a == nullptr || b == nullptr) return a == b;
  return MessageEqual(*a, *b);
}

bool Equal(const Message& a, const Message& b) { return MessageEqual(a, b); }

}  // namespace agentkit::protoutils

/*
 * Compares, names and renders dynamic values by visiting the alternative the variant holds, with
 * the branch picked by type at compile time. Equality and rendering recurse through lists, maps
 * and records, so the nesting of a value sets the stack depth. Protocol messages go to equal.h for
 * comparison and to protobuf's debug text for rendering. PrintTo puts the kind name before
 * Describe's text, which tells apart values that otherwise read alike, such as int32 1 and int64
 * 1.
 */
#include "agentkit/protoutils/native_value.h"

#include <ostream>
#include <type_traits>

#include <fmt/format.h>

#include "agentkit/protoutils/equal.h"

namespace agentkit::protoutils {

NativeValue::NativeValue(const char* v) {
  // A null pointer leaves the variant at its first alternative, the absent one; building a
  // std::string from null would be undefined behaviour.
  if (v != nullptr) v_.emplace<std::string>(v);
}

std::string_view KindName(Kind kind) noexcept {
  switch (kind) {
    case Kind::kAbsent: return "nil";
    case Kind::kBool: return "bool";
    case Kind::kInt8: return "int8";
    case Kind::kInt16: return "int16";
    case Kind::kInt32: return "int32";
    case Kind::kInt64: return "int64";
    case Kind::kUint8: return "uint8";
    case Kind::kUint16: return "uint16";
    case Kind::kUint32: return "uint32";
    case Kind::kUint64: return "uint64";
    case Kind::kFloat32: return "float32";
    case Kind::kFloat64: return "float64";
    case Kind::kString: return "string";
    case Kind::kList: return "slice";
    case Kind::kMap: return "map";
    case Kind::kRecord: return "struct";
    case Kind::kProtoValue: return "protovalue";
    case Kind::kProtoStruct: return "protostruct";
    case Kind::kProtoList: return "protolist";
  }
  // Reached only by a number outside the enumerators. With no default label in the switch,
  // compilers can warn when a new kind has no case.
  return "nil";
}

NativeValue BytesValue(std::span<const uint8_t> bytes) {
  List list;
  list.reserve(bytes.size());
  // The element type selects the unsigned char constructor, so bytes 1 and 255 become two uint8
  // values, not int32 ones.
  for (uint8_t b : bytes) list.emplace_back(b);
  return list;
}

NativeValue BytesValue(std::string_view bytes) {
  // Reads the same memory without a copy; the length comes from size(), so embedded zero bytes are
  // kept.
  return BytesValue(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                             bytes.size()));
}

// Different keys can share a text: int64 1, uint64 1 and the string "1" all give 1.
std::string MapKeyText(const MapKey& key) {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, std::string>) {
          return k;
        } else if constexpr (std::is_same_v<K, bool>) {
          return k ? "true" : "false";
        } else {
          return fmt::format("{}", k);
        }
      },
      key);
}

bool operator==(const RecordField& a, const RecordField& b) {
  return a.Name == b.Name && a.Value == b.Value;
}

bool operator==(const Record& a, const Record& b) { return a.Fields == b.Fields; }

bool operator==(const NativeValue& a, const NativeValue& b) {
  // Must come first: equal indexes guarantee that As<T>() below returns a non-null pointer.
  if (a.variant().index() != b.variant().index()) return false;
  return std::visit(
      [&b](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = *b.As<T>();
        if constexpr (std::is_same_v<T, std::monostate>) {
          return true;
        } else if constexpr (std::is_same_v<T, ProtoValue>) {
          // Two references are equal when the Values they point to are, whatever their addresses;
          // this line keeps an empty one from being dereferenced.
          if (!x || !y) return !x && !y;
          return Equal(*x, *y);
        } else if constexpr (std::is_base_of_v<google::protobuf::Message, T>) {
          return Equal(x, y);
        } else {
          // Lists, maps and records come back to this operator for their elements, so a list
          // holding NaN is unequal even to itself.
          return x == y;
        }
      },
      a.variant());
}

namespace {

void DescribeTo(const NativeValue& value, std::string& out) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t>) {
          // Widening to int makes the 8-bit types print as numbers: uint8 65 gives 65.
          fmt::format_to(std::back_inserter(out), "{}", static_cast<int>(x));
        } else if constexpr (std::is_arithmetic_v<T>) {
          fmt::format_to(std::back_inserter(out), "{}", x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          fmt::format_to(std::back_inserter(out), "\"{}\"", x);
        } else if constexpr (std::is_same_v<T, List>) {
          out += '[';
          for (size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out += ' ';
            DescribeTo(x[i], out);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, Map>) {
          out += "map[";
          bool first = true;
          // The order is that of the key variant, by alternative and then by value: text keys
          // first, then int64, uint64 and bool. Equal maps therefore print their keys in the same
          // order.
          for (const auto& [k, v] : x) {
            if (!first) out += ' ';
            first = false;
            out += MapKeyText(k);
            out += ':';
            DescribeTo(v, out);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, Record>) {
          out += '{';
          for (size_t i = 0; i < x.Fields.size(); ++i) {
            if (i > 0) out += ' ';
            out += x.Fields[i].Name;
            out += ':';
            DescribeTo(x.Fields[i].Value, out);
          }
          out += '}';
        } else if constexpr (std::is_same_v<T, ProtoValue>) {
          out += x ? "Value{" + x->ShortDebugString() + "}" : "Value(nil)";
        } else if constexpr (std::is_same_v<T, google::protobuf::Struct>) {
          out += "Struct{" + x.ShortDebugString() + "}";
        } else {
          // A new variant alternative without a branch of its own stops the build here instead of
          // printing as a ListValue.
          static_assert(std::is_same_v<T, google::protobuf::ListValue>);
          out += "ListValue{" + x.ShortDebugString() + "}";
        }
      },
      value.variant());
}

}  // namespace

std::string Describe(const NativeValue& value) {
  std::string out;
  DescribeTo(value, out);
  return out;
}

// GoogleTest finds this function by its name and argument type; int32 1 prints as int32(1).
void PrintTo(const NativeValue& value, std::ostream* os) {
  *os << KindName(value.kind()) << '(' << Describe(value) << ')';
}

}  // namespace agentkit::protoutils

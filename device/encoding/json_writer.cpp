/*
 * Serialises a native value to compact JSON by walking it depth first and appending to one output
 * string. writeJson dispatches on the stored type and calls itself for children; protobuf values
 * nested inside go through writeProto, and both routes share the string, number and object
 * writers. Objects are first gathered into a sorted map of pointers, which fixes the member order
 * without copying the values. The first error stops the walk and travels up unchanged, leaving the
 * text written so far in the output, so a caller must discard it on failure.
 */
#include "device/encoding/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>

#include "agentkit/utils/text.h"

namespace device::encoding {

using agentkit::Error;
using agentkit::protoutils::List;
using agentkit::protoutils::Map;
using agentkit::protoutils::NativeValue;
using agentkit::protoutils::ProtoValue;
using agentkit::protoutils::Record;

namespace {

void writeString(std::string_view text, std::string& out) {
  // Stray bytes become the text "\xNN" first, so that the document is valid UTF-8; their
  // backslash is then escaped like any other.
  const std::string valid = agentkit::utils::EscapeInvalidUtf8(text);
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < valid.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the "below 0x20" test,
    // hence the cast.
    const auto byte = static_cast<unsigned char>(valid[i]);
    switch (byte) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (byte < 0x20 || byte == '<' || byte == '>' || byte == '&') {
      out += "\\u00";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end a line in script source.
    if (byte == 0xE2 && i + 2 < valid.size() && static_cast<unsigned char>(valid[i + 1]) == 0x80 &&
        (valid[i + 2] == '\xA8' || valid[i + 2] == '\xA9')) {
      out += valid[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the two continuation bytes; the loop's own increment steps over the lead byte.
      i += 2;
      continue;
    }
    out.push_back(valid[i]);
  }
  out.push_back('"');
}

// The shortest digits come from the scientific form of std::to_chars ("d.ddde+XX"), which
// is then laid out plainly or with an exponent (the fixed form of to_chars would print the
// exact binary value of large numbers instead of the shortest digits).
template <typename Float>
Error writeNumber(Float value, std::string& out) {
  if (!std::isfinite(value)) {
    return Error::Format("cannot write {} as JSON: JSON has no such number",
                         std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf"));
  }
  char buffer[64];
  // The conversion runs in the value's own type: float32 0.1 gives the digit 1, whereas widened to
  // double it would give 0.10000000149011612.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<size_t>(result.ptr - buffer));
  const size_t mark = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, mark);
  int exponent = 0;
  // std::from_chars takes a minus sign but no plus, so a '+' is stepped over; "e-07" reads as -7.
  std::from_chars(scientific.data() + mark + 1 + (scientific[mark + 1] == '+'), result.ptr, exponent);
  // The sign is written before the layout is chosen, so the branches below handle bare digits, and
  // negative zero comes out as "-0".
  if (!mantissa.empty() && mantissa[0] == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  const Float magnitude = std::fabs(value);
  // The limits are rounded to Float as well: float32 1e-6 lies slightly below the double 1e-6 and
  // would otherwise take the exponent form. Zero is below the lower limit too, so it is excluded
  // by name.
  const bool exponentForm = magnitude != 0 && (magnitude < Float(1e-6) || magnitude >= Float(1e21));
  if (exponentForm) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(exponent < 0 ? -exponent : exponent);
  } else if (exponent < 0) {
    // For 0.00025 the digits are "25" and the exponent is -4, so three zeros go between the point
    // and the digits.
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else if (digits.size() <= static_cast<size_t>(exponent) + 1) {
    // A whole number whose digits end at or before the units place is padded with zeros: 1500 has
    // digits "15" and exponent 3, so two zeros follow.
    out += digits;
    out.append(static_cast<size_t>(exponent) + 1 - digits.size(), '0');
  } else {
    // The point falls inside the digits: 12.5 has digits "125" and exponent 1, so two digits
    // precede it.
    out.append(digits, 0, static_cast<size_t>(exponent) + 1);
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exponent) + 1);
  }
  return {};
}

template <typename Integer>
void writeInteger(Integer value, std::string& out) {
  // The longest 64-bit integers take 20 characters, sign included. Integers stay out of
  // writeNumber because a double cannot hold every value above 2^53.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}


// Members come out sorted by the bytes of their keys (std::string compares as unsigned char).
template <typename Value, typename WriteMember>
Error writeObject(const std::map<std::string, const Value*>& members, std::string& out, WriteMember write) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, member] : members) {
    if (!first) out.push_back(',');
    first = false;
    writeString(key, out);
    out.push_back(':');
    // An error leaves the object without its closing brace.
    if (Error error = write(*member, out)) return error;
  }
  out.push_back('}');
  return {};
}

// Declared ahead because the struct and list writers call it and it calls them back.
Error writeProto(const google::protobuf::Value& value, std::string& out);

Error writeProtoStruct(const google::protobuf::Struct& value, std::string& out) {
  std::map<std::string, const google::protobuf::Value*> members;
  // Protobuf map iteration has no defined order, so the sorted map is what makes the output
  // repeatable. The pointers refer into the message, which must stay unchanged until writeObject
  // returns.
  for (const auto& [key, member] : value.fields()) members[key] = &member;
  return writeObject(members, out, writeProto);
}

Error writeProtoList(const google::protobuf::ListValue& value, std::string& out) {
  out.push_back('[');
  for (int i = 0; i < value.values_size(); ++i) {
    if (i > 0) out.push_back(',');
    if (Error error = writeProto(value.values(i), out)) return error;
  }
  out.push_back(']');
  return {};
}

Error writeProto(const google::protobuf::Value& value, std::string& out) {
  switch (value.kind_case()) {
    case google::protobuf::Value::kNumberValue: return writeNumber(value.number_value(), out);
    case google::protobuf::Value::kStringValue: writeString(value.string_value(), out); return {};
    case google::protobuf::Value::kBoolValue: out += value.bool_value() ? "true" : "false"; return {};
    case google::protobuf::Value::kStructValue: return writeProtoStruct(value.struct_value(), out);
    case google::protobuf::Value::kListValue: return writeProtoList(value.list_value(), out);
    // Covers both an explicit null and a Value whose kind was not set.
    default: out += "null"; return {};
  }
}

}  // namespace

Error writeJson(const NativeValue& value, std::string& out) {
  return std::visit(
      [&out](const auto& v) -> Error {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          // bool needs its branch ahead of the integer one, since std::is_integral_v holds for it
          // as well.
          out += v ? "true" : "false";
        } else if constexpr (std::is_integral_v<T>) {
          writeInteger(v, out);
        } else if constexpr (std::is_floating_point_v<T>) {
          return writeNumber(v, out);
        } else if constexpr (std::is_same_v<T, std::string>) {
          writeString(v, out);
        } else if constexpr (std::is_same_v<T, List>) {
          out.push_back('[');
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out.push_back(',');
            if (Error error = writeJson(v[i], out)) return error;
          }
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, Map>) {
          std::map<std::string, const NativeValue*> members;
          // Assignment through the index overwrites an earlier member with the same text, so no
          // key is written twice.
          for (const auto& [key, member] : v) members[agentkit::protoutils::MapKeyText(key)] = &member;
          return writeObject(members, out, writeJson);
        } else if constexpr (std::is_same_v<T, Record>) {
          std::map<std::string, const NativeValue*> members;
          for (const auto& field : v.Fields) members[field.Name] = &field.Value;
          return writeObject(members, out, writeJson);
        } else if constexpr (std::is_same_v<T, ProtoValue>) {
          if (v == nullptr) {
            out += "null";
          } else {
            return writeProto(*v, out);
          }
        } else if constexpr (std::is_same_v<T, google::protobuf::Struct>) {
          return writeProtoStruct(v, out);
        } else {
          // A type added to the variant without a branch here stops the build instead of being
          // written as a list.
          static_assert(std::is_same_v<T, google::protobuf::ListValue>);
          return writeProtoList(v, out);
        }
        return {};
      },
      value.variant());
}

}  // namespace device::encoding

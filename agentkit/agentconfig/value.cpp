/*
 * Builds the tagged values that settings are held in and turns them back into strings and
 * booleans. The factories set the kind plus the fields that go with it and leave the rest at their
 * defaults, which keeps the defaulted equality meaningful. The decoders switch on that kind;
 * whatever they cannot convert leaves the output untouched and returns an error naming the key.
 */
#include "agentkit/agentconfig/value.h"

#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

namespace agentkit::agentconfig {

Value Value::Text(std::string text) {
  Value v;
  v.kind = Kind::kText;
  v.text = std::move(text);
  return v;
}

Value Value::Bool(bool value) {
  Value v;
  v.kind = Kind::kBool;
  v.boolean = value;
  return v;
}

// The text keeps each digit, while the double is exact only up to 2^53: 9007199254740993 stays so
// in the text but becomes 9007199254740992 as a number.
Value Value::Int(int64_t value) {
  Value v;
  v.kind = Kind::kNumber;
  v.text = std::to_string(value);
  v.number = static_cast<double>(value);
  return v;
}

Value Value::Uint(uint64_t value) {
  Value v;
  v.kind = Kind::kNumber;
  v.text = std::to_string(value);
  v.number = static_cast<double>(value);
  return v;
}

Value Value::Float(double value) {
  Value v;
  v.kind = Kind::kNumber;
  v.number = value;
  if (std::isnan(value)) {
    v.text = "NaN";
  } else if (std::isinf(value)) {
    v.text = value > 0 ? "+Inf" : "-Inf";
  } else {
    // Plain decimal digits, never an exponent: a number given for a text setting (a token,
    // an id) reads as the digits the user wrote.
    char buffer[400];
    // Without a precision, this writes the shortest digits that read back as the same double: 0.1
    // gives "0.1" and 1e21 gives a 1 followed by 21 zeros. The longest finite doubles need fewer
    // than 330 characters, so the buffer holds them.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    v.text = ec == std::errc() ? std::string(buffer, end) : fmt::format("{}", value);
  }
  return v;
}

Value Value::List(std::vector<Value> items) {
  Value v;
  v.kind = Kind::kList;
  v.list = std::move(items);
  return v;
}

Value Value::Map(std::vector<std::pair<std::string, Value>> entries) {
  Value v;
  v.kind = Kind::kMap;
  v.map = std::move(entries);
  return v;
}

std::string_view Value::KindName() const {
  switch (kind) {
    case Kind::kNull: return "nothing";
    case Kind::kText: return "text";
    case Kind::kBool: return "a boolean";
    case Kind::kNumber: return "a number";
    case Kind::kList: return "a list";
    case Kind::kMap: return "a table";
  }
  // Reached only if the kind holds a value outside the enumerators.
  return "an unknown value";
}

Error DecodeText(std::string_view key, const Value& value, std::string& out) {
  switch (value.kind) {
    case Value::Kind::kNull:
      out.clear();
      return {};
    case Value::Kind::kText:
    case Value::Kind::kNumber:
      out = value.text;
      return {};
    case Value::Kind::kBool:
      out = value.boolean ? "true" : "false";
      return {};
    case Value::Kind::kList:
    case Value::Kind::kMap:
      break;
  }
  return Error::Format("'{}' must be text, but it is {}", key, value.KindName());
}

Error DecodeBool(std::string_view key, const Value& value, bool& out) {
  switch (value.kind) {
    case Value::Kind::kNull:
      out = false;
      return {};
    case Value::Kind::kBool:
      out = value.boolean;
      return {};
    case Value::Kind::kNumber:
      // 0.5 and -1 count as true, and so does NaN, since it compares unequal to zero.
      out = value.number != 0;
      return {};
    case Value::Kind::kText: {
      const std::string& t = value.text;
      // Spellings must match exactly: "tRUE" or "yes" is refused. Text is not parsed as a number
      // either, so the text "2" fails although the number 2 is true; this affects YAML scalars,
      // which arrive as text.
      if (t.empty() || t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
        out = false;
        return {};
      }
      if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") {
        out = true;
        return {};
      }
      return Error::Format("'{}' must be a boolean (true, false, 1 or 0), but it is \"{}\"", key, t);
    }
    case Value::Kind::kList:
    case Value::Kind::kMap:
      break;
  }
  return Error::Format("'{}' must be a boolean, but it is {}", key, value.KindName());
}

}  // namespace agentkit::agentconfig

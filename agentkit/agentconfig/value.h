// One setting's value as it came from an option, the environment, a default or a
// configuration file, and its lenient decoding into the fields of Config.
#ifndef AGENTKIT_AGENTCONFIG_VALUE_H_
#define AGENTKIT_AGENTCONFIG_VALUE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentkit/errors/error.h"

namespace agentkit::agentconfig {

struct Value {
  enum class Kind { kNull, kText, kBool, kNumber, kList, kMap };

  Kind kind = Kind::kNull;
  std::string text;      // kText: the text; kNumber: the number's decimal form
  bool boolean = false;  // kBool
  double number = 0;     // kNumber
  std::vector<Value> list;                          // kList
  std::vector<std::pair<std::string, Value>> map;   // kMap, in the file's order

  static Value Null() { return {}; }
  static Value Text(std::string text);
  static Value Bool(bool value);
  static Value Int(int64_t value);
  static Value Uint(uint64_t value);
  static Value Float(double value);
  static Value List(std::vector<Value> items);
  static Value Map(std::vector<std::pair<std::string, Value>> entries);

  bool IsNull() const { return kind == Kind::kNull; }
  // A short description of the kind for error texts: "text", "a boolean", "a table"...
  std::string_view KindName() const;

  friend bool operator==(const Value&, const Value&) = default;
};

// Decodes `value` as text: text as it is, a number in its decimal form, a boolean as
// "true" or "false", null as empty. A list or a table fails, naming `key`.
Error DecodeText(std::string_view key, const Value& value, std::string& out);

// Decodes `value` as a boolean: true/false in any of the forms 1, t, T, TRUE, true, True
// (and 0, f, F, FALSE, false, False), a number as "not zero", empty text and null as false.
// Anything else fails, naming `key` and quoting the value.
Error DecodeBool(std::string_view key, const Value& value, bool& out);

}  // namespace agentkit::agentconfig

#endif  // AGENTKIT_AGENTCONFIG_VALUE_H_

// ToArray and ToObject: JSON payloads read with nlohmann-json's event (SAX) interface, which
// builds the native value directly, reports failures through a callback instead of throwing,
// and lets the nesting depth be bounded before anything deep is built.
#include <exception>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentkit/utils/text.h"
#include "device/encoding/decoders.h"

namespace device::encoding {

using agentkit::Error;
using agentkit::protoutils::List;
using agentkit::protoutils::Map;
using agentkit::protoutils::NativeValue;

namespace {

using json = nlohmann::json;

class ValueBuilder {
 public:
  bool null() { return add(NativeValue()); }
  bool boolean(bool value) { return add(NativeValue(value)); }
  // Every JSON number is a float64, whatever its written form.
  bool number_integer(json::number_integer_t value) { return add(NativeValue(static_cast<double>(value))); }
  bool number_unsigned(json::number_unsigned_t value) { return add(NativeValue(static_cast<double>(value))); }
  bool number_float(json::number_float_t value, const json::string_t&) { return add(NativeValue(value)); }
  bool string(json::string_t& value) { return add(NativeValue(std::move(value))); }
  bool binary(json::binary_t&) { return refuse("binary values are not JSON"); }  // not produced from JSON text
  bool start_object(std::size_t) { return open(Map{}); }
  bool key(json::string_t& key) {
    stack_.back().key = std::move(key);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(List{}); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    // The library's texts start with an identifier in brackets that means nothing to a reader.
    std::string_view text = error.what();
    if (!text.empty() && text.front() == '[') {
      if (const size_t end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return refuse(text);
  }

  NativeValue& root() { return root_; }
  const std::string& failure() const { return failure_; }

 private:
  struct Frame {
    std::variant<List, Map> container;
    std::string key;  // the member being read, for a map
  };

  bool add(NativeValue value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& top = stack_.back();
    if (auto* map = std::get_if<Map>(&top.container)) {
      (*map)[std::move(top.key)] = std::move(value);  // a repeated key: the last one wins
    } else {
      std::get<List>(top.container).push_back(std::move(value));
    }
    return true;
  }

  bool open(std::variant<List, Map> container) {
    if (stack_.size() >= kMaxJsonDepth) {
      return refuse(fmt::format("nested deeper than {} levels", kMaxJsonDepth));
    }
    stack_.push_back(Frame{std::move(container), {}});
    return true;
  }

  bool close() {
    std::variant<List, Map> container = std::move(stack_.back().container);
    stack_.pop_back();
    return add(std::visit([](auto& c) { return NativeValue(std::move(c)); }, container));
  }

  bool refuse(std::string_view why) {
    failure_ = agentkit::utils::EscapeInvalidUtf8(why);
    return false;
  }

  std::vector<Frame> stack_;
  NativeValue root_;
  std::string failure_;
};

std::string_view jsonTypeName(const NativeValue& value) {
  if (value.Is<List>()) return "an array";
  if (value.Is<Map>()) return "an object";
  if (value.Is<std::string>()) return "a string";
  if (value.Is<bool>()) return "a boolean";
  return "a number";
}

Decoded jsonError(std::string_view why) {
  return Error::Wrap(fmt::format("payload is not valid JSON: {}", why), ErrInvalidJson);
}

// Reads `payload` as a JSON document whose top level is a `Container` (List or Map) or null.
template <typename Container>
Decoded readJson(std::string_view payload, std::string_view expected) {
  if (!agentkit::utils::IsValidUtf8(payload)) {
    return Error::Wrap("payload is not valid JSON: " + ErrInvalidUtf8.Text(), ErrInvalidJson);
  }
  // The library takes a NUL byte for the end of the input and would ignore what follows it;
  // JSON has no place for a raw NUL anywhere (inside strings it must be escaped).
  if (const size_t nul = payload.find('\0'); nul != std::string_view::npos) {
    return jsonError(fmt::format("NUL byte at offset {}", nul));
  }
  ValueBuilder builder;
  bool parsed = false;
  try {
    parsed = json::sax_parse(payload.begin(), payload.end(), &builder);
  } catch (const std::exception& e) {  // the event interface reports through parse_error; this is a safety net
    return jsonError(agentkit::utils::EscapeInvalidUtf8(e.what()));
  }
  if (!parsed) return jsonError(builder.failure());
  NativeValue& root = builder.root();
  if (root.IsAbsent()) return NativeValue(Container{});
  if (!root.Is<Container>()) {
    return Error::Wrap(fmt::format("payload is {} in JSON, not {}", jsonTypeName(root), expected), ErrInvalidJson);
  }
  return std::move(root);
}

}  // namespace

Decoded ToArray(std::string_view payload) { return readJson<List>(payload, "an array"); }

Decoded ToObject(std::string_view payload) { return readJson<Map>(payload, "an object"); }

}  // namespace device::encoding

/*
 * Parses JSON text with nlohmann/json and converts the tree into the settings' own Value form. A
 * bracket count over the raw text runs first, then the parse, then a recursive conversion that
 * checks the nesting again as it descends. `out` is assigned only after all three succeed, so a
 * failure leaves it as it was.
 */
#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "agentkit/agentconfig/readers.h"

namespace agentkit::agentconfig {
namespace {

// The deepest nesting of brackets outside strings, counted up to limit + 1. Runs before the
// parser, so that no tree deeper than the limit is ever built.
int BracketNesting(std::string_view content, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < content.size(); ++i) {
    const char c = content[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string and a bracket after
        // it is not counted.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // One level past the limit is enough for the caller to refuse the text, so the rest is not
      // scanned.
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket must not take the depth below zero, or later opening ones would be
      // undercounted. The parser rejects such text afterwards.
      --depth;
    }
  }
  return deepest;
}

// `level` is the nesting level of `j` itself (the top-level object is 1).
Error FromJson(const nlohmann::json& j, int level, Value& out) {
  switch (j.type()) {
    case nlohmann::json::value_t::string: out = Value::Text(j.get<std::string>()); return {};
    case nlohmann::json::value_t::boolean: out = Value::Bool(j.get<bool>()); return {};
    case nlohmann::json::value_t::number_integer: out = Value::Int(j.get<int64_t>()); return {};
    case nlohmann::json::value_t::number_unsigned: out = Value::Uint(j.get<uint64_t>()); return {};
    case nlohmann::json::value_t::number_float: out = Value::Float(j.get<double>()); return {};
    case nlohmann::json::value_t::array: {
      if (level > kMaxConfigNesting) return NestedTooDeep("JSON");
      std::vector<Value> items(j.size());
      size_t i = 0;
      for (const auto& item : j) {
        if (Error err = FromJson(item, level + 1, items[i++])) return err;
      }
      out = Value::List(std::move(items));
      return {};
    }
    case nlohmann::json::value_t::object: {
      if (level > kMaxConfigNesting) return NestedTooDeep("JSON");
      std::vector<std::pair<std::string, Value>> entries;
      for (const auto& [key, item] : j.items()) {
        // The entry is added empty and filled in place. The nested call builds its own vector, so
        // this reference stays valid.
        entries.emplace_back(key, Value());
        if (Error err = FromJson(item, level + 1, entries.back().second)) return err;
      }
      out = Value::Map(std::move(entries));
      return {};
    }
    // From parsed text, only null gets here.
    default: out = Value::Null(); return {};
  }
}

}  // namespace

Error ReadJson(std::string_view content, Document& out) {
  if (BracketNesting(content, kMaxConfigNesting) > kMaxConfigNesting) return NestedTooDeep("JSON");
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(content);
  } catch (const std::exception& e) {
    return Error::Format("invalid JSON: {}", e.what());
  }
  if (!root.is_object()) return Error::New("invalid JSON: the top level must be an object");
  Value top;
  if (Error err = FromJson(root, 1, top)) return err;
  // `root` is an object, so FromJson made `top` a Map.
  out = std::move(top.map);
  return {};
}

}  // namespace agentkit::agentconfig

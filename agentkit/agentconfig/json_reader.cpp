#include <exception>

#include <nlohmann/json.hpp>

#include "agentkit/agentconfig/readers.h"

namespace agentkit::agentconfig {
namespace {

Value FromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string: return Value::Text(j.get<std::string>());
    case nlohmann::json::value_t::boolean: return Value::Bool(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value::Int(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return Value::Uint(j.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return Value::Float(j.get<double>());
    case nlohmann::json::value_t::array: {
      std::vector<Value> items;
      for (const auto& item : j) items.push_back(FromJson(item));
      return Value::List(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      std::vector<std::pair<std::string, Value>> entries;
      for (const auto& [key, item] : j.items()) entries.emplace_back(key, FromJson(item));
      return Value::Map(std::move(entries));
    }
    default: return Value::Null();
  }
}

}  // namespace

Error ReadJson(std::string_view content, Document& out) {
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(content);
  } catch (const std::exception& e) {
    return Error::Format("invalid JSON: {}", e.what());
  }
  if (!root.is_object()) return Error::New("invalid JSON: the top level must be an object");
  Value top = FromJson(root);
  out = std::move(top.map);
  return {};
}

}  // namespace agentkit::agentconfig

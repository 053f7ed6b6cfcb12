#include <exception>
#include <sstream>

#include <toml++/toml.h>

#include "agentkit/agentconfig/readers.h"

namespace agentkit::agentconfig {
namespace {

Value FromToml(const toml::node& node) {
  if (auto s = node.as_string()) return Value::Text(s->get());
  if (auto i = node.as_integer()) return Value::Int(i->get());
  if (auto f = node.as_floating_point()) return Value::Float(f->get());
  if (auto b = node.as_boolean()) return Value::Bool(b->get());
  if (auto a = node.as_array()) {
    std::vector<Value> items;
    for (const auto& item : *a) items.push_back(FromToml(item));
    return Value::List(std::move(items));
  }
  if (auto t = node.as_table()) {
    std::vector<std::pair<std::string, Value>> entries;
    for (const auto& [key, item] : *t) entries.emplace_back(std::string(key.str()), FromToml(item));
    return Value::Map(std::move(entries));
  }
  // Dates and times: their TOML text.
  std::ostringstream text;
  node.visit([&text](const auto& n) { text << n; });
  return Value::Text(text.str());
}

}  // namespace

Error ReadToml(std::string_view content, Document& out) {
  toml::table table;
  try {
    table = toml::parse(content);
  } catch (const toml::parse_error& error) {
    return Error::Format("invalid TOML at line {}, column {}: {}", error.source().begin.line,
                         error.source().begin.column, error.description());
  } catch (const std::exception& error) {
    return Error::Format("invalid TOML: {}", error.what());
  }
  Value top = FromToml(table);
  out = std::move(top.map);
  return {};
}

}  // namespace agentkit::agentconfig

#include <exception>
#include <string>

#include <yaml-cpp/yaml.h>

#include "agentkit/agentconfig/readers.h"

namespace agentkit::agentconfig {
namespace {

// Scalars stay the text written in the file: a setting that is text (an id, a token) keeps
// its digits and leading zeros, and booleans are decoded from that text later.
Value FromYaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar: return Value::Text(node.Scalar());
    case YAML::NodeType::Sequence: {
      std::vector<Value> items;
      for (const auto& item : node) items.push_back(FromYaml(item));
      return Value::List(std::move(items));
    }
    case YAML::NodeType::Map: {
      std::vector<std::pair<std::string, Value>> entries;
      for (const auto& entry : node) entries.emplace_back(entry.first.as<std::string>(), FromYaml(entry.second));
      return Value::Map(std::move(entries));
    }
    default: return Value::Null();
  }
}

}  // namespace

Error ReadYaml(std::string_view content, Document& out) {
  try {
    YAML::Node root = YAML::Load(std::string(content));
    if (root.IsNull()) {
      out.clear();
      return {};
    }
    if (!root.IsMap()) return Error::New("invalid YAML: the top level must be a mapping");
    Value top = FromYaml(root);
    out = std::move(top.map);
    return {};
  } catch (const YAML::Exception& e) {
    return Error::Format("invalid YAML: {}", e.what());
  } catch (const std::exception& e) {
    return Error::Format("invalid YAML: {}", e.what());
  }
}

}  // namespace agentkit::agentconfig

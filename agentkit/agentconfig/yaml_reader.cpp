#include <exception>
#include <string>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include "agentkit/agentconfig/readers.h"

namespace agentkit::agentconfig {
namespace {

// Aliases let a small file stand for a huge tree (each alias of a list of aliases repeats it
// whole); the conversion stops after this many values.
constexpr size_t kMaxYamlValues = 100000;

class YamlConverter {
 public:
  // Scalars stay the text written in the file: a setting that is text (an id, a token) keeps
  // its digits and leading zeros, and booleans are decoded from that text later. `level` is
  // the nesting level of `node` (the top-level mapping is 1).
  Error Convert(const YAML::Node& node, int level, Value& out) {
    if (++values_ > kMaxYamlValues) return Error::Format("invalid YAML: more than {} values", kMaxYamlValues);
    switch (node.Type()) {
      case YAML::NodeType::Scalar: out = Value::Text(node.Scalar()); return {};
      case YAML::NodeType::Sequence: {
        if (level > kMaxConfigNesting) return NestedTooDeep("YAML");
        std::vector<Value> items(node.size());
        size_t i = 0;
        for (const auto& item : node) {
          if (Error err = Convert(item, level + 1, items[i++])) return err;
        }
        out = Value::List(std::move(items));
        return {};
      }
      case YAML::NodeType::Map: {
        if (level > kMaxConfigNesting) return NestedTooDeep("YAML");
        std::vector<std::pair<std::string, Value>> entries;
        for (const auto& entry : node) {
          // A key that is itself a list or a mapping has no text: as<std::string> throws.
          entries.emplace_back(entry.first.as<std::string>(), Value());
          if (Error err = Convert(entry.second, level + 1, entries.back().second)) return err;
        }
        out = Value::Map(std::move(entries));
        return {};
      }
      default: out = Value::Null(); return {};
    }
  }

 private:
  size_t values_ = 0;
};

}  // namespace

Error ReadYaml(std::string_view content, Document& out) {
  try {
    YAML::Node root = YAML::Load(std::string(content));
    if (root.IsNull()) {
      out.clear();
      return {};
    }
    if (!root.IsMap()) return Error::New("invalid YAML: the top level must be a mapping");
    Value top;
    if (Error err = YamlConverter().Convert(root, 1, top)) return err;
    out = std::move(top.map);
    return {};
  } catch (const YAML::DeepRecursion&) {
    // The parser's own guard, far beyond kMaxConfigNesting.
    return NestedTooDeep("YAML");
  } catch (const YAML::Exception& e) {
    return Error::Format("invalid YAML: {}", e.what());
  } catch (const std::exception& e) {
    return Error::Format("invalid YAML: {}", e.what());
  }
}

}  // namespace agentkit::agentconfig

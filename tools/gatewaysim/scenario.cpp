/*
 * Turns the text of a scenario into ready-made AgentCommand steps. LoadScenario picks the format
 * from the file name and passes the text to ParseScenario, which brings JSON and YAML to the same
 * kind of json tree, so that one Parser reads either. The Parser walks the things first and the
 * timeline second, because timeline steps are checked against the ids and property names collected
 * from the things. The helpers carry the place in the document along as text and throw it with the
 * message through Fail; ParseScenario catches that and returns an error value.
 */
#include "tools/gatewaysim/scenario.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "agentkit/kinds/data_type.h"
#include "tools/gatewaysim/value_json.h"

namespace tools::gatewaysim {

namespace {

using json = nlohmann::json;

// Thrown inside this file only; ParseScenario turns it into an error value.
struct ParseFailure {
  std::string text;
};

// An empty `where` stands for the top level of the document and drops the prefix. Being noreturn,
// it lets value-returning helpers end in a call to Fail without a return after it.
[[noreturn]] void Fail(const std::string& where, const std::string& what) {
  throw ParseFailure{where.empty() ? what : where + ": " + what};
}

// Dumping as JSON adds the quotes and escapes control characters. The replace handler matters
// because dump throws on invalid UTF-8 by default, which would hide the error being reported.
std::string Quote(const std::string& text) { return json(text).dump(-1, ' ', false, json::error_handler_t::replace); }

// ---- YAML to JSON. Plain scalars are typed as in YAML 1.2's core schema (null, booleans,
// integers, floats, else text); quoted scalars and those tagged !!str stay text.

json ScalarToJson(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  // yaml-cpp gives quoted scalars the tag "!", so "5" or "true" in quotes leaves here as text,
  // before the typing below can see it.
  if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return text;
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return nullptr;
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  static const std::regex integer(R"([-+]?[0-9]+)");
  static const std::regex decimal(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (std::regex_match(text, integer)) {
    // from_chars accepts a leading minus but no plus, so the plus is skipped.
    const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
    const char* end = text.data() + text.size();
    int64_t signedValue = 0;
    // Tries int64, then uint64, then double, so a whole number stays exact as long as it fits:
    // 9223372036854775808 is one too large for int64 and becomes unsigned, while
    // 18446744073709551616 fits neither and becomes a double.
    if (auto [ptr, ec] = std::from_chars(begin, end, signedValue); ec == std::errc() && ptr == end) {
      return signedValue;
    }
    uint64_t unsignedValue = 0;
    if (auto [ptr, ec] = std::from_chars(begin, end, unsignedValue); ec == std::errc() && ptr == end) {
      return unsignedValue;
    }
    return std::strtod(text.c_str(), nullptr);
  }
  // Whole numbers were handled above, so what matches here has a point or an exponent. 1e3 becomes
  // the double 1000.0, which ThingId and DataTypeOf do not take as a whole number.
  if (std::regex_match(text, decimal)) return std::strtod(text.c_str(), nullptr);
  static const std::regex infinity(R"([-+]?\.(inf|Inf|INF))");
  if (std::regex_match(text, infinity)) {
    return text[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  return text;
}

// Converts recursively. `where` grows with the depth, as in things[0].properties[1], so a bad key
// deep in the document is reported with its place.
json YamlToJson(const YAML::Node& node, const std::string& where) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar:
      return ScalarToJson(node);
    case YAML::NodeType::Sequence: {
      json out = json::array();
      size_t i = 0;
      for (const auto& item : node) {
        out.push_back(YamlToJson(item, where + "[" + std::to_string(i) + "]"));
        ++i;
      }
      return out;
    }
    case YAML::NodeType::Map: {
      json out = json::object();
      for (const auto& entry : node) {
        if (!entry.first.IsScalar()) Fail(where, "a key is not a plain text");
        const std::string key = entry.first.Scalar();
        // Keys are compared by their text, untyped, so 1 and "1" in the same map count as
        // duplicates. Without the check the later entry would silently replace the earlier one.
        if (out.contains(key)) Fail(where, "duplicate key " + Quote(key));
        out[key] = YamlToJson(entry.second, where.empty() ? key : where + "." + key);
      }
      return out;
    }
  }
  return nullptr;
}

// ---- Reading the document.

std::string At(const std::string& where, const std::string& key) { return where.empty() ? key : where + "." + key; }

std::string Index(const std::string& where, size_t i) { return where + "[" + std::to_string(i) + "]"; }

// Makes a misspelt optional key an error instead of a setting that is quietly ignored. The object
// must already be known to be a map.
void OnlyKeys(const json& object, const std::string& where, const std::set<std::string>& allowed) {
  for (const auto& [key, value] : object.items()) {
    if (!allowed.count(key)) Fail(where, "unknown key " + Quote(key));
  }
}

// Returns the same reference it was given, so the check can stand inside an expression; the result
// lives only as long as `value`.
const json& Object(const json& value, const std::string& where) {
  if (!value.is_object()) Fail(where, "must be a map of keys and values");
  return value;
}

std::string Text(const json& value, const std::string& where) {
  if (!value.is_string()) Fail(where, "must be a text");
  return value.get<std::string>();
}

uint64_t ThingId(const json& value, const std::string& where) {
  if (value.is_number_unsigned()) {
    const uint64_t id = value.get<uint64_t>();
    if (id > 0) return id;
  } else if (value.is_number_integer()) {
    const int64_t id = value.get<int64_t>();
    if (id > 0) return static_cast<uint64_t>(id);
  }
  Fail(where, "must be a whole number greater than 0");
}

agentkit::kinds::DataType DataTypeOf(const json& value, const std::string& where) {
  if (value.is_number_integer() || value.is_number_unsigned()) {
    const int64_t code = value.get<int64_t>();
    // Clamping before the narrowing cast keeps a wrong code wrong: 4294967297 cast straight to
    // int32 would wrap to 1 and pass as a real type, but clamped it is 15 and is refused.
    agentkit::kinds::DataType type(static_cast<int32_t>(std::clamp<int64_t>(code, -1, 15)));
    if (!type.IsValid()) Fail(where, "data type code must be 0 to 14, not " + std::to_string(code));
    return type;
  }
  if (value.is_string()) {
    std::string name = value.get<std::string>();
    // The cast to unsigned char in the lambda's parameter is needed because tolower is undefined
    // for negative char values.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // Searches by asking each code for its own name, so the names are not kept in a second table
    // here. The range must agree with the codes listed in the messages.
    for (int32_t code = 0; code <= 14; ++code) {
      agentkit::kinds::DataType type(code);
      if (type.String() == name) return type;
    }
    Fail(where, "unknown data type " + Quote(value.get<std::string>()) +
                    " (nil, int8, int16, int32, int64, uint8, uint16, uint32, uint64, string, boolean, float32, "
                    "float64, array, object, or a code 0 to 14)");
  }
  Fail(where, "must be a data type name or code");
}

// A pause: a number of milliseconds, or a text "<number>" followed by "ms", "s" or "m".
std::chrono::milliseconds Duration(const json& value, const std::string& where) {
  constexpr double kMaxMs = 24.0 * 3600 * 1000;
  // Stays at -1 when the value is neither a number nor a matching text, so each bad form falls
  // into the one range check below.
  double ms = -1;
  if (value.is_number()) {
    ms = value.get<double>();
  } else if (value.is_string()) {
    static const std::regex form(R"(\s*([0-9]+(\.[0-9]*)?)\s*(ms|s|m)?\s*)");
    std::smatch m;
    const std::string text = value.get<std::string>();
    if (std::regex_match(text, m, form)) {
      const double number = std::strtod(m[1].str().c_str(), nullptr);
      const std::string unit = m[3].str();
      // A text without a unit counts as milliseconds: "1.5s" gives 1500, "2m" gives 120000 and
      // "250" gives 250.
      ms = unit == "s" ? number * 1000 : unit == "m" ? number * 60000 : number;
    }
  }
  // Written as a negated comparison so that NaN, which YAML can supply as .nan, is refused too.
  // The upper limit also stops infinity before the cast to an integer.
  if (!(ms >= 0) || ms > kMaxMs) {
    Fail(where, "must be a pause of 0 to 24 hours: milliseconds as a number, or a text such as \"500ms\", \"5s\", "
                "\"1m\"");
  }
  // The cast drops fractions of a millisecond, so 0.9 becomes no pause at all.
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

gateway::ComState::ComStatus ComStatusOf(const json& value, const std::string& where) {
  std::string name = Text(value, where);
  // The generated Parse function matches enum names exactly, so upper-casing first lets "ready" be
  // read as READY. The error below quotes the spelling from the file.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  gateway::ComState::ComStatus status;
  if (!gateway::ComState::ComStatus_Parse(name, &status)) {
    Fail(where, "unknown communication state " + Quote(value.get<std::string>()) +
                    " (INITIALIZE, READY, ERROR or TERMINATED)");
  }
  return status;
}

// What later checks need to know of a thing already read: the property names defined for it.
struct KnownThing {
  std::set<std::string> properties;
};

// Appends to the Scenario as it reads and throws on the first error, so after a failure that
// Scenario is half filled and must be dropped. One Parser serves one document, since known_ is not
// reset.
class Parser {
 public:
  explicit Parser(Scenario& out) : out_(out) {}

  void Document(const json& root) {
    // An empty YAML document arrives as null and is refused here. Both sections are optional, so
    // an empty map is a valid scenario with no steps.
    Object(root, "the scenario");
    OnlyKeys(root, "", {"description", "initial-state", "things", "timeline"});
    // operator[] on a const json requires the key to exist, which is why contains comes first here
    // and in the other lookups. A null initial-state counts as left out, while null for things or
    // timeline is an error.
    if (root.contains("initial-state") && !root["initial-state"].is_null()) {
      gateway::AgentCommand command;
      command.mutable_communicationstatus()->set_status(ComStatusOf(root["initial-state"], "initial-state"));
      out_.setup.push_back(Step{std::chrono::milliseconds(0), std::move(command)});
    }
    if (root.contains("things")) {
      const json& things = root["things"];
      if (!things.is_array()) Fail("things", "must be a list");
      for (size_t i = 0; i < things.size(); ++i) Thing(things[i], Index("things", i));
    }
    if (root.contains("timeline")) {
      const json& timeline = root["timeline"];
      if (!timeline.is_array()) Fail("timeline", "must be a list");
      for (size_t i = 0; i < timeline.size(); ++i) TimelineStep(timeline[i], i);
    }
  }

 private:
  void Thing(const json& thing, const std::string& where) {
    Object(thing, where);
    OnlyKeys(thing, where, {"id", "name", "types", "attributes", "config", "properties"});
    if (!thing.contains("id")) Fail(where, "the thing has no id");
    const uint64_t id = ThingId(thing["id"], At(where, "id"));
    if (known_.count(id)) Fail(At(where, "id"), "thing " + std::to_string(id) + " is listed twice");
    // Registers the thing even if it has no properties, so the timeline can refer to it. The
    // reference stays valid while Property fills it, as std::map does not move its elements.
    KnownThing& known = known_[id];
    ThingInfo info{id, thing.contains("name") ? Text(thing["name"], At(where, "name")) : std::string()};
    out_.things.push_back(info);

    gateway::AgentCommand command;
    gateway::Thing* created = command.mutable_thing();
    created->mutable_id()->set_thingid(id);
    if (thing.contains("types")) {
      const json& types = thing["types"];
      if (!types.is_array()) Fail(At(where, "types"), "must be a list of texts");
      for (size_t i = 0; i < types.size(); ++i) created->add_type(Text(types[i], Index(At(where, "types"), i)));
    }
    if (thing.contains("attributes")) {
      *created->mutable_attributes() = ToStruct(Object(thing["attributes"], At(where, "attributes")));
    }
    // Queued before the config and the properties, so the agent is sent the thing before anything
    // that refers to its id.
    out_.setup.push_back(Step{std::chrono::milliseconds(0), std::move(command)});

    if (thing.contains("config")) {
      gateway::AgentCommand config;
      config.mutable_config()->mutable_id()->set_thingid(id);
      *config.mutable_config()->mutable_value() = ToStruct(Object(thing["config"], At(where, "config")));
      out_.setup.push_back(Step{std::chrono::milliseconds(0), std::move(config)});
    }

    if (thing.contains("properties")) {
      const json& properties = thing["properties"];
      if (!properties.is_array()) Fail(At(where, "properties"), "must be a list");
      for (size_t i = 0; i < properties.size(); ++i) {
        Property(properties[i], Index(At(where, "properties"), i), id, known);
      }
    }
  }

  // Checks one property and queues its definition. The name is recorded in `known`, which is what
  // later allows timeline steps to write or delete it.
  void Property(const json& property, const std::string& where, uint64_t thingId, KnownThing& known) {
    Object(property, where);
    OnlyKeys(property, where, {"name", "type", "path", "attributes", "value"});
    if (!property.contains("name")) Fail(where, "the property has no name");
    const std::string name = Text(property["name"], At(where, "name"));
    if (name.empty()) Fail(At(where, "name"), "must not be empty");
    // insert reports false in `second` when the name was already there, so recording and the
    // duplicate test are one step. The same name under another thing is fine, since each thing has
    // its own set.
    if (!known.properties.insert(name).second) {
      Fail(At(where, "name"), "property " + Quote(name) + " is listed twice for thing " + std::to_string(thingId));
    }
    if (!property.contains("type")) Fail(where, "the property has no type");
    const agentkit::kinds::DataType type = DataTypeOf(property["type"], At(where, "type"));

    gateway::AgentCommand command;
    gateway::Property* defined = command.mutable_property();
    defined->mutable_id()->set_thingid(thingId);
    defined->mutable_id()->set_name(name);
    defined->set_type(type.Int32());
    if (property.contains("attributes")) {
      *defined->mutable_attributes() = ToStruct(Object(property["attributes"], At(where, "attributes")));
    }
    // Comes after the attributes are assigned, because that assignment replaces the whole struct
    // and would wipe the path. A "path" inside the attributes is overwritten by this key.
    if (property.contains("path")) {
      (*defined->mutable_attributes()->mutable_fields())["path"].set_string_value(
          Text(property["path"], At(where, "path")));
    }
    // The value is converted as written and is not compared with the declared type here.
    if (property.contains("value")) *defined->mutable_value() = ToValue(property["value"]);
    out_.setup.push_back(Step{std::chrono::milliseconds(0), std::move(command)});
  }

  uint64_t KnownThingId(const json& step, const std::string& where) {
    if (!step.contains("thing")) Fail(where, "the step names no thing");
    const uint64_t id = ThingId(step["thing"], At(where, "thing"));
    if (!known_.count(id)) Fail(At(where, "thing"), "unknown thing " + std::to_string(id));
    return id;
  }

  // The thing must have passed KnownThingId first: operator[] on known_ would otherwise insert an
  // empty entry and make an unknown id look known.
  std::string KnownProperty(const json& value, const std::string& where, uint64_t thingId) {
    const std::string name = Text(value, where);
    if (!known_[thingId].properties.count(name)) {
      Fail(where, "thing " + std::to_string(thingId) + " has no property " + Quote(name));
    }
    return name;
  }

  // Turns one entry of the timeline into one Step. Steps are checked against what the things
  // section defined and do not alter it, so a write that follows a delete of the same property is
  // still accepted.
  void TimelineStep(const json& step, size_t index) {
    const std::string where = Index("timeline", index);
    Object(step, where);
    static const std::vector<std::string> kinds = {"state", "action", "write", "delete", "delete-thing", "wait"};
    std::string kind;
    // Looks at all the kinds instead of stopping at the first match, so an entry with both write
    // and delete is refused with a clear message.
    for (const auto& candidate : kinds) {
      if (!step.contains(candidate)) continue;
      if (!kind.empty()) Fail(where, "a step is one of state, action, write, delete, delete-thing or wait, not two");
      kind = candidate;
    }
    if (kind.empty()) Fail(where, "a step needs one of the keys state, action, write, delete, delete-thing or wait");

    Step out;
    if (step.contains("delay")) out.delay = Duration(step["delay"], At(where, "delay"));
    gateway::AgentCommand command;
    if (kind == "wait") {
      OnlyKeys(step, where, {"wait", "delay"});
      // Adds to the delay instead of replacing it: a delay of 1s with a wait of 5s gives a single
      // pause of 6000 ms. The step is stored without a command.
      out.delay += Duration(step["wait"], At(where, "wait"));
      out_.timeline.push_back(std::move(out));
      return;
    }
    if (kind == "state") {
      OnlyKeys(step, where, {"state", "msg", "delay"});
      gateway::ComState* state = command.mutable_communicationstatus();
      state->set_status(ComStatusOf(step["state"], At(where, "state")));
      if (step.contains("msg")) state->set_msg(Text(step["msg"], At(where, "msg")));
    } else if (kind == "action") {
      OnlyKeys(step, where, {"action", "thing", "id", "input", "delay"});
      const std::string name = Text(step["action"], At(where, "action"));
      if (name.empty()) Fail(At(where, "action"), "must not be empty");
      gateway::Action* action = command.mutable_action();
      action->mutable_id()->set_thingid(KnownThingId(step, where));
      action->mutable_id()->set_name(name);
      // The default id counts steps from 1, while places in error messages count from 0: a connect
      // action at timeline[0] gets the id connect-1. Using the position keeps default ids of
      // repeated actions apart.
      action->mutable_request()->set_action_id(step.contains("id") ? Text(step["id"], At(where, "id"))
                                                                   : name + "-" + std::to_string(index + 1));
      if (step.contains("input")) *action->mutable_request()->mutable_input() = ToValue(step["input"]);
    } else if (kind == "write") {
      OnlyKeys(step, where, {"write", "thing", "value", "delay"});
      const uint64_t id = KnownThingId(step, where);
      if (!step.contains("value")) Fail(where, "the write has no value");
      gateway::Write* write = command.mutable_write();
      write->mutable_id()->set_thingid(id);
      write->mutable_id()->set_name(KnownProperty(step["write"], At(where, "write"), id));
      *write->mutable_value() = ToValue(step["value"]);
    } else if (kind == "delete") {
      // The allowed keys depend on the kind, so a value, which a write must have, is an error on a
      // delete.
      OnlyKeys(step, where, {"delete", "thing", "delay"});
      const uint64_t id = KnownThingId(step, where);
      command.mutable_delete_()->mutable_id()->set_thingid(id);
      command.mutable_delete_()->mutable_id()->set_name(KnownProperty(step["delete"], At(where, "delete"), id));
    } else {  // delete-thing
      OnlyKeys(step, where, {"delete-thing", "delay"});
      const uint64_t id = ThingId(step["delete-thing"], At(where, "delete-thing"));
      if (!known_.count(id)) Fail(At(where, "delete-thing"), "unknown thing " + std::to_string(id));
      // Only the thing id is set. The missing property name is what sets this command apart from
      // the delete of a single property.
      command.mutable_delete_()->mutable_id()->set_thingid(id);
    }
    out.command = std::move(command);
    out_.timeline.push_back(std::move(out));
  }

  Scenario& out_;
  // Filled by Thing and Property, then consulted by the timeline checks; entries are not removed.
  std::map<uint64_t, KnownThing> known_;
};

}  // namespace

// Things without a name are included with an empty text, so a caller must be ready for an empty
// label as well as a missing id.
std::map<uint64_t, std::string> ThingNames(const Scenario& scenario) {
  std::map<uint64_t, std::string> names;
  for (const auto& thing : scenario.things) names[thing.id] = thing.name;
  return names;
}

// Errors come back as values and success as an empty Error. `*out` is assigned only at the very
// end, so after a failure it still holds what it held before.
agentkit::Error ParseScenario(const std::string& text, ScenarioFormat format, Scenario* out) {
  try {
    json root;
    if (format == ScenarioFormat::kJson) {
      try {
        root = json::parse(text);
      } catch (const json::exception& e) {
        return agentkit::Error::New(std::string("invalid JSON: ") + e.what());
      }
    } else {
      YAML::Node node;
      try {
        node = YAML::Load(text);
      } catch (const YAML::Exception& e) {
        return agentkit::Error::New(std::string("invalid YAML: ") + e.what());
      }
      // Conversion failures such as a duplicate key are thrown as ParseFailure and reach the outer
      // handler with their place intact.
      root = YamlToJson(node, "");
    }
    Scenario scenario;
    Parser(scenario).Document(root);
    *out = std::move(scenario);
    return {};
  } catch (const ParseFailure& failure) {
    return agentkit::Error::New(failure.text);
  } catch (const std::exception& e) {
    return agentkit::Error::New(std::string("invalid scenario: ") + e.what());
  }
}

// Settles the format before opening the file, so a wrong extension is reported even when the file
// does not exist.
agentkit::Error LoadScenario(const std::string& path, Scenario* out) {
  std::string extension;
  // A dot counts only when no slash follows it: "runs.d/plan" has no extension, whereas
  // "runs.d/plan.YML" gives "yml" after lower-casing.
  if (auto dot = path.rfind('.'); dot != std::string::npos && path.find('/', dot) == std::string::npos) {
    extension = path.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return std::tolower(c); });
  }
  ScenarioFormat format;
  if (extension == "json") {
    format = ScenarioFormat::kJson;
  } else if (extension == "yaml" || extension == "yml") {
    format = ScenarioFormat::kYaml;
  } else {
    return agentkit::Error::New("scenario file " + path + ": the name must end in .json, .yaml or .yml");
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) return agentkit::Error::New("scenario file " + path + ": cannot be read");
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return agentkit::Error::New("scenario file " + path + ": cannot be read");
  // An Error tests true when it holds a failure. The path is put in front of the place, as in
  // "scenario file plan.yaml: timeline[2].thing: unknown thing 7".
  if (agentkit::Error err = ParseScenario(text.str(), format, out)) {
    return agentkit::Error::Wrap("scenario file " + path + ": " + err.Text(), err);
  }
  return {};
}

}  // namespace tools::gatewaysim

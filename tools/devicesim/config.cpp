/*
 * Turns a description of simulated devices into checked Config values, from YAML or JSON text or
 * from command-line options. Every input first becomes the same JSON tree, which ReadConfig,
 * ReadDevice and ReadResource walk from the top down, so a rule added there holds for files, and
 * in ReadResource for options too. Single values pass through Text, which lets a quoted "60" and a
 * bare 60 mean the same. Failures come back as an Error that tests true when set, and outer levels
 * add the device, resource, option or file name. The caller's Config is assigned only after
 * everything has been accepted.
 */
#include "tools/devicesim/config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "device/coap/address.h"
#include "tools/devicesim/format.h"
#include "tools/devicesim/text_values.h"

namespace tools::devicesim {

using agentkit::Error;
using agentkit::kinds::DataType;
using nlohmann::json;

namespace {

// The standard CoAP port. A device without `listen` gets this plus its index, so the third device
// defaults to 5685.
constexpr uint16_t kFirstPort = 5683;
// One hour, the largest accepted delay_ms.
constexpr int64_t kMaxDelayMs = 3600000;

// ---- YAML to the JSON tree every format is read from ----

// A plain (unquoted) YAML scalar as the JSON value it stands for: null, a boolean, a number,
// or else the text.
json InferScalar(const std::string& text) {
  // The order of the tests matters: words first, then integers, then reals, with text as the last
  // resort. An integer taken as a real first would lose digits above 2^53.
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return nullptr;
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  // The sign is taken off by hand because from_chars accepts no sign for an unsigned type. Parsing
  // the bare magnitude as uint64_t covers both the full uint64 range and the most negative int64.
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // Digits that don't fit in 64 bits, such as 18446744073709551616, fail here and fall through
    // to the real number below.
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      if (!negative) return magnitude;
      // The limit is 2^63, one more than the largest int64_t, so that -9223372036854775808 stays
      // an integer. Subtracting as unsigned avoids signed overflow, and the cast then gives the
      // negative value. Anything lower becomes a real.
      if (magnitude <= uint64_t{1} << 63) return static_cast<int64_t>(0 - magnitude);
    }
  }
  if (std::optional<double> real = ParseReal(text)) return *real;
  return text;
}

// Scalars stay text (each key reads its own kind from it, so "007" stays "007" for a string),
// except inside a sequence or mapping given as a `value`, where they become JSON values.
json YamlToJson(const YAML::Node& node, bool infer) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const YAML::Node& item : node) out.push_back(YamlToJson(item, infer));
      return out;
    }
    case YAML::NodeType::Map: {
      json out = json::object();
      for (const auto& entry : node) {
        const std::string key = entry.first.Scalar();
        const YAML::Node& value = entry.second;
        // Once switched on, `infer` stays on for everything below. So `value: 007` stays the text
        // "007", while `value: [007]` becomes the JSON list [7].
        out[key] = YamlToJson(value, infer || (key == "value" && (value.IsSequence() || value.IsMap())));
      }
      return out;
    }
    case YAML::NodeType::Scalar:
      // yaml-cpp tags a quoted scalar "!" and a plain one "?".
      if (!infer) return node.Scalar();
      // Quoting keeps text as text inside a list: ["1", 1] becomes a string and a number.
      return node.Tag() == "!" ? json(node.Scalar()) : InferScalar(node.Scalar());
    default:
      // A key with nothing after it arrives here as null, which Text later reads as empty text.
      return nullptr;
  }
}

// ---- reading the JSON tree ----

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// A single value as text: strings as they are, numbers in decimal, booleans as words.
Error Text(const json& value, std::string_view key, std::string& out) {
  if (value.is_string()) {
    out = value.get<std::string>();
  } else if (value.is_number_unsigned()) {
    // Must be tested before is_number_integer, which is true for unsigned numbers as well. Read as
    // int64_t, 18446744073709551615 would come out as -1.
    out = std::to_string(value.get<uint64_t>());
  } else if (value.is_number_integer()) {
    out = std::to_string(value.get<int64_t>());
  } else if (value.is_number_float()) {
    out = FormatFloat64(value.get<double>());
  } else if (value.is_boolean()) {
    out = FormatBoolean(value.get<bool>());
  } else if (value.is_null()) {
    // Null counts as empty text and not as an error; it is up to the caller whether empty is
    // acceptable.
    out.clear();
  } else {
    return Error::Format("{} must be a single value, not a list or mapping", key);
  }
  return {};
}

// Goes through Text so that numbers and numeric strings are read alike, which the command line
// depends on since its arguments are all strings. `out` keeps its default when the value is
// refused.
Error Real(const json& value, std::string_view key, double& out) {
  std::string text;
  if (Error err = Text(value, key, text)) return err;
  const std::optional<double> parsed = ParseReal(text);
  if (!parsed) return Error::Format("{} {} is not a finite number", key, Quoted(text));
  out = *parsed;
  return {};
}

Error Flag(const json& value, std::string_view key, bool& out) {
  std::string text;
  if (Error err = Text(value, key, text)) return err;
  const std::optional<bool> parsed = ParseBool(text);
  if (!parsed) return Error::Format("{} {} is not true or false", key, Quoted(text));
  out = *parsed;
  return {};
}

// Both bounds are inclusive. from_chars stops at the first character it can't use, so the
// comparison with the end of the text is what refuses "5s" or "1.5". A leading plus sign is
// refused too.
Error Whole(const json& value, std::string_view key, int64_t min, int64_t max, int64_t& out) {
  std::string text;
  if (Error err = Text(value, key, text)) return err;
  int64_t parsed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || parsed < min || parsed > max) {
    return Error::Format("{} {} is not a whole number from {} to {}", key, Quoted(text), min, max);
  }
  out = parsed;
  return {};
}

// Keys that are accepted whatever the behaviour. The set is allocated once and deliberately not
// freed, so no destructor runs at exit.
const std::set<std::string>& CommonKeys() {
  static const auto* keys = new std::set<std::string>{"path", "type", "behaviour", "behavior", "writable",
                                                      "code", "silent", "delay_ms", "observable", "notify_every"};
  return *keys;
}

// Decides which keys a behaviour accepts; the reading itself happens in ReadResource, so a new key
// needs an entry here and a line there. at() throws for a kind without an entry, so a new
// BehaviourKind must be added to this map as well.
const std::set<std::string>& BehaviourKeys(BehaviourKind kind) {
  static const auto* keys = new std::map<BehaviourKind, std::set<std::string>>{
      {BehaviourKind::kConstant, {"value"}},
      {BehaviourKind::kDrift, {"set_point", "amplitude", "period", "decimals"}},
      {BehaviourKind::kCounter, {"start", "step", "per", "decimals"}},
      {BehaviourKind::kToggle, {"interval", "value"}},
      {BehaviourKind::kRandom, {"min", "max", "decimals", "length"}},
  };
  return keys->at(kind);
}

// Walks the same codes as DataTypeFromName, so the list in an error message matches the names that
// are accepted.
std::string TypeNames() {
  std::string names;
  for (int32_t code = 1; code <= 14; ++code) names += (code > 1 ? ", " : "") + DataType(code).String();
  return names;
}

// Also normalises: one leading slash is removed in place, so "/a/b" is stored as "a/b" and later
// comparisons see a single form. "a//b", "a/" and "//a" are refused because each leaves an empty
// segment.
Error CheckPath(std::string& path) {
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) return Error::New("path is empty");
  std::string_view rest = path;
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty()) return Error::Format("path {} has an empty segment", Quoted(path));
    // CoAP carries each path segment in its own Uri-Path option, which holds at most 255 bytes.
    if (segment.size() > 255) return Error::Format("path {} has a segment longer than 255 bytes", Quoted(path));
    // Without another slash, `segment` was the whole remainder and has just been checked, so the
    // last segment gets the same tests as the others.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (path.find_first_of("?#") != std::string::npos) {
    return Error::Format("path {} holds a query or fragment", Quoted(path));
  }
  return {};
}

// Reads the path first because every later error message carries it, then the type and the
// behaviour, since the behaviour decides which other keys are allowed. The source is built last,
// from the finished settings.
Error ReadResource(const json& node, ResourceConfig& out) {
  if (!node.is_object()) return Error::New("a resource must be a mapping with at least path and type");
  if (!node.contains("path")) return Error::New("path is missing");
  if (Error err = Text(node["path"], "path", out.path)) return err;
  if (Error err = CheckPath(out.path)) return err;

  auto wrap = [&](const Error& err) { return Error::Format("resource {}: {}", Quoted(out.path), err); };
  if (!node.contains("type")) return wrap(Error::Format("type is missing (one of {})", TypeNames()));
  std::string type_name;
  if (Error err = Text(node["type"], "type", type_name)) return wrap(err);
  const std::optional<DataType> type = DataTypeFromName(type_name);
  if (!type) return wrap(Error::Format("unknown type {} (one of {})", Quoted(type_name), TypeNames()));
  out.type = *type;

  std::string behaviour_name = "constant";
  // Both spellings are accepted. If a resource has both, "behavior" is read second and wins.
  for (const char* key : {"behaviour", "behavior"}) {
    if (!node.contains(key)) continue;
    if (Error err = Text(node[key], key, behaviour_name)) return wrap(err);
  }
  const std::optional<BehaviourKind> kind = BehaviourFromName(behaviour_name);
  if (!kind) {
    return wrap(Error::Format("unknown behaviour {} (one of constant, drift, counter, toggle, random)",
                              Quoted(behaviour_name)));
  }
  Behaviour& b = out.behaviour;
  b.kind = *kind;
  // Refuses stray keys before any setting is read. `period` on a counter is reported as not
  // applying to that behaviour, whereas a misspelt key that no behaviour has is reported as
  // unknown.
  for (const auto& [key, value] : node.items()) {
    if (CommonKeys().count(key) || BehaviourKeys(*kind).count(key)) continue;
    bool known = false;
    for (BehaviourKind other : {BehaviourKind::kConstant, BehaviourKind::kDrift, BehaviourKind::kCounter,
                                BehaviourKind::kToggle, BehaviourKind::kRandom}) {
      known = known || BehaviourKeys(other).count(key);
    }
    if (known) return wrap(Error::Format("{} does not apply to behaviour {}", key, behaviour_name));
    return wrap(Error::Format("unknown key {}", Quoted(key)));
  }

  Error err;
  // Returns false once `err` is set, so the remaining reads are skipped and the first error is the
  // one reported.
  auto has = [&](const char* key) { return !err && node.contains(key); };
  if (has("value")) {
    const json& value = node["value"];
    if (value.is_array() || value.is_object()) {
      // Behaviour holds its value as text, so a list or mapping is written back as compact JSON.
      // The replace handler substitutes invalid UTF-8, where the default would throw out of this
      // function.
      b.value = value.dump(-1, ' ', false, json::error_handler_t::replace);
    } else {
      err = Text(value, "value", b.value);
    }
  }
  if (has("set_point")) err = Real(node["set_point"], "set_point", b.set_point);
  if (has("amplitude")) err = Real(node["amplitude"], "amplitude", b.amplitude);
  if (has("period")) err = Real(node["period"], "period", b.period);
  if (has("interval")) err = Real(node["interval"], "interval", b.interval);
  // start, step, min and max stay text until the type is applied, because a double can't hold
  // every 64-bit integer: 18446744073709551615 would be rounded.
  if (has("start")) err = Text(node["start"], "start", b.start);
  if (has("step")) err = Text(node["step"], "step", b.step);
  if (has("min")) err = Text(node["min"], "min", b.min);
  if (has("max")) err = Text(node["max"], "max", b.max);
  if (has("per")) {
    std::string per;
    err = Text(node["per"], "per", per);
    // An unknown word is an error and doesn't silently fall back to counting reads.
    if (!err && per != "read" && per != "second") err = Error::Format("per {} is not read or second", Quoted(per));
    b.per_second = per == "second";
  }
  if (has("decimals")) {
    int64_t decimals = 0;
    // Both bounds are inclusive, and the range is small enough that the cast to int below can't
    // lose anything.
    err = Whole(node["decimals"], "decimals", 0, 15, decimals);
    b.decimals = static_cast<int>(decimals);
  }
  if (has("length")) {
    int64_t length = 0;
    err = Whole(node["length"], "length", 1, 1024, length);
    b.length = static_cast<size_t>(length);
  }
  if (has("writable")) err = Flag(node["writable"], "writable", out.writable);
  if (has("silent")) err = Flag(node["silent"], "silent", out.silent);
  if (has("observable") && !err) err = Flag(node["observable"], "observable", out.observable);
  if (has("notify_every") && !err) {
    int64_t every = 0;
    // In whole seconds, up to one day.
    err = Whole(node["notify_every"], "notify_every", 0, 86400, every);
    out.notifyEvery = std::chrono::seconds(every);
  }
  if (has("delay_ms")) {
    int64_t delay = 0;
    err = Whole(node["delay_ms"], "delay_ms", 0, kMaxDelayMs, delay);
    out.delay = std::chrono::milliseconds(delay);
  }
  if (has("code")) {
    std::string text;
    uint8_t code = 0;
    err = Text(node["code"], "code", text);
    // ParseCode runs only on text that was read successfully, so a list given as `code` keeps its
    // own message.
    if (!err) err = ParseCode(text, code);
    out.code = code;
  }
  // Collects the failures of all the reads above, so the resource name is added in one place.
  if (err) return wrap(err);
  // Combinations are checked after all keys are read, so their order in the file doesn't matter. A
  // delay_ms of 0 is compatible with silent, just as notify_every: 0 is accepted without
  // observable.
  if (out.silent && out.delay.count() > 0) return wrap(Error::New("silent and delay_ms exclude each other"));
  if (out.notifyEvery.count() > 0 && !out.observable) return wrap(Error::New("notify_every needs observable: true"));

  // Building the source here reports a behaviour that doesn't fit the type, or a value out of its
  // range, while the configuration is loaded and not at the first read.
  SourceResult made = NewValueSource(out.type, b);
  if (!made.ok()) return wrap(made.error());
  out.source = std::move(made).value();
  return {};
}

// Device-level checks shared by files and options: unique resource paths.
Error CheckResources(const DeviceConfig& device) {
  // CheckPath has already removed the leading slash, so "/temp" and "temp" count as the same
  // resource.
  std::set<std::string> paths;
  for (const ResourceConfig& resource : device.resources) {
    if (!paths.insert(resource.path).second) return Error::Format("resource {} is defined twice", Quoted(resource.path));
  }
  return {};
}

// `index` counts from zero and supplies the defaults: the first device is called "device1" and
// listens on the first port.
Error ReadDevice(const json& node, size_t index, DeviceConfig& out) {
  const std::string fallback = "device" + std::to_string(index + 1);
  // Starts as the positional name so that errors found before `name` is read still point to a
  // device. The lambda captures it by reference and therefore uses the real name once it is set.
  std::string label = Quoted(fallback);
  auto wrap = [&](const Error& err) { return Error::Format("device {}: {}", label, err); };
  if (!node.is_object()) return wrap(Error::New("must be a mapping with name, listen and resources"));
  out.name = fallback;
  if (node.contains("name")) {
    if (Error err = Text(node["name"], "name", out.name)) return wrap(err);
    if (out.name.empty()) return wrap(Error::New("name is empty"));
    label = Quoted(out.name);
  }
  for (const auto& [key, value] : node.items()) {
    if (key != "name" && key != "listen" && key != "resources" && key != "psk_identity" && key != "psk_key") {
      return wrap(Error::Format("unknown key {}", Quoted(key)));
    }
  }
  if (node.contains("psk_identity")) {
    if (Error err = Text(node["psk_identity"], "psk_identity", out.pskIdentity)) return wrap(err);
  }
  if (node.contains("psk_key")) {
    if (Error err = Text(node["psk_key"], "psk_key", out.pskKey)) return wrap(err);
  }
  // True when exactly one of the two is empty. Leaving both out, or giving both as empty, means no
  // key is configured.
  if (out.pskIdentity.empty() != out.pskKey.empty()) {
    return wrap(Error::New("psk_identity and psk_key go together, neither empty"));
  }
  out.host = "127.0.0.1";
  // The cap prevents wrap-around in uint16_t: index 59853 would give 65536, which becomes 0 and
  // would mean any free port.
  out.port = static_cast<uint16_t>(std::min<size_t>(kFirstPort + index, 65535));
  if (node.contains("listen")) {
    std::string listen;
    if (Error err = Text(node["listen"], "listen", listen)) return wrap(err);
    if (Error err = ParseListen(listen, out.host, out.port)) return wrap(err);
  }
  // contains() comes first because operator[] on a constant JSON object has undefined behaviour
  // for a missing key.
  if (!node.contains("resources") || !node["resources"].is_array() || node["resources"].empty()) {
    return wrap(Error::New("resources must be a non-empty list"));
  }
  for (const json& item : node["resources"]) {
    ResourceConfig resource;
    if (Error err = ReadResource(item, resource)) return wrap(err);
    out.resources.push_back(std::move(resource));
  }
  if (Error err = CheckResources(out)) return wrap(err);
  return {};
}

// Reads the whole document into a local Config and moves it out at the end, so `out` keeps its old
// content when any device is refused.
Error ReadConfig(const json& doc, Config& out) {
  if (!doc.is_object() || !doc.contains("devices")) return Error::New("the configuration has no devices list");
  for (const auto& [key, value] : doc.items()) {
    if (key != "devices") return Error::Format("unknown key {} at the top level", Quoted(key));
  }
  const json& devices = doc["devices"];
  if (!devices.is_array() || devices.empty()) return Error::New("devices must be a non-empty list");
  Config config;
  std::set<std::string> names;
  std::set<std::pair<std::string, uint16_t>> addresses;
  for (size_t i = 0; i < devices.size(); ++i) {
    DeviceConfig device;
    if (Error err = ReadDevice(devices[i], i, device)) return err;
    // Default names take part too: an unnamed second device becomes "device2" and clashes with a
    // first device that was given that name.
    if (!names.insert(device.name).second) return Error::Format("device name {} is used twice", Quoted(device.name));
    // Port 0 asks for any free port, so several devices may use it on the same host without a
    // clash.
    if (device.port != 0 && !addresses.insert({device.host, device.port}).second) {
      return Error::Format("device {}: {}:{} is already used by another device", Quoted(device.name), device.host,
                           device.port);
    }
    config.devices.push_back(std::move(device));
  }
  out = std::move(config);
  return {};
}

// Keeps empty pieces, because position carries meaning: "5,,3" gives "5", "" and "3", and a
// trailing comma gives a final empty piece. Only fully empty text gives no arguments.
std::vector<std::string> SplitArgs(std::string_view text) {
  std::vector<std::string> args;
  if (text.empty()) return args;
  while (true) {
    const size_t comma = text.find(',');
    args.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return args;
    text.remove_prefix(comma + 1);
  }
}

// PATH:TYPE[:BEHAVIOUR[:ARGS]] as the JSON tree of a resource in a file.
Error ResourceOptionToJson(std::string_view option, json& out) {
  // Splits off the text before the next colon; false when there is no colon left.
  auto take = [](std::string_view& rest, std::string& part) {
    const size_t colon = rest.find(':');
    part = std::string(rest.substr(0, colon));
    // After the last part `rest` becomes empty, so a further call would yield an empty part and
    // false.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    return colon != std::string_view::npos;
  };
  std::string_view rest = option;
  std::string path, type, behaviour;
  if (!take(rest, path)) return Error::New("expected PATH:TYPE[:BEHAVIOUR[:ARGS]]");
  out = json::object();
  out["path"] = path;
  // Tells "temp:int8" from "temp:int8:". The second form has an empty behaviour name, which
  // ReadResource refuses as unknown, while the first gets the default.
  const bool has_behaviour = take(rest, type);
  out["type"] = type;
  if (!has_behaviour) return {};
  const bool has_args = take(rest, behaviour);
  out["behaviour"] = behaviour;
  if (!has_args) return {};
  // A constant takes everything after the third colon unsplit, so commas and further colons belong
  // to the value: "name:string:constant:a,b:c" gives "a,b:c".
  if (behaviour == "constant") {
    out["value"] = std::string(rest);
    return {};
  }
  // Maps argument positions to keys. The names must also appear in BehaviourKeys for the same
  // behaviour, or ReadResource would refuse what is produced here.
  static const auto* positions = new std::map<std::string, std::vector<std::string>>{
      {"drift", {"set_point", "amplitude", "period", "decimals"}},
      {"counter", {"start", "step", "per"}},
      {"toggle", {"interval", "value"}},
      {"random", {"min", "max", "length"}},
  };
  const auto names = positions->find(behaviour);
  if (names == positions->end()) return {};  // the unknown behaviour is reported when the resource is read
  const std::vector<std::string> args = SplitArgs(rest);
  if (args.size() > names->second.size()) {
    std::string expected;
    for (const std::string& name : names->second) expected += (expected.empty() ? "" : ",") + name;
    return Error::Format("{} takes at most {} arguments ({})", behaviour, names->second.size(), expected);
  }
  for (size_t i = 0; i < args.size(); ++i) {
    // An empty argument leaves its key out, so the default applies: "t:int8:random:,5" sets max to
    // 5 and leaves min alone.
    if (!args[i].empty()) out[names->second[i]] = args[i];
  }
  return {};
}

}  // namespace

// Compares with the type's own String(), so names must match exactly, including case.
std::optional<DataType> DataTypeFromName(std::string_view name) {
  for (int32_t code = 1; code <= 14; ++code) {
    if (DataType(code).String() == name) return DataType(code);
  }
  return std::nullopt;
}

Error ParseListen(std::string_view address, std::string& host, uint16_t& port) {
  // The dialler's reading of "host:port" refuses port 0, which here means any free port.
  std::string text(address);
  bool any_port = false;
  // A trailing ":0" is swapped for ":1" just to get through the splitter: "localhost:0" is split
  // as "localhost:1" and the port is set back to 0 below. The host part is still checked in the
  // usual way.
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, ":0") == 0) {
    any_port = true;
    text.back() = '1';
  }
  device::coap::HostPort split;
  if (Error err = device::coap::SplitHostPort(text, split)) {
    return Error::Format("listen address {}: {}", Quoted(std::string(address)), err);
  }
  // An empty host means all IPv4 interfaces. Both outputs are written only after the split has
  // succeeded.
  host = split.host.empty() ? "0.0.0.0" : split.host;
  port = any_port ? 0 : split.port;
  return {};
}

// Accepts the dotted form and the plain number of the same byte. The class takes the top three
// bits and the detail the lower five, so 4.04 is 4 * 32 + 4 = 132.
Error ParseCode(std::string_view text, uint8_t& out) {
  const std::string shown = Quoted(std::string(text));
  unsigned value = 0;
  const size_t dot = text.find('.');
  if (dot != std::string_view::npos) {
    const std::string_view cls = text.substr(0, dot), detail = text.substr(dot + 1);
    unsigned c = 0, d = 0;
    // Requires exactly one class digit and two detail digits, all consumed, so "4.4" and "4.0x"
    // are refused. The detail may not exceed 31, the largest value that fits in five bits.
    const bool ok = cls.size() == 1 && detail.size() == 2 &&
                    std::from_chars(cls.data(), cls.data() + 1, c).ptr == cls.data() + 1 &&
                    std::from_chars(detail.data(), detail.data() + 2, d).ptr == detail.data() + 2 && d <= 31;
    if (!ok) return Error::Format("code {} is not a CoAP code such as 4.04", shown);
    value = c << 5 | d;
  } else {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 255) {
      return Error::Format("code {} is not a CoAP code such as 4.04 or 132", shown);
    }
  }
  // Leaves 64 to 191, that is 2.00 to 5.31. The check has to precede the cast below: "9.00" gives
  // 288, which a uint8_t would turn into 32.
  if ((value >> 5) < 2 || (value >> 5) > 5) {
    return Error::Format("code {} is not a response code (classes 2 to 5)", shown);
  }
  out = static_cast<uint8_t>(value);
  return {};
}

// Both parsers report bad input by throwing; the exceptions are caught here and turned into an
// Error, so callers deal with one kind of failure.
Error ParseConfig(std::string_view text, ConfigFormat format, Config& out) {
  json doc;
  if (format == ConfigFormat::kJson) {
    try {
      doc = json::parse(text);
    } catch (const json::exception& e) {
      std::string what = e.what();
      // "[json.exception.parse_error.101] parse error at line 2, column 3: ..." without the tag.
      if (const size_t tag = what.find("] "); what.rfind("[json.", 0) == 0 && tag != std::string::npos) {
        what.erase(0, tag + 2);
      }
      return Error::Format("invalid JSON: {}", what);
    }
  } else {
    try {
      // Conversion stays inside the try block because yaml-cpp may also throw while nodes are
      // being read. An empty document becomes null, which ReadConfig refuses for having no devices
      // list.
      doc = YamlToJson(YAML::Load(std::string(text)), false);
    } catch (const std::exception& e) {
      return Error::Format("invalid YAML: {}", e.what());
    }
  }
  return ReadConfig(doc, out);
}

Error LoadConfigFile(const std::string& path, Config& out) {
  // Takes what follows the last dot, in any letter case. A path without a dot gives an empty
  // extension and is refused as an unknown format before the file is opened.
  const size_t dot = path.rfind('.');
  std::string extension = dot == std::string::npos ? "" : path.substr(dot + 1);
  // tolower needs a value in the range of unsigned char; a negative char, as in non-ASCII names,
  // would be undefined behaviour.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  ConfigFormat format;
  if (extension == "yaml" || extension == "yml") {
    format = ConfigFormat::kYaml;
  } else if (extension == "json") {
    format = ConfigFormat::kJson;
  } else {
    return Error::Format("config file {}: unknown format (use .yaml, .yml or .json)", path);
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) return Error::Format("config file {}: cannot be read", path);
  std::ostringstream text;
  text << file.rdbuf();
  // Catches a read that failed midway. An empty file sets the fail bit of `text` and not of
  // `file`, so it goes on to the parser as empty text.
  if (file.bad()) return Error::Format("config file {}: cannot be read", path);
  if (Error err = ParseConfig(text.str(), format, out)) return Error::Format("config file {}: {}", path, err);
  return {};
}

// Builds a single device from command-line options. Each option goes through the same ReadResource
// as a file entry, so types, ranges and messages agree between the two.
Error BuildQuickConfig(std::string_view listen, const std::vector<std::string>& resources,
                       const std::vector<std::string>& writable, Config& out) {
  DeviceConfig device;
  device.name = "device";
  if (Error err = ParseListen(listen, device.host, device.port)) return err;
  if (resources.empty()) return Error::New("no resources: give at least one --resource PATH:TYPE[:BEHAVIOUR[:ARGS]]");
  for (const std::string& option : resources) {
    json node;
    ResourceConfig resource;
    Error err = ResourceOptionToJson(option, node);
    // Runs only if the option could be split, so a malformed option keeps its own message.
    if (!err) err = ReadResource(node, resource);
    if (err) return Error::Format("--resource {}: {}", Quoted(option), err);
    device.resources.push_back(std::move(resource));
  }
  if (Error err = CheckResources(device)) return err;
  // Applied after all resources are read, so a path may be marked writable whatever the order of
  // the options. The loop works on a copy, from which it strips the leading slash to match the
  // stored form.
  for (std::string path : writable) {
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    auto it = std::find_if(device.resources.begin(), device.resources.end(),
                           [&](const ResourceConfig& r) { return r.path == path; });
    if (it == device.resources.end()) return Error::Format("--writable {}: no such resource", Quoted(path));
    it->writable = true;
  }
  // Replaces whatever devices `out` held, and only once every option has been accepted.
  out.devices = {std::move(device)};
  return {};
}

}  // namespace tools::devicesim

// Scenario files of the gateway simulator: YAML and JSON give the same commands, errors name
// the place at fault, and the bundled example matches the device simulator's example devices.
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tools/devicesim/config.h"
#include "tools/gatewaysim/scenario.h"

namespace {

using tools::gatewaysim::LoadScenario;
using tools::gatewaysim::ParseScenario;
using tools::gatewaysim::Scenario;
using tools::gatewaysim::ScenarioFormat;
using tools::gatewaysim::Step;

// The scenario that the parse and load tests share. It mixes spellings the parser must accept: a
// lower-case state, an upper-case type, a type given by number, and delays with and without a
// unit. Thing 8 has nothing but an id. A change here has to be made in kJson and in the expected
// command texts too.
const char* const kYaml = R"(
description: two things
initial-state: initialize
things:
  - id: 7
    name: boiler
    types: [heater]
    attributes: {room: cellar}
    config:
      address: {ip: 127.0.0.1, port: 5683}
      multicast: {ip: 224.0.1.187, port: 5683}
      service-discovery: false
      rate: 250
    properties:
      - {name: temp, type: float64, path: /sensors/temp}
      - {name: label, type: 9, path: label, value: "007"}
      - name: count
        type: UINT32
        path: count
        attributes: {unit: pieces}
  - id: 8
timeline:
  - state: READY
    msg: up
  - action: connect
    thing: 7
  - wait: 1.5s
  - write: label
    thing: 7
    value: '42'
    delay: 250ms
  - write: temp
    thing: 7
    value: 21.5
  - action: ping
    thing: 7
    id: my-ping
    input: {times: 2}
  - delete: count
    thing: 7
    delay: 1m
  - delete-thing: 8
    delay: 30
)";

// Must stay equal in meaning to kYaml. The state and the type of count differ only in letter case,
// so comparing the two also shows that case does not matter for these names. The quotes around
// "42" match the quoted YAML scalar, while 21.5 is a number in both.
const char* const kJson = R"({
  "description": "two things",
  "initial-state": "INITIALIZE",
  "things": [
    {"id": 7, "name": "boiler", "types": ["heater"], "attributes": {"room": "cellar"},
     "config": {"address": {"ip": "127.0.0.1", "port": 5683}, "multicast": {"ip": "224.0.1.187", "port": 5683},
                "service-discovery": false, "rate": 250},
     "properties": [
       {"name": "temp", "type": "float64", "path": "/sensors/temp"},
       {"name": "label", "type": 9, "path": "label", "value": "007"},
       {"name": "count", "type": "uint32", "path": "count", "attributes": {"unit": "pieces"}}]},
    {"id": 8}],
  "timeline": [
    {"state": "READY", "msg": "up"},
    {"action": "connect", "thing": 7},
    {"wait": "1.5s"},
    {"write": "label", "thing": 7, "value": "42", "delay": "250ms"},
    {"write": "temp", "thing": 7, "value": 21.5},
    {"action": "ping", "thing": 7, "id": "my-ping", "input": {"times": 2}},
    {"delete": "count", "thing": 7, "delay": "1m"},
    {"delete-thing": 8, "delay": 30}]
})";

// Turns steps into strings that EXPECT_EQ can compare and print: the delay in milliseconds, then
// the command in protobuf's one-line text form. A step without a command is a wait, so {wait:
// 1.5s} becomes "1500ms pause".
std::vector<std::string> Texts(const std::vector<Step>& steps) {
  std::vector<std::string> out;
  for (const auto& step : steps) {
    std::string text = std::to_string(step.delay.count()) + "ms ";
    text += step.command ? step.command->ShortDebugString() : "pause";
    out.push_back(text);
  }
  return out;
}

// Compares with fixed texts, which also pins down the order of the setup: the initial state first,
// then for each thing its thing command, its config and its properties as listed.
TEST(GatewaySimScenario, YamlGivesTheCommandsInFileOrder) {
  Scenario scenario;
  ASSERT_FALSE(ParseScenario(kYaml, ScenarioFormat::kYaml, &scenario)) << "valid";
  ASSERT_EQ(scenario.things.size(), 2u);
  EXPECT_EQ(scenario.things[0].id, 7u);
  EXPECT_EQ(scenario.things[0].name, "boiler");
  EXPECT_EQ(scenario.things[1].id, 8u);
  // A missing name stays empty; it is not filled in from the id.
  EXPECT_EQ(scenario.things[1].name, "");

  // Seven texts: the state, five for thing 7, and only the thing command for thing 8, which has no
  // config or properties. Struct keys appear sorted, so rate comes before service-discovery
  // although kYaml has them the other way round. A property's path joins its attributes. float64
  // becomes type 12 and UINT32 type 7, while the given number 9 is kept.
  const std::vector<std::string> setup = {
      "0ms communicationStatus { status: INITIALIZE }",
      "0ms thing { id { thingId: 7 } type: \"heater\" attributes { fields { key: \"room\" value { string_value: "
      "\"cellar\" } } } }",
      "0ms config { id { thingId: 7 } value { fields { key: \"address\" value { struct_value { fields { key: \"ip\" "
      "value { string_value: \"127.0.0.1\" } } fields { key: \"port\" value { number_value: 5683 } } } } } fields { "
      "key: \"multicast\" value { struct_value { fields { key: \"ip\" value { string_value: \"224.0.1.187\" } } "
      "fields { key: \"port\" value { number_value: 5683 } } } } } fields { key: \"rate\" value { number_value: 250 "
      "} } fields { key: \"service-discovery\" value { bool_value: false } } } }",
      "0ms property { id { thingId: 7 name: \"temp\" } type: 12 attributes { fields { key: \"path\" value { "
      "string_value: \"/sensors/temp\" } } } }",
      "0ms property { id { thingId: 7 name: \"label\" } type: 9 value { string_value: \"007\" } attributes { fields "
      "{ key: \"path\" value { string_value: \"label\" } } } }",
      "0ms property { id { thingId: 7 name: \"count\" } type: 7 attributes { fields { key: \"path\" value { "
      "string_value: \"count\" } } fields { key: \"unit\" value { string_value: \"pieces\" } } } }",
      "0ms thing { id { thingId: 8 } }",
  };
  EXPECT_EQ(Texts(scenario.setup), setup);

  // Delays end up in milliseconds: 1.5s is 1500, 1m is 60000 and the bare 30 is 30. The connect
  // step gives no id and gets "connect-2"; it is the second step of the timeline. Deleting a
  // property and deleting a thing yield the same kind of command, and the one for a thing has no
  // name in its id.
  const std::vector<std::string> timeline = {
      "0ms communicationStatus { status: READY msg: \"up\" }",
      "0ms action { id { thingId: 7 name: \"connect\" } request { action_id: \"connect-2\" } }",
      "1500ms pause",
      // Quoted in YAML: the text "42", not the number.
      "250ms write { id { thingId: 7 name: \"label\" } value { string_value: \"42\" } }",
      "0ms write { id { thingId: 7 name: \"temp\" } value { number_value: 21.5 } }",
      "0ms action { id { thingId: 7 name: \"ping\" } request { action_id: \"my-ping\" input { struct_value { "
      "fields { key: \"times\" value { number_value: 2 } } } } } }",
      "60000ms delete { id { thingId: 7 name: \"count\" } }",
      "30ms delete { id { thingId: 8 } }",
  };
  EXPECT_EQ(Texts(scenario.timeline), timeline);
}

// Compares the two parses with each other, not with fixed texts, so it relies on the test above
// for the content itself. Only delays and commands are compared.
TEST(GatewaySimScenario, JsonAndYamlGiveTheSameScenario) {
  Scenario yaml, json;
  ASSERT_FALSE(ParseScenario(kYaml, ScenarioFormat::kYaml, &yaml));
  agentkit::Error err = ParseScenario(kJson, ScenarioFormat::kJson, &json);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Texts(json.setup), Texts(yaml.setup));
  EXPECT_EQ(Texts(json.timeline), Texts(yaml.timeline));
}

// Plain scalars take the type their spelling implies, while quotes or a !!str tag force text. A
// config is used because its Struct fields keep numbers, bools, nulls and strings apart.
TEST(GatewaySimScenario, YamlScalarsAreTypedLikeYaml) {
  Scenario scenario;
  const char* text = R"(
things:
  - id: 1
    config: {a: 12, b: -3.5e2, c: true, d: ~, e: "true", f: 0.5.1, g: .inf, h: 18446744073709551615, i: !!str 12}
)";
  agentkit::Error err = ParseScenario(text, ScenarioFormat::kYaml, &scenario);
  ASSERT_FALSE(err) << err.Text();
  // Without an initial-state there is no status command, so the thing command is at index 0 and
  // the config at index 1.
  ASSERT_EQ(scenario.setup.size(), 2u);
  const auto& fields = scenario.setup[1].command->config().value().fields();
  EXPECT_EQ(fields.at("a").number_value(), 12);
  EXPECT_EQ(fields.at("b").number_value(), -350);
  EXPECT_TRUE(fields.at("c").bool_value());
  EXPECT_TRUE(fields.at("d").has_null_value());
  EXPECT_EQ(fields.at("e").string_value(), "true");
  // Two dots make this no number, so it stays text instead of being cut to 0.5.
  EXPECT_EQ(fields.at("f").string_value(), "0.5.1");
  EXPECT_TRUE(std::isinf(fields.at("g").number_value()));
  // A Struct number is a double, which cannot hold 2^64 - 1. Both sides round to 2^64, so they
  // compare equal, and the largest unsigned 64-bit value is still read as a number.
  EXPECT_EQ(fields.at("h").number_value(), 18446744073709551615.0);
  EXPECT_EQ(fields.at("i").string_value(), "12");
}

// Checks how each message begins. Places are written as a path with indexes from 0, so the second
// of two things is things[1].
TEST(GatewaySimScenario, ErrorsNameThePlaceAtFault) {
  struct Case {
    ScenarioFormat format;
    std::string text;
    std::string error;
  };
  // A parse reports one error, so a text must get past the earlier checks to reach the one it is
  // about. That is why several timeline cases declare thing 3 first: without it they would end at
  // "unknown thing 3". {thing: 1} shows the order of checks: it is refused for the missing step
  // key, not for the undeclared thing. 5h lies within 24 hours but is refused, so h is not a unit
  // that wait takes.
  const std::vector<Case> cases = {
      {ScenarioFormat::kJson, "{\"things\": [", "invalid JSON: "},
      {ScenarioFormat::kYaml, "things: [1, 2", "invalid YAML: "},
      {ScenarioFormat::kYaml, "- 1", "the scenario: must be a map of keys and values"},
      {ScenarioFormat::kYaml, "thing: []", "unknown key \"thing\""},
      {ScenarioFormat::kYaml, "things: {id: 1}", "things: must be a list"},
      {ScenarioFormat::kYaml, "things: [{name: x}]", "things[0]: the thing has no id"},
      {ScenarioFormat::kYaml, "things: [{id: 0}]", "things[0].id: must be a whole number greater than 0"},
      {ScenarioFormat::kYaml, "things: [{id: 1.5}]", "things[0].id: must be a whole number greater than 0"},
      {ScenarioFormat::kYaml, "things: [{id: 1}, {id: 1}]", "things[1].id: thing 1 is listed twice"},
      {ScenarioFormat::kYaml, "things: [{id: 1, config: 5}]", "things[0].config: must be a map of keys and values"},
      {ScenarioFormat::kYaml, "things: [{id: 1, properties: [{type: int8}]}]",
       "things[0].properties[0]: the property has no name"},
      {ScenarioFormat::kYaml, "things: [{id: 1, properties: [{name: a}]}]",
       "things[0].properties[0]: the property has no type"},
      {ScenarioFormat::kYaml, "things: [{id: 1, properties: [{name: a, type: flot}]}]",
       "things[0].properties[0].type: unknown data type \"flot\""},
      {ScenarioFormat::kYaml, "things: [{id: 1, properties: [{name: a, type: 15}]}]",
       "things[0].properties[0].type: data type code must be 0 to 14, not 15"},
      {ScenarioFormat::kYaml, "things: [{id: 1, properties: [{name: a, type: int8}, {name: a, type: int8}]}]",
       "things[0].properties[1].name: property \"a\" is listed twice for thing 1"},
      {ScenarioFormat::kYaml, "things: [{id: 1, properties: [{name: a, type: int8, pth: x}]}]",
       "things[0].properties[0]: unknown key \"pth\""},
      {ScenarioFormat::kYaml, "initial-state: STARTING", "initial-state: unknown communication state \"STARTING\""},
      {ScenarioFormat::kYaml, "timeline: [{thing: 1}]", "timeline[0]: a step needs one of the keys"},
      {ScenarioFormat::kYaml, "timeline: [{state: READY, wait: 5}]", "timeline[0]: a step is one of"},
      {ScenarioFormat::kYaml, "timeline: [{action: connect}]", "timeline[0]: the step names no thing"},
      {ScenarioFormat::kYaml, "timeline: [{action: connect, thing: 3}]", "timeline[0].thing: unknown thing 3"},
      {ScenarioFormat::kYaml, "things: [{id: 3}]\ntimeline: [{action: connect, thing: 3, value: 1}]",
       "timeline[0]: unknown key \"value\""},
      {ScenarioFormat::kYaml, "things: [{id: 3}]\ntimeline: [{write: x, thing: 3, value: 1}]",
       "timeline[0].write: thing 3 has no property \"x\""},
      {ScenarioFormat::kYaml, "things: [{id: 3, properties: [{name: x, type: int8}]}]\ntimeline: [{write: x, thing: 3}]",
       "timeline[0]: the write has no value"},
      {ScenarioFormat::kYaml, "things: [{id: 3}]\ntimeline: [{delete: y, thing: 3}]",
       "timeline[0].delete: thing 3 has no property \"y\""},
      {ScenarioFormat::kYaml, "timeline: [{delete-thing: 4}]", "timeline[0].delete-thing: unknown thing 4"},
      {ScenarioFormat::kYaml, "timeline: [{wait: 5h}]", "timeline[0].wait: must be a pause of 0 to 24 hours"},
      {ScenarioFormat::kYaml, "timeline: [{wait: -1}]", "timeline[0].wait: must be a pause of 0 to 24 hours"},
      {ScenarioFormat::kYaml, "timeline: [{state: READY, delay: soon}]", "timeline[0].delay: must be a pause"},
      {ScenarioFormat::kYaml, "timeline: [{state: READY, msg: [1]}]", "timeline[0].msg: must be a text"},
  };
  for (const auto& c : cases) {
    Scenario scenario;
    agentkit::Error err = ParseScenario(c.text, c.format, &scenario);
    ASSERT_TRUE(err) << c.text;
    // With position 0, rfind tries a match only at the very start, so this is a prefix test and
    // the rest of the message is left open.
    EXPECT_EQ(err.Text().rfind(c.error, 0), 0u) << c.text << "\n  gave: " << err.Text();
  }
}

TEST(GatewaySimScenario, FilesAreReadByExtension) {
  tests::support::TempDir dir;
  Scenario scenario;
  EXPECT_FALSE(LoadScenario(dir.Write("a.json", kJson), &scenario));
  EXPECT_EQ(scenario.timeline.size(), 8u);
  // The extension is matched without regard to case. The same object is loaded again, and 8 steps
  // instead of 16 show that loading replaces the old content.
  EXPECT_FALSE(LoadScenario(dir.Write("a.YML", kYaml), &scenario));
  EXPECT_EQ(scenario.timeline.size(), 8u);

  // The content is valid YAML, so the refusal can only come from the name.
  agentkit::Error err = LoadScenario(dir.Write("a.txt", kYaml), &scenario);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "scenario file " + dir.Path() + "/a.txt: the name must end in .json, .yaml or .yml");
  err = LoadScenario(dir.Path() + "/missing.yaml", &scenario);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "scenario file " + dir.Path() + "/missing.yaml: cannot be read");
  err = LoadScenario(dir.Write("b.yaml", "timeline: [{wait: x}]"), &scenario);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("scenario file " + dir.Path() + "/b.yaml: timeline[0].wait: must be a pause", 0), 0u)
      << err.Text();
}

// The bundled example scenario is made for the bundled example devices: every thing points
// at one of the devices, every property path is a resource of that device with the same data
// type, and every write goes to a writable resource.
TEST(GatewaySimScenario, ExampleScenarioMatchesTheExampleDevices) {
  // Works in two passes: the setup ties each thing to a device and checks its properties, then the
  // timeline's writes are checked against those devices.
  Scenario scenario;
  agentkit::Error err = LoadScenario(EXAMPLE_SCENARIO_FILE, &scenario);
  ASSERT_FALSE(err) << err.Text();
  tools::devicesim::Config devices;
  err = tools::devicesim::LoadConfigFile(EXAMPLE_DEVICES_FILE, devices);
  ASSERT_FALSE(err) << err.Text();

  // Maps a thing id to its device. The pointers lead into devices.devices, so that vector must
  // stay unchanged while the map is in use.
  std::map<uint64_t, const tools::devicesim::DeviceConfig*> deviceOf;
  std::set<std::string> typesSeen;
  for (const auto& step : scenario.setup) {
    // One loop is enough because the setup lists a thing's config ahead of its properties, so
    // deviceOf is filled before it is needed.
    if (step.command->has_config()) {
      const auto& fields = step.command->config().value().fields();
      ASSERT_TRUE(fields.contains("address"));
      const auto& address = fields.at("address").struct_value().fields();
      const std::string ip = address.at("ip").string_value();
      const int port = static_cast<int>(address.at("port").number_value());
      for (const auto& device : devices.devices) {
        if (device.host == ip && device.port == port) deviceOf[step.command->config().id().thingid()] = &device;
      }
      // A thing without a device is reported here with its address; the ASSERT for its first
      // property then ends the test before a null pointer is used.
      EXPECT_TRUE(deviceOf.contains(step.command->config().id().thingid())) << ip << ":" << port;
      EXPECT_TRUE(fields.contains("multicast") && fields.contains("service-discovery") && fields.contains("rate"));
    }
    if (step.command->has_property()) {
      const auto& property = step.command->property();
      ASSERT_TRUE(deviceOf.contains(property.id().thingid()));
      const std::string path = property.attributes().fields().at("path").string_value();
      bool found = false;
      for (const auto& resource : deviceOf[property.id().thingid()]->resources) {
        if (resource.path != path) continue;
        found = true;
        EXPECT_EQ(resource.type.Int32(), property.type()) << path;
        EXPECT_FALSE(resource.code.has_value()) << path << " is a fault";
      }
      EXPECT_TRUE(found) << path;
      typesSeen.insert(std::to_string(property.type()));
    }
  }
  EXPECT_GE(typesSeen.size(), 5u);
  // Counted so that the loop cannot pass by having found no write at all.
  size_t writes = 0;
  for (const auto& step : scenario.timeline) {
    if (!step.command || !step.command->has_write()) continue;
    ++writes;
    const auto& id = step.command->write().id();
    for (const auto& stepDefining : scenario.setup) {
      // A write only names its property; the path that leads to the resource is in the property
      // command from the setup.
      if (!stepDefining.command->has_property() || stepDefining.command->property().id().name() != id.name()) continue;
      const std::string path = stepDefining.command->property().attributes().fields().at("path").string_value();
      // operator[] would add a null pointer for an unknown thing. That does not happen here: the
      // parser refuses a write to a property its thing does not have, and the first loop has
      // asserted a device for the thing of each property.
      for (const auto& resource : deviceOf[id.thingid()]->resources) {
        if (resource.path == path) {
          EXPECT_TRUE(resource.writable) << path;
        }
      }
    }
  }
  EXPECT_GE(writes, 1u);
}

}  // namespace

// Simulator configuration: YAML and JSON files, command-line resources, and their errors.
#include "tools/devicesim/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/tools/decode.h"

namespace tools::devicesim {
namespace {

using agentkit::Error;
using tests::tools::Decode;

// One line per resource with everything the simulator uses, and the value at t = 15 s
// (random values vary: only their type is shown).
std::vector<std::string> Summary(const Config& config) {
  // The lines follow the order of the devices and of their resources, and the optional parts of a
  // line come in a fixed order, so tests can compare the whole vector at once.
  std::vector<std::string> lines;
  for (const DeviceConfig& d : config.devices) {
    for (const ResourceConfig& r : d.resources) {
      std::string line = d.name + "@" + d.host + ":" + std::to_string(d.port) + " " + r.path + " " +
                         r.type.String() + " " + std::string(BehaviourName(r.behaviour.kind));
      if (r.writable) line += " writable";
      // Shown as the byte on the wire: 4.04 becomes code=132, since 4 * 32 + 4 = 132. Without a
      // configured code the line says nothing about it.
      if (r.code) line += " code=" + std::to_string(*r.code);
      if (r.silent) line += " silent";
      if (r.delay.count()) line += " delay=" + std::to_string(r.delay.count());
      if (r.observable) line += " observable";
      if (r.notifyEvery.count()) line += " every=" + std::to_string(r.notifyEvery.count());
      // Sampling can change the source: a counter that steps per read moves on with each call. One
      // sample is taken per resource here, so a test that samples afterwards gets the second
      // value.
      if (r.behaviour.kind != BehaviourKind::kRandom) line += " -> " + r.source->Sample(15);
      lines.push_back(line);
    }
  }
  return lines;
}

// The returned Error is true as a condition when parsing failed, so tests of good input use
// ASSERT_FALSE and tests of bad input ASSERT_TRUE.
Error ParseYaml(const std::string& text, Config& out) { return ParseConfig(text, ConfigFormat::kYaml, out); }

TEST(ConfigTest, TheBundledExampleDescribesAThermostatAndAMeter) {
  Config config;
  // The second call, after <<, runs only when the assertion fails, to fetch the text for the
  // message.
  ASSERT_FALSE(LoadConfigFile(EXAMPLE_DEVICES_FILE, config)) << LoadConfigFile(EXAMPLE_DEVICES_FILE, config).Text();
  // The two adjacent literals of the status line join into one string, so eight resources are
  // expected. The samples line ends after its behaviour because random values are not shown; the
  // loop below covers them.
  EXPECT_EQ(Summary(config), (std::vector<std::string>{
                                 "thermostat@127.0.0.1:5683 temperature float64 drift -> 22.3",
                                 "thermostat@127.0.0.1:5683 setpoint int32 constant writable -> 21",
                                 "thermostat@127.0.0.1:5683 heating boolean toggle observable every=60 -> true",
                                 "thermostat@127.0.0.1:5683 mode string constant writable -> auto",
                                 "meter@127.0.0.1:5684 energy uint64 counter -> 1075",
                                 "meter@127.0.0.1:5684 status object constant -> "
                                 "{\"firmware\":\"1.4.2\",\"phases\":3,\"state\":\"ok\"}",
                                 "meter@127.0.0.1:5684 samples array random",
                                 "meter@127.0.0.1:5684 relay boolean constant code=132 -> false",
                             }));
  for (const DeviceConfig& d : config.devices) {
    for (const ResourceConfig& r : d.resources) {
      SCOPED_TRACE(r.path);
      // Samples every resource at three times, the random one included, so that changing values
      // are decoded against their type in more than one state.
      for (double t : {0.0, 7.5, 31.0}) Decode(r.type, r.source->Sample(t));
    }
  }
}

TEST(ConfigTest, JsonFilesHaveTheSameStructureAsYaml) {
  // Uses the forms YAML allows: the spelling "behavior", an unquoted 007 that must stay text for a
  // string resource, "yes" for true, and 2.03 as a plain scalar. The path /t has a leading slash
  // that the result drops.
  const std::string yaml = R"(
devices:
  - name: lab
    listen: "[::1]:6000"
    resources:
      - {path: /t, type: float32, behavior: drift, set_point: -3, amplitude: 2, period: 60, decimals: 1}
      - {path: n, type: int64, behaviour: counter, start: -5, step: 2, per: second}
      - {path: s, type: string, value: 007, writable: yes}
      - {path: l, type: array, value: [1, "two", {b: false, a: null}], code: 2.03}
      - {path: slow, type: uint16, value: 9, delay_ms: 250}
      - {path: mute, type: boolean, silent: true}
)";
  // The same devices with other JSON types where the parser is lenient: the code and the uint16
  // value are strings, and silent is the number 1. The 007 must be quoted, since JSON numbers
  // cannot start with a zero.
  const std::string json = R"({"devices": [{"name": "lab", "listen": "[::1]:6000", "resources": [
      {"path": "/t", "type": "float32", "behaviour": "drift", "set_point": -3, "amplitude": 2, "period": 60, "decimals": 1},
      {"path": "n", "type": "int64", "behaviour": "counter", "start": -5, "step": 2, "per": "second"},
      {"path": "s", "type": "string", "value": "007", "writable": true},
      {"path": "l", "type": "array", "value": [1, "two", {"b": false, "a": null}], "code": "2.03"},
      {"path": "slow", "type": "uint16", "value": "9", "delay_ms": 250},
      {"path": "mute", "type": "boolean", "silent": 1}]}]})";
  // At t = 15 the drift is a quarter through its period of 60 and so at its peak, -3 + 2 = -1, and
  // the counter has made 15 steps, -5 + 15 * 2 = 25. Code 2.03 is 2 * 32 + 3 = 67. The keys of the
  // nested object come out sorted, a before b.
  const std::vector<std::string> expected = {
      "lab@::1:6000 t float32 drift -> -1",
      "lab@::1:6000 n int64 counter -> 25",
      "lab@::1:6000 s string constant writable -> 007",
      "lab@::1:6000 l array constant code=67 -> [1,\"two\",{\"a\":null,\"b\":false}]",
      "lab@::1:6000 slow uint16 constant delay=250 -> 9",
      "lab@::1:6000 mute boolean constant silent -> false",
  };
  Config from_yaml, from_json;
  ASSERT_FALSE(ParseYaml(yaml, from_yaml)) << ParseYaml(yaml, from_yaml).Text();
  ASSERT_FALSE(ParseConfig(json, ConfigFormat::kJson, from_json)) << ParseConfig(json, ConfigFormat::kJson, from_json).Text();
  EXPECT_EQ(Summary(from_yaml), expected);
  EXPECT_EQ(Summary(from_json), expected);
}

// Neither device has a name or a listen address: names count from 1 and ports from 5683. A
// resource without a behaviour is constant, and without a value it gets the empty one of its type,
// 0 or {}.
TEST(ConfigTest, DevicesGetNamesAndPortsInOrderByDefault) {
  Config config;
  ASSERT_FALSE(ParseYaml("devices:\n  - resources: [{path: a, type: uint8}]\n  - resources: [{path: b, type: object}]\n",
                         config));
  EXPECT_EQ(Summary(config), (std::vector<std::string>{"device1@127.0.0.1:5683 a uint8 constant -> 0",
                                                       "device2@127.0.0.1:5684 b object constant -> {}"}));
}

TEST(ConfigTest, InvalidConfigurationsNameWhatIsWrong) {
  // Ends inside the resources list, so a case only appends items, indented by six spaces to belong
  // to that list. A case that adds a second device goes back to two spaces.
  const std::string device = "devices:\n  - name: a\n    resources:\n";
  // Each message is a part of the error's text, so a case can leave out the device or resource
  // prefix it does not test. Neighbouring cases separate similar errors: code 4.4 has the wrong
  // form, while 1.01 has the right form but is no response class.
  const struct {
    std::string yaml;
    std::string message;
  } cases[] = {
      {"", "the configuration has no devices list"},
      {"devices: []", "devices must be a non-empty list"},
      {"devices: [{resources: [{path: a, type: int8}]}]\nextra: 1", "unknown key \"extra\" at the top level"},
      {"devices: [{name: a}]", "device \"a\": resources must be a non-empty list"},
      {"devices: [{name: a, port: 1, resources: [{path: a, type: int8}]}]", "device \"a\": unknown key \"port\""},
      {"devices: [{name: a, listen: localhost, resources: [{path: a, type: int8}]}]", "device \"a\": listen address \"localhost\""},
      {"devices: [{resources: [{type: int8}]}]", "device \"device1\": path is missing"},
      {device + "      - {path: t}", "device \"a\": resource \"t\": type is missing (one of int8, int16"},
      {device + "      - {path: t, type: float}", "resource \"t\": unknown type \"float\" (one of int8,"},
      {device + "      - {path: t, type: nil}", "unknown type \"nil\""},
      {device + "      - {path: t, type: int8, behaviour: wander}", "unknown behaviour \"wander\""},
      {device + "      - {path: t, type: int8, behaviour: counter, amplitude: 1}", "amplitude does not apply to behaviour counter"},
      {device + "      - {path: t, type: int8, value: 1}\n      - {path: u, type: int8, valeu: 1}", "resource \"u\": unknown key \"valeu\""},
      {device + "      - {path: t, type: int32, behaviour: toggle}", "behaviour toggle does not apply to type int32"},
      {device + "      - {path: t, type: int8, value: 300}", "resource \"t\": value 300 is out of range for int8"},
      {device + "      - {path: t, type: int8, code: 4.4}", "code \"4.4\" is not a CoAP code such as 4.04"},
      {device + "      - {path: t, type: int8, code: 1.01}", "code \"1.01\" is not a response code"},
      {device + "      - {path: t, type: int8, silent: true, delay_ms: 10}", "silent and delay_ms exclude each other"},
      {device + "      - {path: t, type: int8, delay_ms: -5}", "delay_ms \"-5\" is not a whole number from 0 to 3600000"},
      {device + "      - {path: t, type: int8, writable: perhaps}", "writable \"perhaps\" is not true or false"},
      {device + "      - {path: t, type: int8, notify_every: 5}", "notify_every needs observable: true"},
      {device + "      - {path: t, type: int8, per: read}", "per does not apply to behaviour constant"},
      {device + "      - {path: t, type: int8, behaviour: counter, per: minute}", "per \"minute\" is not read or second"},
      {device + "      - {path: t, type: int8, behaviour: drift, period: [1]}", "period must be a single value"},
      {device + "      - {path: t, type: int8}\n      - {path: /t, type: int16}", "resource \"t\" is defined twice"},
      {device + "      - {path: a//b, type: int8}", "path \"a//b\" has an empty segment"},
      {device + "      - {path: /, type: int8}", "path is empty"},
      {device + "      - {path: t, type: int8}\n  - {name: a, listen: 127.0.0.1:6000, resources: [{path: t, type: int8}]}",
       "device name \"a\" is used twice"},
      {"devices:\n  - {listen: 127.0.0.1:6000, resources: [{path: t, type: int8}]}\n"
       "  - {listen: 127.0.0.1:6000, resources: [{path: t, type: int8}]}",
       "device \"device2\": 127.0.0.1:6000 is already used by another device"},
      {"devices: [", "invalid YAML: yaml-cpp: error at line 1"},
  };
  for (const auto& c : cases) {
    Config config;
    const Error err = ParseYaml(c.yaml, config);
    ASSERT_TRUE(err) << c.yaml;
    EXPECT_NE(err.Text().find(c.message), std::string::npos) << err.Text();
    // Matters most for cases whose first resource or device is valid and whose second is not: what
    // was already read must not reach the caller's config.
    EXPECT_TRUE(config.devices.empty()) << "nothing is kept from an invalid configuration";
  }
}

TEST(ConfigTest, InvalidJsonGivesItsPosition) {
  Config config;
  // The second line is two spaces, a brace in column 3 and the stray bracket in column 4, where a
  // key or a closing brace had to come.
  const Error err = ParseConfig("{\"devices\": [\n  {]", ConfigFormat::kJson, config);
  ASSERT_TRUE(err);
  // rfind with position 0 can match only at the start, so this checks that the text begins with
  // the message, while what the parser adds after it stays free.
  EXPECT_EQ(err.Text().rfind("invalid JSON: parse error at line 2, column 4", 0), 0u) << err.Text();
}

TEST(ConfigTest, FilesAreReadByExtension) {
  tests::support::TempDir dir;
  const std::string yaml = "devices: [{resources: [{path: x, type: boolean, value: true}]}]\n";
  const std::string json = R"({"devices": [{"resources": [{"path": "x", "type": "boolean", "value": true}]}]})";
  // The upper-case .YML shows that the extension is compared without regard to case. Copying each
  // literal into a std::string makes the == below compare characters and not pointers.
  for (const std::string name : {"a.yaml", "b.YML", "c.json"}) {
    Config config;
    const std::string path = dir.Write(name, name == "c.json" ? json : yaml);
    ASSERT_FALSE(LoadConfigFile(path, config)) << LoadConfigFile(path, config).Text();
    ASSERT_EQ(config.devices.size(), 1u);
    EXPECT_EQ(config.devices[0].resources[0].source->Sample(0), "true");
  }
  Config config;
  // The content is valid YAML, so only the extension can be the reason for the refusal.
  EXPECT_NE(LoadConfigFile(dir.Write("d.toml", yaml), config).Text().find("unknown format (use .yaml, .yml or .json)"),
            std::string::npos);
  EXPECT_NE(LoadConfigFile(dir.Path() + "/missing.yaml", config).Text().find("missing.yaml: cannot be read"),
            std::string::npos);
  // YAML text under a .json name must fail as JSON: the extension alone decides the format, and
  // the content is not tried as another one.
  const Error inside = LoadConfigFile(dir.Write("e.json", yaml), config);
  EXPECT_EQ(inside.Text().rfind("config file " + dir.Path() + "/e.json: invalid JSON", 0), 0u) << inside.Text();
}

TEST(ConfigTest, CodesAreReadDottedOrAsTheirByte) {
  // A dotted code is class * 32 + detail, so 5.31 is 5 * 32 + 31 = 191, the highest accepted here.
  // The detail takes exactly two digits and ends at 31, which refuses 4.4, 4.040 and 4.32. Classes
  // 1 and 6 are refused, and so are the bytes 0 and 256.
  const struct {
    const char* text;
    int code;  // -1: refused
  } cases[] = {
      {"4.04", 132}, {"132", 132}, {"2.05", 69}, {"5.03", 163}, {"2.31", 95}, {"5.31", 191},
      {"4.4", -1},   {"4.040", -1}, {"04.04", -1}, {"6.00", -1}, {"1.00", -1}, {"0", -1},
      {"256", -1},   {"4.32", -1},  {"x", -1},     {"", -1},     {"-1", -1},   {"4.-1", -1},
  };
  for (const auto& c : cases) {
    uint8_t code = 0;
    const Error err = ParseCode(c.text, code);
    if (c.code < 0) {
      EXPECT_TRUE(err) << c.text;
    } else {
      ASSERT_FALSE(err) << c.text << ": " << err.Text();
      EXPECT_EQ(code, c.code) << c.text;
    }
  }
}

TEST(ConfigTest, ListenAddressesTakeHostAndPort) {
  const struct {
    const char* text;
    const char* host;  // nullptr: refused
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:5683", "127.0.0.1", 5683}, {"[::1]:5684", "::1", 5684}, {":5683", "0.0.0.0", 5683},
      {"127.0.0.1:0", "127.0.0.1", 0},       {"localhost:1", "localhost", 1},
      {"127.0.0.1", nullptr, 0},             {"127.0.0.1:70000", nullptr, 0}, {"::1:5683", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
  };
  for (const auto& c : cases) {
    std::string host;
    // Starts at 1 so that the case with port 0 passes only if ParseListen really writes the port.
    uint16_t port = 1;
    const Error err = ParseListen(c.text, host, port);
    if (!c.host) {
      EXPECT_TRUE(err) << c.text;
      continue;
    }
    ASSERT_FALSE(err) << c.text << ": " << err.Text();
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(ConfigTest, QuickDevicesComeFromResourceOptions) {
  Config config;
  // The arguments are the listen address, the resources as PATH:TYPE:BEHAVIOUR:ARGS and the paths
  // that become writable. The third colon ends the behaviour, so the label keeps a:b,c whole as
  // its value. Empty arguments, as in ",,,0", leave the defaults in place. A leading slash makes
  // no difference, neither in a resource nor in a writable path.
  const Error err = BuildQuickConfig("127.0.0.1:0",
                                     {"temp:float64:drift:21.5,0.8,60", "count:uint8:counter:250,5,read",
                                      "flag:boolean:toggle:2,true", "die:int32:random:1,6", "label:string:constant:a:b,c",
                                      "plain:int16", "/level:int32:constant:7", "soft:float64:drift:,,,0"},
                                     {"level", "/label"}, config);
  ASSERT_FALSE(err) << err.Text();
  // At t = 15 temp is at the peak of its 60 s period, 21.5 + 0.8 = 22.3. The flag starts true and
  // toggles every 2 s, which makes 7 toggles by then, an odd number, so it is false.
  EXPECT_EQ(Summary(config), (std::vector<std::string>{
                                 "device@127.0.0.1:0 temp float64 drift -> 22.3",
                                 "device@127.0.0.1:0 count uint8 counter -> 250",
                                 "device@127.0.0.1:0 flag boolean toggle -> false",
                                 "device@127.0.0.1:0 die int32 random",
                                 "device@127.0.0.1:0 label string constant writable -> a:b,c",
                                 "device@127.0.0.1:0 plain int16 constant -> 0",
                                 "device@127.0.0.1:0 level int32 constant writable -> 7",
                                 "device@127.0.0.1:0 soft float64 drift -> 1",
                             }));
  // Summary took the first read, 250; this one adds the step of 5. The time of 0 has no influence
  // on a counter that steps per read.
  EXPECT_EQ(config.devices[0].resources[1].source->Sample(0), "255") << "per read: the second read";
}

TEST(ConfigTest, InvalidResourceOptionsAreRefused) {
  // Some mistakes are in the option's own syntax, such as a missing type or a fifth drift
  // argument; others are in the resource it describes, where the message names both the option and
  // the resource. The last case has a valid resource and a writable path that matches none.
  const struct {
    std::vector<std::string> resources;
    std::vector<std::string> writable;
    std::string message;
  } cases[] = {
      {{}, {}, "no resources: give at least one --resource"},
      {{"temp"}, {}, "--resource \"temp\": expected PATH:TYPE[:BEHAVIOUR[:ARGS]]"},
      {{"t:float64:drift:1,2,3,4,5"}, {}, "drift takes at most 4 arguments (set_point,amplitude,period,decimals)"},
      {{"t:int8:constant:300"}, {}, "--resource \"t:int8:constant:300\": resource \"t\": value 300 is out of range"},
      {{"t:int8:sometimes"}, {}, "unknown behaviour \"sometimes\""},
      {{"t:int8:counter:0,1,hour"}, {}, "per \"hour\" is not read or second"},
      {{"t:int8", "/t:uint8"}, {}, "resource \"t\" is defined twice"},
      {{"t:int8"}, {"u"}, "--writable \"u\": no such resource"},
  };
  for (const auto& c : cases) {
    Config config;
    const Error err = BuildQuickConfig("127.0.0.1:5683", c.resources, c.writable, config);
    ASSERT_TRUE(err) << c.message;
    EXPECT_NE(err.Text().find(c.message), std::string::npos) << err.Text();
  }
  Config config;
  // The resource is valid here, so the error can come only from the listen address, which has no
  // port.
  EXPECT_TRUE(BuildQuickConfig("nowhere", {"t:int8"}, {}, config));
}

}  // namespace
}  // namespace tools::devicesim

/*
 * Checks how agent settings are resolved from options, environment, config file and defaults, and
 * how the result is validated into a Config. The tests build their settings over a map standing in
 * for the process environment, so the machine's own variables do not affect results. A typical
 * test sets up a Configurator, may load a file written to a temporary directory, then reads the
 * outcome. AgentConfig() validates and reports the first problem as an error, while Loader() gives
 * single values without needing an id or token. The default type has to be set before a file is
 * loaded, because loading checks the file's type against it.
 */
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agentkit/agentconfig/command_line.h"
#include "agentkit/agentconfig/configurator.h"
#include "agentkit/errors/errors.h"
#include "tests/support/temp_dir.h"

namespace agentkit::agentconfig {
namespace {

using Env = std::map<std::string, std::string>;

Settings::Environment FakeEnvironment(Env env) {
  // The map is moved into the lambda because the lambda outlives this call; a captured reference
  // would dangle.
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    // A variable set to empty text comes back as empty text, not as nullopt. The empty-variable
    // cases therefore test how Settings treats it, not how this fake does.
    return it->second;
  };
}

// The options of the agent's command line, as the entry point registers them.
std::vector<Option> AgentOptions() {
  CommandLine commandLine;
  BaseArguments(commandLine);
  commandLine.AddText("multicast", "multicast address");
  return commandLine.Options();
}

// A Configurator set up the way the entry point sets it up.
Configurator AgentConfigurator(const GivenOptions& given, Env env) {
  Configurator cfg = NewConfigurator(FakeEnvironment(std::move(env)));
  // The calls below go through this reference and configure the object that is returned.
  Settings& loader = cfg.Loader();
  // The prefix is upper-cased and joined with an underscore, so the key "id" is looked up as
  // COAP_ID.
  loader.SetEnvPrefix("coap");
  // Without this call the prefix has no effect, since the environment is not consulted at all.
  loader.AutomaticEnv();
  // This default has two uses: it is the fallback for "type", and it is the type a loaded file has
  // to agree with.
  loader.SetDefault("type", Value::Text("coap"));
  loader.SetDefault("gateway", Value::Text("127.0.0.1:9090"));
  loader.SetDefault("multicast", Value::Text("224.0.1.187:5683"));
  loader.BindOptions(AgentOptions(), given);
  return cfg;
}

// Wraps plain strings as option values. An empty string still counts as a given option, which the
// validation cases rely on to override a default with nothing.
GivenOptions Texts(std::map<std::string, std::string> texts) {
  GivenOptions given;
  for (auto& [k, v] : texts) given[k] = Value::Text(v);
  return given;
}

// ---------------------------------------------------------------------------------------
// Resolution order, per key: option > environment > file > settings default > option default.

struct ResolutionCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only characters
  // googletest accepts.
  std::string name;
  GivenOptions options;
  Env env;
  std::string file;  // YAML lines; empty: no file
  // Pointer to the Config member under test, which lets one test body check different fields.
  std::string Config::*field;
  std::string want;
};

class ResolutionTest : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(ResolutionTest, FirstSourceWithAValueWins) {
  const ResolutionCase& c = GetParam();
  GivenOptions options = c.options;
  // Validation needs an id and a token: give them as options unless the case is about them.
  std::string file_lines = "\n" + FoldKey(c.file);
  // Tells whether a case sets the key in any source. The newline put before the file text lets a
  // key on the first line match, and it keeps "controller-id:" from counting as "id:". Folding
  // makes "ID: file" count as "id".
  auto mentions = [&](const std::string& key) {
    std::string upper = key;
    // The cast matters because toupper is undefined for negative values, which a plain char may
    // hold.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return options.count(key) > 0 || c.env.count("COAP_" + upper) > 0 ||
           file_lines.find("\n" + key + ":") != std::string::npos;
  };
  // An option beats the other sources, so filling one in for a key the case mentions would hide
  // the value under test. For "IdFile" the result would be "base-id" instead of "file".
  if (!mentions("id")) options["id"] = Value::Text("base-id");
  if (!mentions("token")) options["token"] = Value::Text("base-token");

  Configurator cfg = AgentConfigurator(options, c.env);
  tests::support::TempDir dir;
  // With empty text no load is attempted, so these cases run on options, environment and defaults
  // alone.
  if (!c.file.empty()) {
    std::string path = dir.Write("agent.yaml", c.file);
    Error err = cfg.LoadConfigFile(path);
    ASSERT_FALSE(err) << err.Text();
  }
  auto config = cfg.AgentConfig();
  ASSERT_TRUE(config.ok()) << config.error().Text();
  EXPECT_EQ((*config).*c.field, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ResolutionTest,
    ::testing::Values(
        ResolutionCase{"IdOption", Texts({{"id", "opt"}}), {{"COAP_ID", "env"}}, "id: file\n", &Config::Id, "opt"},
        ResolutionCase{"IdEnv", {}, {{"COAP_ID", "env"}}, "id: file\n", &Config::Id, "env"},
        ResolutionCase{"IdFile", {}, {}, "id: file\n", &Config::Id, "file"},
        ResolutionCase{"IdEmptyEnvIsUnset", {}, {{"COAP_ID", ""}}, "id: file\n", &Config::Id, "file"},
        ResolutionCase{"IdFileKeyCaseInsensitive", {}, {}, "ID: file\n", &Config::Id, "file"},
        ResolutionCase{"TokenOption", Texts({{"token", "opt"}}), {{"COAP_TOKEN", "env"}}, "token: file\n",
                       &Config::Token, "opt"},
        ResolutionCase{"TokenEnvOverFile", {}, {{"COAP_TOKEN", "env"}}, "token: file\n", &Config::Token, "env"},
        ResolutionCase{"TokenFile", {}, {}, "token: file\n", &Config::Token, "file"},
        ResolutionCase{"GatewayDefault", {}, {}, "", &Config::Gateway, "127.0.0.1:9090"},
        ResolutionCase{"GatewayFileOverDefault", {}, {}, "gateway: 10.0.0.1:1\n", &Config::Gateway, "10.0.0.1:1"},
        ResolutionCase{"GatewayEnv", {}, {{"COAP_GATEWAY", "10.0.0.2:2"}}, "gateway: 10.0.0.1:1\n",
                       &Config::Gateway, "10.0.0.2:2"},
        ResolutionCase{"GatewayOption", Texts({{"gateway", "10.0.0.3:3"}}), {{"COAP_GATEWAY", "10.0.0.2:2"}},
                       "gateway: 10.0.0.1:1\n", &Config::Gateway, "10.0.0.3:3"},
        ResolutionCase{"TypeDefault", {}, {}, "", &Config::Type, "coap"},
        ResolutionCase{"TypeEnvWithoutFile", {}, {{"COAP_TYPE", "other"}}, "", &Config::Type, "other"},
        ResolutionCase{"TypeFileSameAsDefault", {}, {}, "type: coap\n", &Config::Type, "coap"},
        ResolutionCase{"TypeEnvOverFile", {}, {{"COAP_TYPE", "other"}}, "type: third\n", &Config::Type, "other"},
        ResolutionCase{"ControllerIdFile", {}, {}, "controller-id: file\n", &Config::ControllerId, "file"},
        ResolutionCase{"ControllerIdEnvOverFile", {}, {{"COAP_CONTROLLER-ID", "env"}}, "controller-id: file\n",
                       &Config::ControllerId, "env"},
        ResolutionCase{"ControllerIdEnvWithoutFileKey", {}, {{"COAP_CONTROLLER-ID", "env"}}, "id: x\n",
                       &Config::ControllerId, ""},
        ResolutionCase{"ControllerIdEnvWithoutFile", {}, {{"COAP_CONTROLLER-ID", "env"}}, "",
                       &Config::ControllerId, ""},
        ResolutionCase{"ControllerSecretFile", {}, {}, "controller-secret: file\n", &Config::ControllerSecret,
                       "file"},
        ResolutionCase{"ControllerSecretEnvOverFile", {}, {{"COAP_CONTROLLER-SECRET", "env"}},
                       "controller-secret: file\n", &Config::ControllerSecret, "env"},
        ResolutionCase{"ControllerSecretEnvWithoutFileKey", {}, {{"COAP_CONTROLLER-SECRET", "env"}}, "",
                       &Config::ControllerSecret, ""}),
    [](const auto& info) { return info.param.name; });

struct DebugCase {
  std::string name;
  // Absent means the option was not given. A present false is a given value and beats the later
  // sources.
  std::optional<bool> option;
  // Absent leaves COAP_DEBUG unset, while empty text sets it to nothing. The two are separate
  // cases.
  std::optional<std::string> env;
  std::string file;
  bool want;
};

class DebugResolutionTest : public ::testing::TestWithParam<DebugCase> {};

TEST_P(DebugResolutionTest, FirstSourceWithAValueWins) {
  const DebugCase& c = GetParam();
  // AgentConfig() fails without an id and a token, so both are supplied to let the debug value be
  // reached.
  GivenOptions options = Texts({{"id", "i"}, {"token", "t"}});
  if (c.option) options["debug"] = Value::Bool(*c.option);
  Env env;
  if (c.env) env["COAP_DEBUG"] = *c.env;
  Configurator cfg = AgentConfigurator(options, env);
  tests::support::TempDir dir;
  if (!c.file.empty()) {
    ASSERT_FALSE(cfg.LoadConfigFile(dir.Write("agent.yaml", c.file)));
  }
  auto config = cfg.AgentConfig();
  ASSERT_TRUE(config.ok()) << config.error().Text();
  EXPECT_EQ(config->Debug, c.want);
}

// "EnvZeroOverFile" shows that "0" is a real false which beats the file's true. In
// "EmptyEnvIsUnset" the empty variable is passed over, and the file's number 1 is read as true.
INSTANTIATE_TEST_SUITE_P(Debug, DebugResolutionTest,
                         ::testing::Values(DebugCase{"OptionDefault", std::nullopt, std::nullopt, "", false},
                                           DebugCase{"OptionTrue", true, std::nullopt, "", true},
                                           DebugCase{"OptionFalseOverEnv", false, "true", "debug: true\n", false},
                                           DebugCase{"EnvTrue", std::nullopt, "true", "", true},
                                           DebugCase{"EnvOne", std::nullopt, "1", "", true},
                                           DebugCase{"EnvZeroOverFile", std::nullopt, "0", "debug: true\n", false},
                                           DebugCase{"EmptyEnvIsUnset", std::nullopt, "", "debug: 1\n", true},
                                           DebugCase{"File", std::nullopt, std::nullopt, "debug: true\n", true}),
                         [](const auto& info) { return info.param.name; });

// Only letter case and the prefix change between a key and its variable. A hyphen is not turned
// into an underscore, so "config-file" is read from COAP_CONFIG-FILE.
TEST(Settings, EnvironmentNamesKeepHyphens) {
  Settings settings(FakeEnvironment({{"COAP_CONFIG-FILE", "/etc/coap/agent.yaml"}, {"COAP_MULTICAST", "m"}}));
  settings.SetEnvPrefix("coap");
  settings.AutomaticEnv();
  // The bound default is empty, so the path read below can only have come from the environment.
  settings.BindOption("config-file", Value::Text(""));
  EXPECT_EQ(settings.EnvName("controller-secret"), "COAP_CONTROLLER-SECRET");
  EXPECT_EQ(settings.GetString("config-file"), "/etc/coap/agent.yaml");
  // Keys are matched without regard to case.
  EXPECT_EQ(settings.GetString("Config-File"), "/etc/coap/agent.yaml");
  // The environment is consulted for any key read, known or not.
  EXPECT_EQ(settings.GetString("multicast"), "m");
  // Neither the variable nor the read above registers the key, so having a value and being known
  // are separate things.
  EXPECT_FALSE(settings.Known("multicast"));
}

// One Settings object is read before and after the switch. The second read gives "env", so binding
// an option does not fix its value; sources are consulted at the time of the read.
TEST(Settings, EnvironmentIsIgnoredUntilAutomaticLookupIsOn) {
  Settings settings(FakeEnvironment({{"COAP_ID", "env"}}));
  settings.SetEnvPrefix("coap");
  settings.BindOption("id", Value::Text("builtin"));
  EXPECT_EQ(settings.GetString("id"), "builtin");
  settings.AutomaticEnv();
  EXPECT_EQ(settings.GetString("id"), "env");
}

// Values are read through Loader(), so the missing id and token do not matter here.
TEST(Settings, MulticastDefaultAndOverrides) {
  Configurator cfg = AgentConfigurator({}, {});
  EXPECT_EQ(cfg.Loader().GetString("multicast"), "224.0.1.187:5683");
  // The temporary Configurator lives until the end of the full expression, so the settings still
  // exist when GetString runs.
  EXPECT_EQ(AgentConfigurator({}, {{"COAP_MULTICAST", "e"}}).Loader().GetString("multicast"), "e");
  EXPECT_EQ(AgentConfigurator(Texts({{"multicast", "o"}}), {{"COAP_MULTICAST", "e"}}).Loader().GetString("multicast"),
            "o");
}

TEST(Settings, VersionFromOptionOrEnvironment) {
  EXPECT_FALSE(AgentConfigurator({}, {}).Loader().GetBool("version"));
  EXPECT_TRUE(AgentConfigurator({}, {{"COAP_VERSION", "true"}}).Loader().GetBool("version"));
  // An option explicitly set to false is a value like any other and stops the search before the
  // variable's "true".
  EXPECT_FALSE(AgentConfigurator({{"version", Value::Bool(false)}}, {{"COAP_VERSION", "true"}}).Loader().GetBool("version"));
  // Undecodable reads as false.
  EXPECT_FALSE(AgentConfigurator({}, {{"COAP_VERSION", "maybe"}}).Loader().GetBool("version"));
}

// ---------------------------------------------------------------------------------------
// Validation.

TEST(AgentConfig, ChecksInOrder) {
  // Options and variables for one failing setup, with the error expected from it. When both id and
  // token are missing, the id is the one reported. In the last case the empty id option beats
  // COAP_ID=env, so the id still counts as missing.
  struct Case {
    GivenOptions options;
    Env env;
    Error want;
  } cases[] = {
      {{}, {}, agentkit::ErrMissingId},
      {Texts({{"token", "t"}}), {}, agentkit::ErrMissingId},
      {Texts({{"id", "i"}}), {}, agentkit::ErrMissingToken},
      // An option given explicitly empty wins over the default.
      {Texts({{"id", "i"}, {"token", "t"}, {"gateway", ""}}), {}, agentkit::ErrMissingGateway},
      {Texts({{"id", ""}, {"token", "t"}}), {{"COAP_ID", "env"}}, agentkit::ErrMissingId},
  };
  for (const auto& c : cases) {
    auto config = AgentConfigurator(c.options, c.env).AgentConfig();
    EXPECT_FALSE(config.ok());
    EXPECT_EQ(config.error(), c.want) << config.error().Text();
  }
  // Without the settings default, an empty type is reported after id and token.
  Configurator bare = NewConfigurator(FakeEnvironment({}));
  // No prefix, automatic lookup or settings defaults are set on this object, so the type has
  // nothing but its option's own default to fall back on.
  bare.Loader().BindOptions(AgentOptions(), Texts({{"id", "i"}, {"token", "t"}}));
  EXPECT_EQ(bare.AgentConfig().error(), agentkit::ErrMissingType);
}

// An id and a token are enough for a valid record. The controller fields may stay empty without
// causing an error.
TEST(AgentConfig, WholeRecord) {
  Configurator cfg = AgentConfigurator(Texts({{"id", "i"}, {"token", "t"}}), {});
  auto config = cfg.AgentConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->Id, "i");
  EXPECT_EQ(config->Type, "coap");
  EXPECT_EQ(config->Token, "t");
  EXPECT_EQ(config->Gateway, "127.0.0.1:9090");
  EXPECT_FALSE(config->Debug);
  EXPECT_EQ(config->ControllerId, "");
  EXPECT_EQ(config->ControllerSecret, "");
}

// These files are well formed, so loading them succeeds. The wrong kind of value is reported only
// when AgentConfig() converts it, with a message naming the key and what was found.
TEST(AgentConfig, UndecodableValuesAreErrors) {
  struct Case {
    std::string file_name;
    std::string content;
    std::string want;
  } cases[] = {
      {"agent.yaml", "id: i\ntoken: t\ndebug: maybe\n", "'debug' must be a boolean (true, false, 1 or 0), but it is \"maybe\""},
      {"agent.json", R"({"id": {"nested": 1}, "token": "t"})", "'id' must be text, but it is a table"},
      {"agent.toml", "token = \"t\"\n[id]\na = 1\n", "'id' must be text, but it is a table"},
      {"agent.json", R"({"id": "i", "token": ["a"]})", "'token' must be text, but it is a list"},
      {"agent.json", R"({"id": "i", "token": "t", "controller-secret": {"a": 1}})",
       "'controller-secret' must be text, but it is a table"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case keeps files of earlier cases out of the search, which tries
    // several extensions for the same name.
    tests::support::TempDir dir;
    Configurator cfg = AgentConfigurator({}, {});
    ASSERT_FALSE(cfg.LoadConfigFile(dir.Write(c.file_name, c.content)));
    auto config = cfg.AgentConfig();
    ASSERT_FALSE(config.ok()) << c.content;
    EXPECT_EQ(config.error().Text(), c.want);
  }
  // Undecodable environment text for a boolean.
  auto config = AgentConfigurator(Texts({{"id", "i"}, {"token", "t"}}), {{"COAP_DEBUG", "yes"}}).AgentConfig();
  // The same kind of text that GetBool quietly reads as false is an error here.
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().Text(), "'debug' must be a boolean (true, false, 1 or 0), but it is \"yes\"");
}

// Single values are converted to text where text is wanted: 42 gives "42", 1.25 gives "1.25" and
// true gives "true". The number 1 is accepted as a boolean. Tables and lists are refused, as the
// test above shows.
TEST(AgentConfig, NumbersAndBooleansForTextSettings) {
  tests::support::TempDir dir;
  Configurator cfg = AgentConfigurator({}, {});
  ASSERT_FALSE(cfg.LoadConfigFile(dir.Write("agent.json", R"({"id": 42, "token": 1.25, "debug": 1, "controller-id": true})")));
  auto config = cfg.AgentConfig();
  ASSERT_TRUE(config.ok()) << config.error().Text();
  EXPECT_EQ(config->Id, "42");
  EXPECT_EQ(config->Token, "1.25");
  EXPECT_TRUE(config->Debug);
  EXPECT_EQ(config->ControllerId, "true");
}

// ---------------------------------------------------------------------------------------
// Every file format.

struct FormatCase {
  // Serves both as the suffix of the file written and as the test's name.
  std::string extension;
  std::string content;
};

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, ReadsEveryKey) {
  const FormatCase& c = GetParam();
  tests::support::TempDir dir;
  // The path names another extension: only the configuration name counts.
  dir.Write("agent." + c.extension, c.content);
  // No id or token is given as an option, so the file has to supply both for validation to pass.
  Configurator cfg = AgentConfigurator({}, {});
  // No agent.conf exists. The name "agent" is taken from the path and tried with the supported
  // extensions, which leads to the one file written above.
  Error err = cfg.LoadConfigFile(dir.Path() + "/agent.conf");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(cfg.Loader().ConfigFileUsedForTesting(), dir.Path() + "/agent." + c.extension);
  auto config = cfg.AgentConfig();
  ASSERT_TRUE(config.ok()) << config.error().Text();
  EXPECT_EQ(config->Id, "file-id");
  // The file has to say "coap" or the load would fail, so this value is the same as the default.
  EXPECT_EQ(config->Type, "coap");
  EXPECT_EQ(config->Token, "file-token");
  EXPECT_EQ(config->Gateway, "10.1.2.3:9090");
  EXPECT_TRUE(config->Debug);
  EXPECT_EQ(config->ControllerId, "ctl-id");
  EXPECT_EQ(config->ControllerSecret, "ctl-secret");
  EXPECT_EQ(cfg.Loader().GetString("multicast"), "239.0.0.1:5683");
}

const char kProperties[] =
    "# agent settings\n"
    "id = file-id\n"
    "type = coap\n"
    "token = file-token\n"
    "gateway = 10.1.2.3:9090\n"
    "debug = true\n"
    "controller-id = ctl-id\n"
    "controller-secret = ctl-secret\n"
    "multicast = 239.0.0.1:5683\n";

// Holds the same settings as the other samples but varies the syntax: upper-case keys, double and
// single quotes that must be stripped, an "export" prefix, and 1 for true.
const char kDotenv[] =
    "# agent settings\n"
    "ID=file-id\n"
    "TYPE=coap\n"
    "TOKEN=\"file-token\"\n"
    "GATEWAY='10.1.2.3:9090'\n"
    "DEBUG=1\n"
    "CONTROLLER-ID=ctl-id\n"
    "export CONTROLLER-SECRET=ctl-secret\n"
    "MULTICAST=239.0.0.1:5683\n";

// The gateway needs no quotes, because in YAML a colon without a following space does not start a
// mapping.
const char kYaml[] =
    "id: file-id\n"
    "type: coap\n"
    "token: file-token\n"
    "gateway: 10.1.2.3:9090\n"
    "debug: true\n"
    "controller-id: ctl-id\n"
    "controller-secret: ctl-secret\n"
    "multicast: 239.0.0.1:5683\n";

// Extensions that name the same format share one sample. The hcl case adds a quoted key and a
// trailing comment, and the ini case adds a semicolon comment and a quoted value.
INSTANTIATE_TEST_SUITE_P(
    Formats, FormatTest,
    ::testing::Values(
        FormatCase{"json", R"({"id": "file-id", "type": "coap", "token": "file-token", "gateway": "10.1.2.3:9090",
                               "debug": true, "controller-id": "ctl-id", "controller-secret": "ctl-secret",
                               "multicast": "239.0.0.1:5683"})"},
        FormatCase{"toml", "id = \"file-id\"\ntype = \"coap\"\ntoken = \"file-token\"\ngateway = \"10.1.2.3:9090\"\n"
                           "debug = true\ncontroller-id = \"ctl-id\"\ncontroller-secret = \"ctl-secret\"\n"
                           "multicast = \"239.0.0.1:5683\"\n"},
        FormatCase{"yaml", kYaml}, FormatCase{"yml", kYaml}, FormatCase{"properties", kProperties},
        FormatCase{"props", kProperties}, FormatCase{"prop", kProperties},
        FormatCase{"hcl", "id = \"file-id\"\ntype = \"coap\"\ntoken = \"file-token\"\n"
                          "gateway = \"10.1.2.3:9090\" // the gateway\ndebug = true\n"
                          "\"controller-id\" = \"ctl-id\"\ncontroller-secret = \"ctl-secret\"\n"
                          "multicast = \"239.0.0.1:5683\"\n"},
        FormatCase{"dotenv", kDotenv}, FormatCase{"env", kDotenv},
        FormatCase{"ini", "; agent settings\nid = file-id\ntype = coap\ntoken = \"file-token\"\n"
                          "gateway = 10.1.2.3:9090\ndebug = true\ncontroller-id = ctl-id\n"
                          "controller-secret = ctl-secret\nmulticast = 239.0.0.1:5683\n"}),
    [](const auto& info) { return info.param.extension; });

// ---------------------------------------------------------------------------------------
// Finding the file.

TEST(LoadConfigFile, ExtensionOrder) {
  tests::support::TempDir dir;
  // Writes one file per supported extension, all named "agent", with an id that tells which file
  // was read.
  for (const auto& ext : SupportedExtensions()) {
    std::string content;
    if (ext == "json") content = R"({"id": "from-json"})";
    else if (ext == "toml" || ext == "hcl") content = "id = \"from-" + ext + "\"\n";
    else if (ext == "yaml" || ext == "yml") content = "id: from-" + ext + "\n";
    else content = "id=from-" + ext + "\n";
    dir.Write("agent." + ext, content);
  }
  // Walks the list in search order. The current extension must win over those still present and is
  // then deleted, so the next pass can only find the ones after it. Dropping the removal would
  // make the second pass read the first file again.
  for (const auto& ext : SupportedExtensions()) {
    // A new Configurator for each pass ensures that the id cannot be left over from the previous
    // file.
    Configurator cfg = AgentConfigurator(Texts({{"token", "t"}}), {});
    Error err = cfg.LoadConfigFile(dir.Path() + "/agent.yaml");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(cfg.Loader().GetString("id"), "from-" + ext);
    dir.Remove("agent." + ext);
  }
}

// The extension in the path does not select the file. It is dropped, and json is tried before yaml
// even though agent.yaml exists.
TEST(LoadConfigFile, YamlPathReadsTheJsonOfTheSameName) {
  tests::support::TempDir dir;
  dir.Write("agent.yaml", "id: from-yaml\n");
  dir.Write("agent.json", R"({"id": "from-json"})");
  Configurator cfg = AgentConfigurator({}, {});
  ASSERT_FALSE(cfg.LoadConfigFile(dir.Path() + "/agent.yaml"));
  EXPECT_EQ(cfg.Loader().GetString("id"), "from-json");
}

// The name to search for is the last part of the path with its extension struck out. For
// "x.conf.x.conf" the extension is ".conf", and removing it twice leaves "x.x", so x.x.json is
// read.
TEST(LoadConfigFile, ConfigurationName) {
  struct Case {
    std::string path;  // under the temporary directory
    std::string file;  // the file that is read
  } cases[] = {
      {"agent.yaml", "agent.json"},
      {"x.conf.x.conf", "x.x.json"},        // every occurrence of the extension goes
      {"noextension", "noextension.json"},  // nothing to remove
      {".yaml", "config.json"},             // nothing left: the default name
      {"sub/", "sub/config.json"},          // a directory: the default name
  };
  for (const auto& c : cases) {
    tests::support::TempDir dir;
    dir.Write(c.file, R"({"id": "found"})");
    Configurator cfg = AgentConfigurator({}, {});
    Error err = cfg.LoadConfigFile(dir.Path() + "/" + c.path);
    ASSERT_FALSE(err) << c.path << ": " << err.Text();
    EXPECT_EQ(cfg.Loader().GetString("id"), "found") << c.path;
  }
}

TEST(LoadConfigFile, NotFound) {
  tests::support::TempDir dir;
  Configurator cfg = AgentConfigurator({}, {});
  Error err = cfg.LoadConfigFile(dir.Path() + "/missing.yaml");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrConfigFileNotFound));
  // The message gives the name without its extension and the directories searched, not the path
  // that was passed in.
  EXPECT_EQ(err.Text(), "config file \"missing\" not found in [" + dir.Path() + "]");
  // A directory named like the file is not a file.
  std::filesystem::create_directories(dir.Path() + "/dir.json");
  // The name "dir" would lead to dir.json, but that is a directory and is passed over.
  err = AgentConfigurator({}, {}).LoadConfigFile(dir.Path() + "/dir.yaml");
  EXPECT_TRUE(err.Is(ErrConfigFileNotFound));
}

// Runs `body` in `dir` as the current directory.
template <typename F>
void InDirectory(const std::string& dir, F body) {
  std::string saved = std::filesystem::current_path().string();
  std::filesystem::current_path(dir);
  body();
  // The current directory belongs to the whole process, so it has to be put back for later tests.
  // A failed ASSERT inside the body returns only from the body, so this line still runs.
  std::filesystem::current_path(saved);
}

// The two files carry different ids, so a result shows which directory was used.
TEST(LoadConfigFile, BareNameFindsNothingAndRelativeDirectoriesAreMadeAbsolute) {
  tests::support::TempDir dir;
  dir.Write("agent.yaml", "id: here\n");
  dir.Write("sub/agent.yaml", "id: below\n");
  InDirectory(dir.Path(), [&] {
    Configurator bare = AgentConfigurator({}, {});
    // A bare name contributes no directory to search, so agent.yaml is not found although it lies
    // in the current directory. The empty brackets in the message show the empty list.
    Error err = bare.LoadConfigFile("agent.yaml");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(ErrConfigFileNotFound));
    EXPECT_EQ(err.Text(), "config file \"agent\" not found in []");

    Configurator dotted = AgentConfigurator({}, {});
    // The leading "./" is enough to name a directory. It is resolved against the current
    // directory, and the recorded path no longer contains the dot.
    ASSERT_FALSE(dotted.LoadConfigFile("./agent.yaml"));
    EXPECT_EQ(dotted.Loader().GetString("id"), "here");
    EXPECT_EQ(dotted.Loader().ConfigPathsForTesting(), std::vector<std::string>{dir.Path()});

    Configurator relative = AgentConfigurator({}, {});
    ASSERT_FALSE(relative.LoadConfigFile("sub/agent.yaml"));
    EXPECT_EQ(relative.Loader().GetString("id"), "below");
    EXPECT_EQ(relative.Loader().ConfigPathsForTesting(), std::vector<std::string>{dir.Path() + "/sub"});
  });
}

TEST(LoadConfigFile, SyntaxErrorNamesTheFile) {
  tests::support::TempDir dir;
  // The JSON stops after the colon, so the file is found but cannot be parsed.
  std::string path = dir.Write("agent.json", "{\"id\": ");
  Configurator cfg = AgentConfigurator({}, {});
  Error err = cfg.LoadConfigFile(path);
  ASSERT_TRUE(err);
  // Searching backwards from position 0 matches only at the start of the text, so this checks the
  // prefix and leaves the parser's own detail open.
  EXPECT_EQ(err.Text().rfind("could not parse config file " + path + ": invalid JSON", 0), 0u) << err.Text();
  // The failed read leaves the settings as they were.
  EXPECT_EQ(cfg.Loader().GetString("id"), "");
}

TEST(LoadConfigFile, IniLongLineIsAnError) {
  tests::support::TempDir dir;
  // The second line is 8 characters of "token = " plus 300 of value, 308 in all and over the limit
  // of 198.
  std::string path = dir.Write("agent.ini", "id = a\ntoken = " + std::string(300, 't') + "\n");
  Configurator cfg = AgentConfigurator({}, {});
  Error err = cfg.LoadConfigFile(path);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("line 2: the line is longer than 198 characters"), std::string::npos) << err.Text();
  // The overlong value is not cut short and kept; the token stays unset.
  EXPECT_EQ(cfg.Loader().GetString("token"), "");
}

// Covers the type check made while loading. A file type that differs from the default is refused,
// unless COAP_TYPE overrides the file. The variable can also stand in for a missing default, but
// the file cannot: "type: coap" alone still fails with the missing-default error.
TEST(LoadConfigFile, AgentType) {
  struct Case {
    std::string name;
    Env env;
    bool setDefault;
    std::string file;
    std::string want;  // error text, empty for success
  } cases[] = {
      {"FileTypeDiffers", {}, true, "type: other\n", "other is the wrong agent type. The agent type must be: coap"},
      {"FileTypeSame", {}, true, "type: coap\n", ""},
      {"FileWithoutType", {}, true, "id: x\n", ""},
      {"EnvTypeWinsOverFile", {{"COAP_TYPE", "other"}}, true, "type: third\n", ""},
      {"EnvTypeWithoutDefault", {{"COAP_TYPE", "other"}}, false, "type: other\n", ""},
      {"NoTypeAtAll", {}, false, "type: coap\n", "you must specify a default agent type"},
  };
  for (const auto& c : cases) {
    tests::support::TempDir dir;
    // Set up by hand because AgentConfigurator sets the default type unconditionally, and two of
    // the cases need it absent.
    Configurator cfg = NewConfigurator(FakeEnvironment(c.env));
    cfg.Loader().SetEnvPrefix("coap");
    cfg.Loader().AutomaticEnv();
    if (c.setDefault) cfg.Loader().SetDefault("type", Value::Text("coap"));
    Error err = cfg.LoadConfigFile(dir.Write("agent.yaml", c.file));
    // The text of a successful result is empty, so one comparison covers both success and failure.
    EXPECT_EQ(err.Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace agentkit::agentconfig

// Configuration-file keys that no setting reads: accepted, listed with the closest known key.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentkit/agentconfig/configurator.h"
#include "agentkit/agentconfig/unknown_keys.h"
#include "tests/support/temp_dir.h"

namespace agentkit::agentconfig {

void PrintTo(const UnknownKey& k, std::ostream* os) { *os << "{" << k.Key << ", " << k.DidYouMean << "}"; }

namespace {

TEST(UnknownKeys, TyposSuggestTheClosestKnownKey) {
  struct Case {
    std::string key;
    std::string want;  // empty: nothing close
  } cases[] = {
      {"gatway", "gateway"},
      {"Gatway", "gateway"},             // compared in lower case
      {"tokn", "token"},
      {"TOKN", "token"},
      {"toekn", "token"},                // two neighbours swapped: one edit
      {"tpye", "type"},
      {"debgu", "debug"},
      {"ip", "id"},
      {"contoller-id", "controller-id"},
      {"controller_secret", "controller-secret"},
      {"tls_ca", "tls-ca"},
      {"tlscert", "tls-cert"},
      {"tls-keys", "tls-key"},
      {"metrics_listen", "metrics-listen"},
      {"multicst", "multicast"},
      {"COAP_ID", "id"},                 // the environment's name in a dotenv file
      {"COAP_GATWAY", "gateway"},
      {"coap_", ""},
      {"gateway-address", ""},           // too far from every key
      {"colour", ""},
      {"x", ""},
      {"", ""},
      {std::string(5000, 'g'), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClosestKnownKey(c.key), c.want) << c.key.substr(0, 40);
  }
}

TEST(UnknownKeys, EditDistance) {
  struct Case {
    std::string a, b;
    size_t want;
  } cases[] = {
      {"", "", 0}, {"", "abc", 3}, {"abc", "abc", 0}, {"abc", "abd", 1}, {"abc", "ab", 1},
      {"ab", "ba", 1}, {"gatway", "gateway", 1}, {"kitten", "sitting", 3}, {"ca", "abc", 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EditDistance(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(EditDistance(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

// Every format's reader: a file with a misspelt key is read, the known keys (in any case)
// count, and the unknown ones are listed as written with their suggestion.
TEST(UnknownKeys, EveryFormatListsTheKeysNoSettingReads) {
  struct Case {
    std::string extension;
    std::string content;
    std::vector<UnknownKey> want;
  } cases[] = {
      {"json", R"({"ID": "a", "token": "t", "gatway": "10.0.0.1:9090", "other": {"x": 1}})",
       {{"gatway", "gateway"}, {"other", ""}}},
      // The TOML library keeps a table's keys sorted, not in the file's order.
      {"toml", "id = \"a\"\ntoken = \"t\"\ntokn = \"u\"\n[other-tool]\nx = 1\n",
       {{"other-tool", ""}, {"tokn", "token"}}},
      {"yaml", "id: a\nToken: t\ngatway: 10.0.0.1:9090\ncolour: blue\n", {{"gatway", "gateway"}, {"colour", ""}}},
      {"properties", "id = a\ntoken = t\ntls_ca = /ca.pem\n", {{"tls_ca", "tls-ca"}}},
      {"hcl", "id = \"a\"\ntoken = \"t\"\ndebgu = true\n", {{"debgu", "debug"}}},
      {"env", "ID=a\nTOKEN=t\nGATWAY=10.0.0.1:9090\nCOAP_DEBUG=1\n", {{"GATWAY", "gateway"}, {"COAP_DEBUG", "debug"}}},
      {"ini", "id = a\ntoken = t\nmetrics_listen = :9102\n[other]\ncolour = blue\n",
       {{"metrics_listen", "metrics-listen"}, {"other.colour", ""}}},
      {"yaml", "id: a\ntoken: t\ngateway: 10.0.0.1:9090\nmulticast: 239.0.0.1:5683\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension + ": " + c.content);
    tests::support::TempDir dir;
    dir.Write("agent." + c.extension, c.content);
    Configurator cfg = NewConfigurator([](const std::string&) { return std::nullopt; });
    cfg.Loader().SetDefault("type", Value::Text("coap"));
    cfg.Loader().SetDefault("gateway", Value::Text("127.0.0.1:9090"));
    Error err = cfg.LoadConfigFile(dir.Path() + "/agent.yaml");
    ASSERT_FALSE(err) << err.Text();
    Result<Config> config = cfg.AgentConfig();
    ASSERT_TRUE(config.ok()) << config.error().Text();
    EXPECT_EQ(config->UnknownKeys, c.want);
  }
}

TEST(UnknownKeys, NoFileNoUnknownKeys) {
  Configurator cfg = NewConfigurator([](const std::string&) { return std::nullopt; });
  cfg.Loader().SetDefault("gateway", Value::Text("127.0.0.1:9090"));
  cfg.Loader().SetDefault("type", Value::Text("coap"));
  cfg.Loader().SetDefault("id", Value::Text("a"));
  cfg.Loader().SetDefault("token", Value::Text("t"));
  Result<Config> config = cfg.AgentConfig();
  ASSERT_TRUE(config.ok()) << config.error().Text();
  EXPECT_TRUE(config->UnknownKeys.empty());
}

}  // namespace
}  // namespace agentkit::agentconfig

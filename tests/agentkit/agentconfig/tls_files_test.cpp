// The TLS files of the gateway connection: where their paths come from, and how a missing,
// unreadable or broken file is reported at start-up.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agentkit/agentconfig/command_line.h"
#include "agentkit/agentconfig/configurator.h"
#include "agentkit/agentconfig/file_paths.h"
#include "agentkit/agentconfig/tls_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace agentkit::agentconfig {
namespace {

using tests::support::TestCertificates;

// Built on the first call and then shared by the tests here, so they must not change the files
// behind it. A test that needs a broken copy writes one to its own dir_.
const TestCertificates& Certificates() {
  static const TestCertificates certificates;
  return certificates;
}

class TlsFilesTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so trouble in making the
  // certificates is reported as such and not as a wrong TLS result.
  void SetUp() override { ASSERT_EQ(Certificates().Error(), ""); }

  const TestCertificates& c_ = Certificates();
  // gtest builds a new fixture object for each test, so each one starts with a directory of its
  // own while c_ refers to the same certificates.
  tests::support::TempDir dir_;
};

TEST_F(TlsFilesTest, NoFileMeansPlaintext) {
  // Three empty paths are a valid setup and not an error: Enabled stays false and the contents
  // stay empty.
  auto tls = ReadTlsFiles("", "", "");
  ASSERT_TRUE(tls.ok()) << tls.error().Text();
  EXPECT_FALSE(tls->Enabled);
  EXPECT_EQ(tls->RootCerts, "");
  EXPECT_EQ(tls->CertChain, "");
  EXPECT_EQ(tls->PrivateKey, "");
}

TEST_F(TlsFilesTest, ReadsTheFilesThatAreSet) {
  {
    // A CA alone is enough to enable TLS, with no client certificate to present. The content is
    // passed on byte for byte.
    auto tls = ReadTlsFiles(c_.Ca().path, "", "");
    ASSERT_TRUE(tls.ok()) << tls.error().Text();
    EXPECT_TRUE(tls->Enabled);
    EXPECT_EQ(tls->RootCerts, c_.Ca().pem);
    EXPECT_EQ(tls->CertChain, "");
    EXPECT_EQ(tls->PrivateKey, "");
  }
  {
    auto tls = ReadTlsFiles(c_.Ca().path, c_.Client().cert.path, c_.Client().key.path);
    ASSERT_TRUE(tls.ok()) << tls.error().Text();
    EXPECT_TRUE(tls->Enabled);
    EXPECT_EQ(tls->RootCerts, c_.Ca().pem);
    EXPECT_EQ(tls->CertChain, c_.Client().cert.pem);
    EXPECT_EQ(tls->PrivateKey, c_.Client().key.pem);
  }
  {
    // A client certificate without a CA bundle: TLS with the system's roots.
    auto tls = ReadTlsFiles("", c_.Client().cert.path, c_.Client().key.path);
    ASSERT_TRUE(tls.ok()) << tls.error().Text();
    EXPECT_TRUE(tls->Enabled);
    EXPECT_EQ(tls->RootCerts, "");
    EXPECT_EQ(tls->CertChain, c_.Client().cert.pem);
  }
  {
    // A bundle of several certificates, with text around them as system bundles have, and a
    // chain of leaf and issuer.
    const std::string bundle = "# trusted\n" + c_.OtherCa().pem + "\n# also\n" + c_.Ca().pem;
    const std::string chain = c_.Client().cert.pem + c_.Ca().pem;
    // The bundle comes back with its lines of text, so the content is checked but not rewritten.
    // In the chain the client's own certificate comes first, and it is the one the key belongs to.
    auto tls = ReadTlsFiles(dir_.Write("bundle.pem", bundle), dir_.Write("chain.pem", chain), c_.Client().key.path);
    ASSERT_TRUE(tls.ok()) << tls.error().Text();
    EXPECT_EQ(tls->RootCerts, bundle);
    EXPECT_EQ(tls->CertChain, chain);
  }
  // The system's trust store, as the README suggests for publicly trusted gateways.
  const std::string system = "/etc/ssl/certs/ca-certificates.crt";
  // The path differs between distributions, so a system without this file skips the block.
  if (access(system.c_str(), R_OK) == 0) {
    auto tls = ReadTlsFiles(system, "", "");
    ASSERT_TRUE(tls.ok()) << tls.error().Text();
    EXPECT_TRUE(tls->Enabled);
    // The content varies from machine to machine, so it is only checked not to be empty.
    EXPECT_FALSE(tls->RootCerts.empty());
  }
}

// The middle of the base64 text of the first PEM block in `pem`, replaced by `junk`.
std::string Damaged(const std::string& pem, const std::string& junk) {
  // `body` is where the base64 text starts, just past the BEGIN line.
  const size_t body = pem.find('\n') + 1;
  std::string damaged = pem;
  // Overwrites as many characters as `junk` has, from the 21st on, so the length and the BEGIN and
  // END lines stay as they were. The callers pass !, @ or #, which are outside the base64
  // alphabet, so the block cannot be decoded.
  damaged.replace(body + 20, junk.size(), junk);
  return damaged;
}

struct BadFilesCase {
  std::string name;
  // Each is a file name in the test's directory, or a path starting with '/'; empty: unset.
  std::string ca, cert, key;
  std::string want;  // the error, with <dir> for the test's directory
};

TEST_F(TlsFilesTest, BadFilesAreErrorsNamingSettingAndFile) {
  dir_.Write("empty.pem", "");
  dir_.Write("text.pem", "not a certificate\n");
  dir_.Write("damaged-ca.pem", Damaged(c_.Ca().pem, "!!!!"));
  // Half of the text keeps the BEGIN line but loses the END line.
  dir_.Write("truncated-ca.pem", c_.Ca().pem.substr(0, c_.Ca().pem.size() / 2));
  // A valid certificate followed by a damaged one: the whole bundle must be refused, not loaded
  // without the second.
  dir_.Write("good-then-damaged.pem", c_.OtherCa().pem + Damaged(c_.Ca().pem, "@@@@"));
  dir_.Write("ca.pem", c_.Ca().pem);
  dir_.Write("client.pem", c_.Client().cert.pem);
  dir_.Write("client.key", c_.Client().key.pem);
  dir_.Write("server.key", c_.Server().key.pem);
  dir_.Write("damaged.key", Damaged(c_.Client().key.pem, "####"));
  // Writing a file below sub makes sub a directory, which the case "CA is a directory" then names
  // as its CA file.
  dir_.Write("sub/placeholder", "");
  const std::string unreadable = dir_.Write("unreadable.pem", c_.Ca().pem);
  chmod(unreadable.c_str(), 0);
  const bool root = geteuid() == 0;  // root reads the file whatever its mode
  const std::string fifo = dir_.Path() + "/fifo.pem";
  // Nobody writes to this FIFO, so an ordinary open for reading would block and hang the test. The
  // reader must refuse it for not being a regular file.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  // An encrypted key: gRPC cannot use it, and no passphrase is ever asked for.
  tests::support::RunResult encrypted = tests::support::RunOpenssl(
      {"pkey", "-in", c_.Client().key.path, "-aes256", "-passout", "pass:secret", "-out", "encrypted.key"},
      dir_.Path());
  // Without this check a failed openssl run would only show up later, as a missing encrypted.key.
  ASSERT_EQ(encrypted.status.code, 0) << encrypted.err;

  std::vector<BadFilesCase> cases = {
      {"cert without key", "ca.pem", "client.pem", "", "tls-cert is set without tls-key: mutual TLS needs both"},
      {"key without cert", "ca.pem", "", "client.key", "tls-key is set without tls-cert: mutual TLS needs both"},
      {"missing CA", "missing.pem", "", "", "cannot read the tls-ca file <dir>/missing.pem: No such file or directory"},
      {"CA is a directory", "sub", "", "", "cannot read the tls-ca file <dir>/sub: is a directory"},
      {"CA is a FIFO", "fifo.pem", "", "", "cannot read the tls-ca file <dir>/fifo.pem: not a regular file"},
      {"empty CA", "empty.pem", "", "", "the tls-ca file <dir>/empty.pem holds no valid PEM certificate"},
      {"CA of plain text", "text.pem", "", "", "the tls-ca file <dir>/text.pem holds no valid PEM certificate"},
      {"damaged CA", "damaged-ca.pem", "", "", "the tls-ca file <dir>/damaged-ca.pem holds no valid PEM certificate"},
      {"truncated CA", "truncated-ca.pem", "", "",
       "the tls-ca file <dir>/truncated-ca.pem holds no valid PEM certificate"},
      {"bundle with one damaged certificate", "good-then-damaged.pem", "", "",
       "the tls-ca file <dir>/good-then-damaged.pem holds no valid PEM certificate"},
      {"key given as CA", "client.key", "", "", "the tls-ca file <dir>/client.key holds no valid PEM certificate"},
      {"missing cert", "ca.pem", "missing.pem", "client.key",
       "cannot read the tls-cert file <dir>/missing.pem: No such file or directory"},
      {"key given as cert", "ca.pem", "client.key", "client.key",
       "the tls-cert file <dir>/client.key holds no valid PEM certificate"},
      {"missing key", "ca.pem", "client.pem", "missing.key",
       "cannot read the tls-key file <dir>/missing.key: No such file or directory"},
      {"cert given as key", "ca.pem", "client.pem", "client.pem",
       "the tls-key file <dir>/client.pem holds no valid unencrypted PEM private key"},
      {"damaged key", "ca.pem", "client.pem", "damaged.key",
       "the tls-key file <dir>/damaged.key holds no valid unencrypted PEM private key"},
      {"encrypted key", "ca.pem", "client.pem", "encrypted.key",
       "the tls-key file <dir>/encrypted.key holds no valid unencrypted PEM private key"},
      {"key of another certificate", "ca.pem", "client.pem", "server.key",
       "the tls-key file <dir>/server.key does not match the certificate in the tls-cert file <dir>/client.pem"},
  };
  // The file mode stops ordinary users only. For root the read would succeed, and the case would
  // have no error to expect.
  if (!root) {
    cases.push_back({"unreadable CA", "unreadable.pem", "", "",
                     "cannot read the tls-ca file <dir>/unreadable.pem: Permission denied"});
  }
  // An unset setting must stay empty: with the directory in front it would name the directory
  // itself and count as set.
  auto path = [&](const std::string& name) { return name.empty() ? name : dir_.Path() + "/" + name; };
  for (const BadFilesCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto tls = ReadTlsFiles(path(c.ca), path(c.cert), path(c.key));
    std::string want = c.want;
    // Loops because the mismatch message names two files, each with its own <dir>, whose length is
    // the 5 here. It would not end if the directory's own path held <dir>.
    for (size_t at; (at = want.find("<dir>")) != std::string::npos;) want.replace(at, 5, dir_.Path());
    EXPECT_FALSE(tls.ok());
    EXPECT_EQ(tls.error().Text(), want);
    // No error quotes the content of a file.
    EXPECT_EQ(tls.error().Text().find("-----"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------------------
// The paths come from options, the environment or the configuration file like every setting,
// and a bad file fails AgentConfig.

using Env = std::map<std::string, std::string>;

Configurator AgentConfigurator(const GivenOptions& given, Env env) {
  // The lookup owns its copy of the map, so it stays usable after this call, and it answers in
  // place of the process environment. A name not in the map gives nullopt, while one set to
  // nothing gives an empty string, so the two can be told apart.
  Configurator cfg = NewConfigurator([env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  Settings& loader = cfg.Loader();
  // With this prefix the variable for tls-ca is COAP_TLS-CA: upper case, an underscore after the
  // prefix, and the hyphen kept.
  loader.SetEnvPrefix("coap");
  loader.AutomaticEnv();
  // With defaults for type and gateway, a test has to supply only an id and a token.
  loader.SetDefault("type", Value::Text("coap"));
  loader.SetDefault("gateway", Value::Text("127.0.0.1:9090"));
  CommandLine commandLine;
  BaseArguments(commandLine);
  // BaseArguments must have declared the options before they are bound to the values in `given`.
  // An option that is absent from `given` leaves the choice to the environment, the file or the
  // default.
  loader.BindOptions(commandLine.Options(), given);
  return cfg;
}

// The agent configuration from these options (beside an id and a token), variables and YAML
// file text (empty: no file), the file written in `dir`.
auto ConfigFrom(tests::support::TempDir& dir, const std::map<std::string, std::string>& options, const Env& env,
                const std::string& file) {
  // Without an id AgentConfig stops at "missing agent id" before it reports on the TLS files, so
  // both basics are filled in. An entry in `options` may replace them.
  GivenOptions given{{"id", Value::Text("i")}, {"token", Value::Text("t")}};
  for (const auto& [name, value] : options) given[name] = Value::Text(value);
  Configurator cfg = AgentConfigurator(given, env);
  if (!file.empty()) {
    // The function returns a value, so ASSERT is not available. ADD_FAILURE marks the test as
    // failed and carries on.
    if (Error err = cfg.LoadConfigFile(dir.Write("agent.yaml", file))) ADD_FAILURE() << err.Text();
  }
  return cfg.AgentConfig();
}

struct SourceCase {
  std::string name;
  std::map<std::string, std::string> options;
  Env env;
  std::string file;  // YAML; empty: no file
};

TEST_F(TlsFilesTest, PathsComeFromEverySource) {
  // `other` is put only where a source must lose to a stronger one.
  const std::string ca = c_.Ca().path, other = c_.OtherCa().path;
  const std::string cert = c_.Client().cert.path, key = c_.Client().key.path;
  // Each setting is settled on its own: in the last case the option wins for tls-ca, the
  // environment wins for tls-cert, and the file supplies tls-key, which no other source gives. All
  // cases must therefore end in the same three paths.
  const std::vector<SourceCase> cases = {
      {"options", {{"tls-ca", ca}, {"tls-cert", cert}, {"tls-key", key}}, {}, ""},
      {"environment", {}, {{"COAP_TLS-CA", ca}, {"COAP_TLS-CERT", cert}, {"COAP_TLS-KEY", key}}, ""},
      {"file", {}, {}, "tls-ca: " + ca + "\ntls-cert: " + cert + "\ntls-key: " + key + "\n"},
      {"option over environment over file", {{"tls-ca", ca}}, {{"COAP_TLS-CA", other}, {"COAP_TLS-CERT", cert}},
       "tls-ca: " + other + "\ntls-cert: " + other + "\ntls-key: " + key + "\n"},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = ConfigFrom(dir_, c.options, c.env, c.file);
    ASSERT_TRUE(config.ok()) << config.error().Text();
    EXPECT_EQ(config->TlsCa, ca);
    EXPECT_EQ(config->TlsCert, cert);
    EXPECT_EQ(config->TlsKey, key);
    EXPECT_TRUE(config->Tls.Enabled);
    EXPECT_EQ(config->Tls.RootCerts, c_.Ca().pem);
    EXPECT_EQ(config->Tls.CertChain, c_.Client().cert.pem);
    EXPECT_EQ(config->Tls.PrivateKey, c_.Client().key.pem);
  }
}

TEST_F(TlsFilesTest, AgentConfigWithoutTlsSettingsIsPlaintext) {
  Configurator cfg = AgentConfigurator({{"id", Value::Text("i")}, {"token", Value::Text("t")}}, {});
  auto config = cfg.AgentConfig();
  ASSERT_TRUE(config.ok()) << config.error().Text();
  EXPECT_EQ(config->TlsCa, "");
  EXPECT_FALSE(config->Tls.Enabled);
}

TEST_F(TlsFilesTest, AgentConfigFailsOnABadFileAfterTheOtherChecks) {
  const std::string missing = dir_.Path() + "/missing.pem";
  {
    Configurator cfg = AgentConfigurator({{"id", Value::Text("i")}, {"token", Value::Text("t")}},
                                         {{"COAP_GATEWAY", "h:1"}, {"COAP_TLS-CA", missing}});
    auto config = cfg.AgentConfig();
    EXPECT_FALSE(config.ok());
    EXPECT_EQ(config.error().Text(), "cannot read the tls-ca file " + missing + ": No such file or directory");
  }
  {
    // A missing id is reported first.
    Configurator cfg = AgentConfigurator({{"token", Value::Text("t")}}, {{"COAP_TLS-CA", missing}});
    auto config = cfg.AgentConfig();
    // The same missing file is set here too, so the order of the checks decides which error
    // appears.
    EXPECT_EQ(config.error().Text(), "missing agent id");
  }
}

// The devices' DTLS files: from every source like the gateway's, checked at start-up with
// errors that name the setting and the file.
TEST_F(TlsFilesTest, DtlsFilesComeFromEverySourceAndAreChecked) {
  const std::string ca = c_.Ca().path, cert = c_.Client().cert.path, key = c_.Client().key.path;
  const std::string missing = dir_.Path() + "/missing.pem";
  // DTLS is stricter about the CA than the gateway's TLS: a client certificate without tls-ca
  // falls back to the system's roots, but dtls-cert without dtls-ca is refused.
  struct Case {
    std::string name;
    std::map<std::string, std::string> options;
    Env env;
    std::string file;
    std::string error;  // empty: the files are read
  } cases[] = {
      {"options", {{"dtls-ca", ca}, {"dtls-cert", cert}, {"dtls-key", key}}, {}, "", ""},
      {"environment", {}, {{"COAP_DTLS-CA", ca}, {"COAP_DTLS-CERT", cert}, {"COAP_DTLS-KEY", key}}, "", ""},
      {"file", {}, {}, "dtls-ca: " + ca + "\ndtls-cert: " + cert + "\ndtls-key: " + key + "\n", ""},
      {"missing CA", {{"dtls-ca", missing}}, {}, "",
       "cannot read the dtls-ca file " + missing + ": No such file or directory"},
      {"key given as CA", {{"dtls-ca", key}}, {}, "", "the dtls-ca file " + key + " holds no valid PEM certificate"},
      {"certificate without key", {{"dtls-ca", ca}, {"dtls-cert", cert}}, {}, "",
       "dtls-cert is set without dtls-key: mutual TLS needs both"},
      {"certificate without CA", {{"dtls-cert", cert}, {"dtls-key", key}}, {}, "",
       "dtls-cert is set without dtls-ca: device certificates are checked against dtls-ca"},
      {"key of another certificate", {{"dtls-ca", ca}, {"dtls-cert", cert}, {"dtls-key", c_.Server().key.path}}, {},
       "", "the dtls-key file " + c_.Server().key.path + " does not match the certificate in the dtls-cert file " + cert},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = ConfigFrom(dir_, c.options, c.env, c.file);
    if (!c.error.empty()) {
      // An expected error ends the case here, as the checks below need a config that was read.
      EXPECT_EQ(config.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(config.ok()) << config.error().Text();
    EXPECT_FALSE(config->Tls.Enabled) << "the gateway connection stays plain";
    EXPECT_TRUE(config->Dtls.Enabled);
    EXPECT_EQ(config->Dtls.RootCerts, c_.Ca().pem);
    EXPECT_EQ(config->Dtls.CertChain, c_.Client().cert.pem);
    EXPECT_EQ(config->Dtls.PrivateKey, c_.Client().key.pem);
  }
}

// ---------------------------------------------------------------------------------------
// A relative path in a file setting names a credential when the service manager hands the
// agent a credentials directory.

struct ResolveCase {
  std::string name;
  std::string path, directory;
  std::string want;
};

TEST(FilePathsTest, RelativePathsResolveAgainstTheCredentialsDirectory) {
  // Only strings are joined, so none of these paths has to exist: "./ca.pem" keeps its dot, and a
  // final slash on the directory is not doubled. An empty path stays empty, or an unset setting
  // would turn into the directory.
  const std::vector<ResolveCase> cases = {
      {"relative", "agent.key", "/run/credentials/coap-agent.service", "/run/credentials/coap-agent.service/agent.key"},
      {"relative in a subdirectory", "gw/ca.pem", "/run/c", "/run/c/gw/ca.pem"},
      {"dot first", "./ca.pem", "/run/c", "/run/c/./ca.pem"},
      {"directory with a final slash", "ca.pem", "/run/c/", "/run/c/ca.pem"},
      {"absolute", "/etc/ssl/certs/ca-certificates.crt", "/run/c", "/etc/ssl/certs/ca-certificates.crt"},
      {"unset setting", "", "/run/c", ""},
      {"relative without a directory", "agent.key", "", "agent.key"},
      {"absolute without a directory", "/etc/coap/agent.key", "", "/etc/coap/agent.key"},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveFilePath(c.path, c.directory), c.want);
  }
}

struct CredentialCase {
  std::string name;
  std::map<std::string, std::string> options;
  Env env;           // <dir> stands for the credentials directory
  std::string file;  // YAML; empty: no file
  std::string ca, cert, key;  // the paths AgentConfig gives, <dir> as above; empty: an error
  std::string error;          // the error when the paths are empty
};

TEST_F(TlsFilesTest, FileSettingsNameCredentials) {
  // Kept apart from dir_, where the YAML file goes, so the credentials are found only through
  // CREDENTIALS_DIRECTORY.
  tests::support::TempDir credentials;
  credentials.Write("ca.pem", c_.Ca().pem);
  credentials.Write("client.pem", c_.Client().cert.pem);
  credentials.Write("client.key", c_.Client().key.pem);
  const std::string absoluteCa = c_.Ca().path;
  // A relative path that the working directory is not expected to hold, so the lookup there fails
  // and the error shows the path as it was written, with no directory in front.
  const std::string missing = "no-such-credentials-dir/ca.pem";
  // The directory applies to a relative path from an option, the file or a variable alike, and is
  // decided for each setting: in the second case the absolute CA stays as it is while its
  // neighbours are resolved.
  const std::vector<CredentialCase> cases = {
      {"options", {{"tls-ca", "ca.pem"}, {"tls-cert", "client.pem"}, {"tls-key", "client.key"}},
       {{"CREDENTIALS_DIRECTORY", "<dir>"}}, "", "<dir>/ca.pem", "<dir>/client.pem", "<dir>/client.key", ""},
      {"file, an absolute path beside relative ones", {}, {{"CREDENTIALS_DIRECTORY", "<dir>"}},
       "tls-ca: " + absoluteCa + "\ntls-cert: client.pem\ntls-key: client.key\n", absoluteCa, "<dir>/client.pem",
       "<dir>/client.key", ""},
      {"environment settings",
       {},
       {{"CREDENTIALS_DIRECTORY", "<dir>/"}, {"COAP_TLS-CA", "ca.pem"}},
       "",
       "<dir>/ca.pem",
       "",
       "",
       ""},
      {"without the directory: the working directory", {{"tls-ca", missing}}, {}, "", "", "", "",
       "cannot read the tls-ca file " + missing + ": No such file or directory"},
      {"an empty directory variable is no directory", {{"tls-ca", missing}}, {{"CREDENTIALS_DIRECTORY", ""}}, "", "",
       "", "", "cannot read the tls-ca file " + missing + ": No such file or directory"},
      {"the agent's prefix does not apply", {{"tls-ca", missing}}, {{"COAP_CREDENTIALS_DIRECTORY", "<dir>"}}, "",
       "", "", "", "cannot read the tls-ca file " + missing + ": No such file or directory"},
  };
  auto expand = [&](std::string text) {
    for (size_t at; (at = text.find("<dir>")) != std::string::npos;) text.replace(at, 5, credentials.Path());
    return text;
  };
  for (const CredentialCase& c : cases) {
    SCOPED_TRACE(c.name);
    GivenOptions given{{"id", Value::Text("i")}, {"token", Value::Text("t")}};
    for (const auto& [name, value] : c.options) given[name] = Value::Text(value);
    Env env;
    // Only variables are expanded here. Options and the file keep their relative names, since
    // resolving those is what is tested.
    for (const auto& [name, value] : c.env) env[name] = expand(value);
    Configurator cfg = AgentConfigurator(given, env);
    if (!c.file.empty()) {
      Error err = cfg.LoadConfigFile(dir_.Write("agent.yaml", c.file));
      ASSERT_FALSE(err) << err.Text();
    }
    auto config = cfg.AgentConfig();
    // Empty ca and cert together mark a case that must fail. The case with environment settings
    // gives only a CA and counts as a success.
    if (c.ca.empty() && c.cert.empty()) {
      ASSERT_FALSE(config.ok());
      EXPECT_EQ(config.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(config.ok()) << config.error().Text();
    // TlsCa and its siblings hold the resolved path and not the text of the setting: ca.pem
    // becomes <dir>/ca.pem, with a single slash even where the variable already ends in one.
    EXPECT_EQ(config->TlsCa, expand(c.ca));
    EXPECT_EQ(config->TlsCert, expand(c.cert));
    EXPECT_EQ(config->TlsKey, expand(c.key));
    EXPECT_TRUE(config->Tls.Enabled);
    EXPECT_EQ(config->Tls.RootCerts, c_.Ca().pem);
    // Where only the CA is set, the certificate and the key must come back empty.
    EXPECT_EQ(config->Tls.CertChain, c.cert.empty() ? "" : c_.Client().cert.pem);
    EXPECT_EQ(config->Tls.PrivateKey, c.key.empty() ? "" : c_.Client().key.pem);
  }
}

}  // namespace
}  // namespace agentkit::agentconfig

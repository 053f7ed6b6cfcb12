// The coap-agent binary with TLS to the gateway: it serves commands over TLS and mutual TLS,
// keeps dialling while handshakes fail, and refuses to start with a TLS file it cannot use.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/agent_process.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/records.h"
#include "tests/support/test_certificates.h"

namespace {

using namespace std::chrono_literals;
using tests::support::AgentStart;
using tests::support::ChildProcess;
using tests::support::ExitStatus;
using tests::support::FakeGateway;
using tests::support::LogEntries;
using tests::support::ServingTls;
using tests::support::SharedCertificates;
using tests::support::TestCertificates;
using tests::support::WaitForLogEntries;
using tools::gatewaysim::ServerTls;
using ClientCerts = ServerTls::ClientCerts;

// Runs the agent binary as a child process and judges it from outside: by the acks and calls a
// fake gateway records, by stdout and stderr, and by the exit status. The fixture supplies one
// shared set of certificates, from which each case picks its files. Two tests start a gateway,
// launch the agent at its address, wait for a sign of progress and end in StopAndCheck; the third
// needs no gateway, because the agent must exit by itself.
const ExitStatus kExitedZero{true, 0, 0};
const ExitStatus kExitedOne{true, 1, 0};

// Fixes the binary to the one named by COAP_AGENT_BINARY, so a case supplies just the address, the
// TLS options and the environment. Callers assert the returned pointer before using it.
std::unique_ptr<ChildProcess> StartAgent(const std::string& gateway, std::vector<std::string> tlsArgs,
                                         std::map<std::string, std::string> env = {}) {
  return tests::support::StartAgent(COAP_AGENT_BINARY, gateway,
                                    AgentStart().With(std::move(tlsArgs)).Env(std::move(env)));
}

// Stops the agent with a signal and expects the orderly end; neither output holds the key.
void StopAndCheck(ChildProcess& agent) {
  // A failed ASSERT here leaves only this helper; the calling test carries on with its next
  // statement.
  ASSERT_TRUE(agent.Signal(SIGTERM));
  std::optional<ExitStatus> status = agent.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, kExitedZero);
  // The tab before and the newline after make this match an entry that ends with its message, with
  // no fields behind it.
  EXPECT_NE(agent.Stdout().find("\tExiting\n"), std::string::npos) << agent.Stdout();
  for (const auto* key : {&SharedCertificates().Client().key.pem, &SharedCertificates().Server().key.pem}) {
    // Skips the PEM header line, which is no secret, and takes the first 40 characters of the
    // key's body, so even a partial dump of the key is found.
    const std::string body = key->substr(key->find('\n') + 1, 40);
    EXPECT_EQ(agent.Stdout().find(body), std::string::npos);
    EXPECT_EQ(agent.Stderr().find(body), std::string::npos);
  }
}

class TlsProcessTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs on certificates that
  // could not be made.
  void SetUp() override { ASSERT_EQ(SharedCertificates().Error(), ""); }
  // `path`, a file of the certificates' directory, relative to that directory.
  std::string InDir(const std::string& path) const { return path.substr(c_.Dir().Path().size() + 1); }
  const TestCertificates& c_ = SharedCertificates();
};

TEST_F(TlsProcessTest, ServesCommandsOverTls) {
  struct Case {
    std::string name;
    ClientCerts server;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  // Each case reaches a working connection by another route. The environment names are the option
  // names in upper case behind COAP_, with the hyphen kept.
  const std::vector<Case> cases = {
      {"CA option", ClientCerts::kNone, {"--tls-ca", c_.Ca().path}, {}},
      {"mutual TLS from the environment",
       ClientCerts::kRequire,
       {},
       {{"COAP_TLS-CA", c_.Ca().path},
        {"COAP_TLS-CERT", c_.Client().cert.path},
        {"COAP_TLS-KEY", c_.Client().key.path}}},
      {"mutual TLS from options",
       ClientCerts::kRequire,
       {"--tls-ca=" + c_.Ca().path, "--tls-cert", c_.Client().cert.path, "--tls-key", c_.Client().key.path},
       {}},
      // As under systemd's LoadCredential=: relative names in the credentials directory.
      {"mutual TLS, relative paths in $CREDENTIALS_DIRECTORY",
       ClientCerts::kRequire,
       {"--tls-ca", InDir(c_.Ca().path), "--tls-cert", InDir(c_.Client().cert.path), "--tls-key",
        InDir(c_.Client().key.path)},
       {{"CREDENTIALS_DIRECTORY", c_.Dir().Path()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    gw.SetTls(ServingTls(c.server));
    ASSERT_TRUE(gw.Start());
    // Declared after the gateway, so the agent is destroyed first, also when an ASSERT leaves the
    // test early.
    auto agent = StartAgent(gw.Address(), c.args, c.env);
    ASSERT_TRUE(agent);
    // No command has been sent yet, so this first ack is the one the agent opens its stream with.
    // Waiting for it ensures there is a stream to send the command on.
    ASSERT_TRUE(gw.WaitForAcks(1, 10s)) << agent->Stdout() << agent->Stderr();
    EXPECT_EQ(gw.Acks()[0].status(), api::SUCCESS);
    std::optional<api::Ack> ack = gw.SendAndWait(tests::support::ThingCommand(7), 10s);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->status(), api::SUCCESS);
    // Exactly one call means that the opening ack and the command's ack travelled on the same
    // stream, without a reconnect in between.
    auto calls = gw.Calls(tests::support::kReceiveCommand);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Get("token"), "tok-9f8e7d");
    EXPECT_TRUE(LogEntries(agent->Stdout(), "Gateway connection failed").empty());
    StopAndCheck(*agent);
  }
}

TEST_F(TlsProcessTest, AFailedHandshakeIsRetriedUntilTheAgentIsStopped) {
  struct Case {
    std::string name;
    std::optional<ClientCerts> server;  // nullopt: plain HTTP/2
    std::vector<std::string> args;
    std::string reason;                 // the handshake's, in the log line
    // Only the last case overrides this, to listen on a loopback address that the server
    // certificate leaves out.
    std::string host = "127.0.0.1";     // where the gateway listens
  };
  const std::vector<Case> cases = {
      {"an unrelated CA", ClientCerts::kNone, {"--tls-ca", c_.OtherCa().path},
       "certificate verify failed: unable to get local issuer certificate"},
      {"mutual TLS without a client certificate", ClientCerts::kRequire, {"--tls-ca", c_.Ca().path},
       "the gateway requires a client certificate (tls-cert and tls-key)"},
      {"a gateway without TLS", std::nullopt, {"--tls-ca", c_.Ca().path}, "wrong version number"},
      // The server certificate names 127.0.0.1 and localhost only.
      {"a certificate that does not name the host", ClientCerts::kNone, {"--tls-ca", c_.Ca().path},
       "the gateway's certificate does not name 127.0.0.2", "127.0.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    if (c.server) gw.SetTls(ServingTls(*c.server));
    // Port 0 lets the system pick a free port, so the address can be read only after the start.
    ASSERT_TRUE(gw.Start(c.host, 0));
    auto agent = StartAgent(gw.Address(), c.args);
    ASSERT_TRUE(agent);
    // One entry shows a failed handshake; the second shows that the agent dialled again.
    ASSERT_TRUE(WaitForLogEntries(*agent, "Gateway connection failed", 2, 20s)) << agent->Stdout();
    // A zero timeout only polls: an empty result means the process has not exited.
    EXPECT_FALSE(agent->Wait(0ms).has_value());  // still running
    // The handshake comes before any HTTP/2 stream, so the gateway must not have seen one.
    EXPECT_EQ(gw.StreamCount(), 0u);
    StopAndCheck(*agent);
    EXPECT_TRUE(LogEntries(agent->Stdout(), "Restart").empty());
    // The closing quote and brace directly follow the reason, so any text added after it would
    // break the match.
    const std::string failed = "\tGateway connection failed\t{\"error\": \"rpc error: code = Unavailable desc = "
                               "connection error: failed to connect to " + gw.Address() +
                               ": TLS handshake failed: " + c.reason + "\"}\n";
    EXPECT_NE(agent->Stdout().find(failed), std::string::npos) << agent->Stdout();
  }
}

TEST_F(TlsProcessTest, AnUnusableFileStopsTheStart) {
  tests::support::TempDir dir;
  const std::string unreadable = dir.Write("unreadable.pem", c_.Ca().pem);
  chmod(unreadable.c_str(), 0);
  // The PEM markers are right but the body is not, so the file can be read and the failure comes
  // from parsing it.
  const std::string invalid =
      dir.Write("invalid.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  const std::string missing = dir.Path() + "/missing.pem";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;  // after "agent configuration error: "
  };
  // Covers files that cannot be read, cannot be parsed or do not belong together, and options that
  // lack their counterpart.
  std::vector<Case> cases = {
      {"missing CA", {"--tls-ca", missing}, "cannot read the tls-ca file " + missing + ": No such file or directory"},
      {"invalid PEM", {"--tls-ca", invalid}, "the tls-ca file " + invalid + " holds no valid PEM certificate"},
      {"certificate without key",
       {"--tls-ca", c_.Ca().path, "--tls-cert", c_.Client().cert.path},
       "tls-cert is set without tls-key: mutual TLS needs both"},
      {"key that does not match",
       {"--tls-cert", c_.Client().cert.path, "--tls-key", c_.Server().key.path},
       "the tls-key file " + c_.Server().key.path + " does not match the certificate in the tls-cert file " +
           c_.Client().cert.path},
      {"missing DTLS CA", {"--dtls-ca", missing}, "cannot read the dtls-ca file " + missing + ": No such file or directory"},
      {"DTLS certificate without CA",
       {"--dtls-cert", c_.Client().cert.path, "--dtls-key", c_.Client().key.path},
       "dtls-cert is set without dtls-ca: device certificates are checked against dtls-ca"},
  };
  if (geteuid() != 0) {  // root reads the file whatever its mode
    cases.push_back({"unreadable CA", {"--tls-ca", unreadable},
                     "cannot read the tls-ca file " + unreadable + ": Permission denied"});
  }
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing has to listen here: the files are checked before the agent dials.
    auto agent = StartAgent("127.0.0.1:1", c.args);
    ASSERT_TRUE(agent);
    std::optional<ExitStatus> status = agent->Wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, kExitedOne);
    const std::string err = agent->Stderr();
    EXPECT_TRUE(std::regex_search(err, stamp)) << err;
    // With the date and time removed, the whole of stderr must equal this one line, so a second
    // message would fail as well.
    EXPECT_EQ(std::regex_replace(err, stamp, ""), "agent configuration error: " + c.message + "\n");
    // Nothing after the banner: the supervisor never started.
    EXPECT_EQ(agent->Stdout().find("Connecting to the gateway"), std::string::npos);
    // The server key is the one passed in the mismatch case; the error may name its path but not
    // show its content.
    const std::string keyBody = c_.Server().key.pem.substr(c_.Server().key.pem.find('\n') + 1, 40);
    EXPECT_EQ(err.find(keyBody), std::string::npos);
  }
}

}  // namespace

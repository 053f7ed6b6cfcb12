// TLS on the gateway connection: dialling a gateway that serves TLS, with and without client
// certificates, and the supervisor treating a failed handshake like a refused connection.
#include <signal.h>

#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "agentkit/agentconfig/tls_files.h"
#include "agentkit/rpc/client.h"
#include "agentkit/rpc/dial.h"
#include "tests/agentkit/rpc/rpc_fixtures.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/test_certificates.h"

namespace agentkit::rpc {
namespace {

using namespace rpctest;
using agentconfig::TlsMaterial;
using tests::support::ServingTls;
using tests::support::SharedCertificates;
using tests::support::TestCertificates;
using tools::gatewaysim::ServerTls;
using ClientCerts = ServerTls::ClientCerts;

// The error of a dial whose handshake failed: the same as for a refused connection, and with TLS
// on the agent's side followed by the handshake's reason.
const std::string kConnectionFailed = "rpc error: code = Unavailable desc = connection error: failed to connect to ";
const std::string kUnknownCa = "certificate verify failed: unable to get local issuer certificate";
const std::string kNoClientCert = "the gateway requires a client certificate (tls-cert and tls-key)";
const std::string kClientCertRefused =
    "the gateway closed the connection after the handshake; it may not accept the client certificate";
const std::string kNotTls = "wrong version number";

std::string HandshakeFailed(const std::string& address, const std::string& reason) {
  if (reason.empty()) return kConnectionFailed + address;
  return kConnectionFailed + address + ": TLS handshake failed: " + reason;
}

// The server certificate names 127.0.0.1 and localhost, not this other loopback address.
const std::string kUnnamedHost = "127.0.0.2";
const std::string kNameMismatch = "the gateway's certificate does not name " + kUnnamedHost;

enum class Trust { kPlaintext, kRightCa, kOtherCa, kRightCaWithClientCert, kClientCertOnly };

// The agent's side as the configuration reads it from the certificate files.
TlsMaterial AgentTls(Trust trust) {
  const TestCertificates& c = SharedCertificates();
  Result<TlsMaterial> read = TlsMaterial{};
  switch (trust) {
    case Trust::kPlaintext:
      read = agentconfig::ReadTlsFiles("", "", "");
      break;
    case Trust::kRightCa:
      read = agentconfig::ReadTlsFiles(c.Ca().path, "", "");
      break;
    case Trust::kOtherCa:
      read = agentconfig::ReadTlsFiles(c.OtherCa().path, "", "");
      break;
    case Trust::kRightCaWithClientCert:
      read = agentconfig::ReadTlsFiles(c.Ca().path, c.Client().cert.path, c.Client().key.path);
      break;
    case Trust::kClientCertOnly:
      // No CA bundle: the server is checked against the system's roots, which do not hold the
      // test CA.
      read = agentconfig::ReadTlsFiles("", c.Client().cert.path, c.Client().key.path);
      break;
  }
  EXPECT_TRUE(read.ok()) << read.error().Text();
  return read.value_or(TlsMaterial{});
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SharedCertificates().Error(), ""); }

  ScopePtr root_ = Scope::Root();
};

struct DialCase {
  std::string name;
  std::optional<ClientCerts> server;  // nullopt: plain HTTP/2
  Trust agent;
  bool connects;
  std::string reason = "";        // of a failed handshake; empty: the plain connection error
  std::string host = "127.0.0.1";  // where the gateway listens
  bool otherClientCa = false;      // the gateway verifies client certificates with an unrelated CA
};

TEST_F(TlsTest, DialSucceedsOnlyWithMatchingTrustAndFailsAtOnceOtherwise) {
  const std::vector<DialCase> cases = {
      {"plaintext both sides", std::nullopt, Trust::kPlaintext, true},
      {"the gateway's CA", ClientCerts::kNone, Trust::kRightCa, true},
      {"the gateway's CA, client certificate offered but not asked for", ClientCerts::kNone,
       Trust::kRightCaWithClientCert, true},
      {"an unrelated CA", ClientCerts::kNone, Trust::kOtherCa, false, kUnknownCa},
      {"no CA bundle: the system's roots", ClientCerts::kNone, Trust::kClientCertOnly, false, kUnknownCa},
      {"a certificate that does not name the host", ClientCerts::kNone, Trust::kRightCa, false, kNameMismatch,
       kUnnamedHost},
      {"plaintext agent, TLS gateway", ClientCerts::kNone, Trust::kPlaintext, false},
      {"TLS agent, plaintext gateway", std::nullopt, Trust::kRightCa, false, kNotTls},
      {"mutual TLS with a client certificate", ClientCerts::kRequire, Trust::kRightCaWithClientCert, true},
      {"mutual TLS without a client certificate", ClientCerts::kRequire, Trust::kRightCa, false, kNoClientCert},
      {"mutual TLS with a client certificate the gateway does not trust", ClientCerts::kRequire,
       Trust::kRightCaWithClientCert, false, kClientCertRefused, "127.0.0.1", true},
      {"client certificate requested, none given", ClientCerts::kRequest, Trust::kRightCa, true},
      {"client certificate requested and given", ClientCerts::kRequest, Trust::kRightCaWithClientCert, true},
  };
  for (const DialCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    if (c.server) {
      ServerTls serving = ServingTls(*c.server);
      if (c.otherClientCa) serving.clientRootCerts = SharedCertificates().OtherCa().pem;
      gw.SetTls(serving);
    }
    ASSERT_TRUE(gw.Start(c.host, 0));
    // A limit far above a handshake: a failure must come from the handshake, not the limit.
    auto channel = Dial(gw.Address(), root_, 30s, AgentTls(c.agent));
    if (c.connects) {
      EXPECT_TRUE(channel.ok()) << channel.error().Text();
      EXPECT_NE(channel.value_or(nullptr), nullptr);
    } else {
      EXPECT_FALSE(channel.ok());
      EXPECT_EQ(channel.error().Text(), HandshakeFailed(gw.Address(), c.reason));
      EXPECT_EQ(CodeOf(channel.error()), Code::kUnavailable);
    }
  }
}

TEST_F(TlsTest, AGatewayThatIsNotListeningGivesNoHandshakeReason) {
  FakeGateway gw;
  gw.SetTls(ServingTls(ClientCerts::kNone));
  ASSERT_TRUE(gw.Start());
  const std::string address = gw.Address();
  gw.Stop();
  auto channel = Dial(address, root_, 30s, AgentTls(Trust::kRightCa));
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.error().Text(), kConnectionFailed + address);
  EXPECT_EQ(CodeOf(channel.error()), Code::kUnavailable);
}

// The supervisor's side: a handshake that fails is logged as a failed connection and dialled
// again, without a restart and without ending the agent.
class TlsSupervisorTest : public TlsTest {
 protected:
  void TearDown() override {
    if (run_.valid()) {
      signals_->Offer(SIGTERM);
      EXPECT_EQ(run_.wait_for(10s), std::future_status::ready);
    }
  }

  void Run(const std::string& address, Trust trust) {
    agentconfig::Config config = TestConfig(address);
    config.Tls = AgentTls(trust);
    ClientOptions options;
    options.timing.initialInterval = 1ms;
    options.timing.maxInterval = 60ms;
    options.timing.dialPause = 10ms;
    options.timing.dialLimit = 30s;
    options.logSink = log_;
    options.signals = signals_;
    auto supervisor = std::shared_ptr<Client>(NewClient(config, options));
    run_ = std::async(std::launch::async,
                      [supervisor, agent = agent_, root = root_] { supervisor->Run(agent, root); });
  }

  bool Ended(std::chrono::milliseconds timeout) {
    if (run_.wait_for(timeout) != std::future_status::ready) return false;
    run_.get();
    return true;
  }

  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  std::shared_ptr<RecordingAgent> agent_ = std::make_shared<RecordingAgent>();
  std::shared_ptr<Queue<int>> signals_ = std::make_shared<Queue<int>>(1);
  std::future<void> run_;
};

TEST_F(TlsSupervisorTest, ServesCommandsOverMutualTls) {
  FakeGateway gw;
  gw.SetTls(ServingTls(ClientCerts::kRequire));
  ASSERT_TRUE(gw.Start());
  Run(gw.Address(), Trust::kRightCaWithClientCert);
  ASSERT_TRUE(gw.WaitForAcks(1, 10s));
  std::optional<api::Ack> ack = gw.SendAndWait(ThingCmd(1), 10s);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->status(), api::SUCCESS);
  auto calls = gw.Calls(tests::support::kReceiveCommand);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Get("token"), "tok-secret-123");
  EXPECT_EQ(log_->Count("Gateway connection failed"), 0u);
}

struct RefusedHandshakeCase {
  std::string name;
  ClientCerts server;
  Trust agent;
  std::string reason;
  std::string host = "127.0.0.1";
};

TEST_F(TlsSupervisorTest, AFailedHandshakeIsRetriedLikeARefusedConnection) {
  const std::vector<RefusedHandshakeCase> cases = {
      {"an unrelated CA", ClientCerts::kNone, Trust::kOtherCa, kUnknownCa},
      {"a certificate that does not name the host", ClientCerts::kNone, Trust::kRightCa, kNameMismatch, kUnnamedHost},
      {"mutual TLS without a client certificate", ClientCerts::kRequire, Trust::kRightCa, kNoClientCert},
  };
  for (const RefusedHandshakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<LogCapture>();
    FakeGateway gw;
    gw.SetTls(ServingTls(c.server));
    ASSERT_TRUE(gw.Start(c.host, 0));
    Run(gw.Address(), c.agent);
    ASSERT_TRUE(log_->WaitFor("Gateway connection failed", 3, 10s));
    // Taken before the signal: a dial that the signal cuts short fails with the cancellation.
    const std::vector<std::string> failed = log_->WithMessage("Gateway connection failed");
    // The agent is still running and has never been handed a connection.
    EXPECT_FALSE(Ended(0ms));
    signals_->Offer(SIGTERM);
    ASSERT_TRUE(Ended(10s));
    EXPECT_TRUE(agent_->Calls().empty());
    EXPECT_EQ(gw.StreamCount(), 0u);
    EXPECT_EQ(log_->Count("Restart"), 0u);
    EXPECT_EQ(log_->Count("Gateway communication error"), 0u);
    for (const auto& line : failed) {
      EXPECT_EQ(line, "warn\tGateway connection failed\t{\"error\": \"" + HandshakeFailed(gw.Address(), c.reason) + "\"}");
    }
    EXPECT_EQ(MessageOf(log_->Lines().back()), "Exiting");
  }
}

TEST_F(TlsSupervisorTest, ConnectsOnceTheGatewayServesTheExpectedTls) {
  // The gateway first serves plain HTTP/2: the agent's handshakes fail until it serves TLS.
  FakeGateway gw;
  ASSERT_TRUE(gw.Start());
  Run(gw.Address(), Trust::kRightCa);
  ASSERT_TRUE(log_->WaitFor("Gateway connection failed", 2, 10s));
  gw.SetTls(ServingTls(ClientCerts::kNone));
  ASSERT_TRUE(gw.Restart());
  ASSERT_TRUE(gw.WaitForAcks(1, 10s));
  EXPECT_EQ(gw.SendAndWait(ThingCmd(3), 10s)->status(), api::SUCCESS);
  EXPECT_EQ(log_->Count("Restart"), 0u);
}

}  // namespace
}  // namespace agentkit::rpc

// Secured (DTLS) devices against Debian's libcoap DTLS servers: failed handshakes fail the
// connect with their reason, and a device that loses its session is polled again by itself.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "agentkit/logger/logger.h"
#include "agentkit/runtime/scope.h"
#include "device/coap_device.h"
#include "device/configuration.h"
#include "tests/support/device_calls.h"
#include "tests/support/coap_profiles.h"
#include "tests/support/dtls_coap_server.h"
#include "tests/support/recording_readings.h"
#include "tests/support/records.h"
#include "tests/support/test_certificates.h"

namespace device {
namespace {

using agentkit::runtime::Scope;
using agentkit::thingstate::ThingStatus;
using tests::support::ConnectNow;
using tests::support::DtlsCoapServer;
using tests::support::DtlsServerOptions;
using tests::support::Members;
using tests::support::RecordingReadings;
using tests::support::Struct;
using tests::support::Text;
using namespace std::chrono_literals;

constexpr int32_t kStringType = 9;

// Gives the value MakeDevice stores as the "security" member of a configuration.
google::protobuf::Value PskMembers(const std::string& identity, const std::string& key) {
  return Struct({{"mode", Text("psk")}, {"identity", Text(identity)}, {"key", Text(key)}});
}

class SecuredDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp at once and keeps the test body from running, so the
    // certificates are not looked at either.
    if (!tests::support::DtlsServersInstalled()) GTEST_SKIP() << "libcoap3-bin is not installed";
    ASSERT_EQ(certificates_.Error(), "");
  }

  // A device of `address` ("127.0.0.1:port") with `security`, reading "time" every `rate`.
  std::shared_ptr<Device> MakeDevice(const std::string& address, const google::protobuf::Value& security,
                                     std::shared_ptr<const coap::DtlsTrust> trust = nullptr,
                                     double rateMs = 100) {
    Env env(loop_, settings_);
    env.dtlsTrust = std::move(trust);
    auto device = NewCoapDevice(7, env, agentkit::logger::Logger(), readings_->Handler());
    const size_t colon = address.rfind(':');
    Members members = tests::support::ValidMembers(address.substr(0, colon), std::stod(address.substr(colon + 1)), rateMs);
    // Replaces any "security" that ValidMembers may have put in.
    members["security"] = security;
    const gateway::Config config = tests::support::MakeConfig(members);
    // Checked against the same trust the device gets, so a refused configuration shows here and
    // not as a puzzling connect error. `trust` itself was moved from above, hence env.dtlsTrust.
    // It is an EXPECT because ASSERT macros cannot be used in a function that returns a value.
    EXPECT_FALSE(ValidateConfiguration(config, env.dtlsTrust));
    device->SaveConfiguration(config);
    // The polling test recognises a good reading by this property's name.
    device->SaveProperty(tests::support::PathProperty("time", kStringType, "time"));
    return device;
  }

  // A CA that cannot be read records a failure and yields null, the same value MakeDevice takes
  // for no trust at all.
  std::shared_ptr<const coap::DtlsTrust> Trust(const tests::support::PemFile& ca) {
    auto trust = coap::DtlsTrust::FromPem(ca.pem, "", "");
    EXPECT_FALSE(trust.error()) << trust.error().Text();
    return trust.value_or(nullptr);
  }

  const tests::support::TestCertificates& certificates_ = tests::support::SharedCertificates();
  coap::Settings settings_ = [] {
    coap::Settings s = tests::support::FastCoap();
    // The cases that end in "handshake timed out" have to sit through this limit, so it sets how
    // long they take.
    s.handshakeLimit = 1500ms;
    s.handshakeBackoff = 50ms;
    return s;
  }();
  coap::EventLoop loop_{"test-io"};
  std::shared_ptr<RecordingReadings> readings_ = std::make_shared<RecordingReadings>();
};

TEST_F(SecuredDeviceTest, FailedHandshakesFailTheConnectWithTheirReason) {
  const auto& c = certificates_;
  const google::protobuf::Value certificateMode = Struct({{"mode", Text("certificate")}});
  struct Case {
    const char* name;
    DtlsServerOptions server;
    google::protobuf::Value security;
    // Points into the shared certificates, which have to outlive the table.
    const tests::support::PemFile* trustedCa;  // null: no dtls-ca
    bool plainPort;
    // A wrong key and a wrong identity expect the same text, which is why its hint names both. The
    // plain port never gets as far as a key exchange, so its reason carries no hint.
    std::string reason;  // what the error text says after "DTLS handshake failed: "
  } cases[] = {
      {"wrong key", {.pskKey = "right-key-1"}, PskMembers("agent", "wrong-key-1"), nullptr, false,
       "handshake timed out after the key exchange (wrong key or identity?)"},
      {"wrong identity", {.pskKey = "right-key-1", .identity = "agent"}, PskMembers("intruder", "right-key-1"),
       nullptr, false, "handshake timed out after the key exchange (wrong key or identity?)"},
      {"plain port", {.pskKey = "right-key-1"}, PskMembers("agent", "right-key-1"), nullptr, true,
       "handshake timed out"},
      {"certificate from another CA", {.certFile = c.Server().cert.path, .keyFile = c.Server().key.path},
       certificateMode, &c.OtherCa(), false, "certificate verify failed: unable to get local issuer certificate"},
      {"expired certificate", {.certFile = c.ExpiredServer().cert.path, .keyFile = c.ExpiredServer().key.path},
       certificateMode, &c.Ca(), false, "certificate verify failed: certificate has expired"},
      {"server-name mismatch", {.certFile = c.Server().cert.path, .keyFile = c.Server().key.path},
       Struct({{"mode", Text("certificate")}, {"server-name", Text("sensor.example")}}), &c.Ca(), false,
       "certificate verify failed: hostname mismatch"},
  };
  for (const Case& test : cases) {
    // Each case gets its own server and device, so no session or status carries over. The device
    // is declared later and so is let go before its server.
    DtlsCoapServer server(test.server);
    ASSERT_EQ(server.Error(), "") << test.name;
    const std::string address = test.plainPort ? server.PlainAddress() : server.DtlsAddress();
    auto device = MakeDevice(address, test.security, test.trustedCa ? Trust(*test.trustedCa) : nullptr);
    const agentkit::Error err = ConnectNow(*device);
    // Compared whole, so the address and the prefix are pinned along with the reason.
    EXPECT_EQ(err.Text(), "could not open connection to '" + address + "': DTLS handshake failed: " + test.reason)
        << test.name;
    // The expected code follows from the reason: one with "timed out" in it means
    // kDeadlineExceeded, and the certificate failures mean kFailedPrecondition.
    EXPECT_EQ(agentkit::CodeOf(err), test.reason.find("timed out") != std::string::npos
                                         ? agentkit::Code::kDeadlineExceeded
                                         : agentkit::Code::kFailedPrecondition)
        << test.name;
    EXPECT_EQ(device->Status(), ThingStatus("error")) << test.name;
    EXPECT_FALSE(device->IsConnected()) << test.name;
    // Both "right-key-1" and "wrong-key-1" end in "key-1", so this one search shows that neither
    // key leaks into the error text. The hint's "wrong key or identity" does not match it.
    EXPECT_EQ(err.Text().find("key-1"), std::string::npos) << test.name;
  }
}

// A wrong pre-shared key shows as such whatever the device answers once the keys were
// exchanged: libcoap's OpenSSL build stays silent (the handshake times out), its GnuTLS build
// answers with an alert.
TEST_F(SecuredDeviceTest, AWrongKeyIsNamedAgainstBothLibcoapDtlsServers) {
  for (const char* program : {"coap-server-openssl", "coap-server-gnutls"}) {
    // Adds the program's name to any failure in this round, as the checks below do not name it.
    SCOPED_TRACE(program);
    DtlsCoapServer server(DtlsServerOptions{.program = program, .pskKey = "right-key-1"});
    ASSERT_EQ(server.Error(), "");
    auto device = MakeDevice(server.DtlsAddress(), PskMembers("agent", "wrong-key-1"));
    const std::string text = ConnectNow(*device).Text();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that yields 0 on a match. The text between prefix and hint is left open because the two
    // servers fail the handshake in different ways.
    EXPECT_EQ(text.rfind("could not open connection to '" + server.DtlsAddress() + "': DTLS handshake failed: ", 0), 0u)
        << text;
    const std::string hint = "(wrong key or identity?)";
    // The size is compared first because the unsigned subtraction would wrap around for a text
    // shorter than the hint.
    EXPECT_TRUE(text.size() > hint.size() && text.compare(text.size() - hint.size(), hint.size(), hint) == 0) << text;
    EXPECT_EQ(text.find("key-1"), std::string::npos) << text;
  }
}

TEST_F(SecuredDeviceTest, PollingResumesAfterTheDeviceLostItsSession) {
  DtlsCoapServer server(DtlsServerOptions{.pskKey = "right-key-1"});
  ASSERT_EQ(server.Error(), "");
  auto device = MakeDevice(server.DtlsAddress(), PskMembers("agent", "right-key-1"));
  ASSERT_FALSE(ConnectNow(*device));
  // A reading counts as good only if it holds values and "time" is among them.
  auto read = [](const Reading& r) { return r.values.has_value() && r.values->count("time") == 1; };
  ASSERT_TRUE(readings_->NextWhere(read, 10s)) << "a reading before the restart";

  // The device reboots: its sessions are gone, and the agent's records mean nothing to it.
  readings_->Drain();
  // Older readings were drained first, so that a failure from before the restart cannot pass for
  // the loss of the session.
  ASSERT_TRUE(server.Restart()) << server.Error();
  // Waiting for a bad reading first gives the next wait its meaning: without it, a good reading
  // from the old session could be taken for resumed polling.
  ASSERT_TRUE(readings_->NextWhere([](const Reading& r) { return !r.values.has_value() || r.error; }, 10s))
      << "the session's loss shows in a reading";
  // The test does not connect again itself, so a good reading here means that the device set up
  // the new session on its own.
  ASSERT_TRUE(readings_->NextWhere(read, 10s)) << "polling resumed over a new session";
  EXPECT_EQ(device->Status(), ThingStatus("online"));
  // Ends the polling while the server is still there to be polled.
  device->Disconnect();
}

}  // namespace
}  // namespace device

// Secured connections against Debian's DTLS CoAP servers on loopback, and the session alone.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "device/metrics.h"
#include "device/coap/connection.h"
#include "device/coap/dtls_session.h"
#include "device/coap/clock.h"
#include "tests/support/coap_client.h"
#include "tests/support/coap_profiles.h"
#include "tests/support/dtls_coap_server.h"
#include "tests/support/poll_until.h"
#include "tests/support/test_certificates.h"
#include "tests/support/udp_relay.h"
#include "tools/devicesim/simulated_device.h"

namespace device::coap {
namespace {

using tests::support::DtlsCoapServer;
using tests::support::DtlsServerOptions;
using tests::support::FastCoap;
using tests::support::Get;
using tests::support::Put;

constexpr uint16_t kTextPlain = 0;

Security Psk(std::string identity, std::string key) {
  Security security;
  security.mode = Security::Mode::kPsk;
  security.identity = std::move(identity);
  security.key = std::move(key);
  return security;
}

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Skipping in SetUp keeps the test body from running, so a machine without the server programs
// reports these tests as skipped instead of failed.
class DtlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tests::support::DtlsServersInstalled()) GTEST_SKIP() << "libcoap3-bin is not installed";
  }
  // Reads settings_ at the time of the call, so a test that wants other limits must change them
  // before it dials. A failed dial gives null, which the tests check before they use the
  // connection.
  std::shared_ptr<Connection> Dial(const std::string& address, const Security& security) {
    auto dialled = Connection::Dial(loop_, settings_, address, security);
    EXPECT_FALSE(dialled.error()) << dialled.error().Text();
    return dialled.value_or(nullptr);
  }

  Settings settings_ = [] {
    Settings s = FastCoap();
    s.handshakeLimit = std::chrono::milliseconds(3000);
    return s;
  }();
  EventLoop loop_{"test-io"};
};

struct InteropCase {
  const char* program;
};

// Joins the fixture with a parameter, so every TEST_P below runs once for each server program.
class DtlsInteropTest : public DtlsTest, public ::testing::WithParamInterface<InteropCase> {};

TEST_P(DtlsInteropTest, PskWriteThenReadBack) {
  DtlsCoapServer server(DtlsServerOptions{.program = GetParam().program, .pskKey = "secret-key"});
  ASSERT_EQ(server.Error(), "");
  auto connection = Dial(server.DtlsAddress(), Psk("agent", "secret-key"));
  ASSERT_TRUE(connection);
  // Makes the session before the first request, so a handshake failure is reported here and not as
  // a failed put. The call is optional: other tests let the first request bring the session up.
  ASSERT_FALSE(connection->Establish(nullptr, std::chrono::seconds(10)));
  RequestResult put = Put(*connection, "/example_data", kTextPlain, Bytes("21.5"));
  ASSERT_FALSE(put.error()) << put.error().Text();
  // The upper three bits of a CoAP code are its class. 2.01 is 65 and 2.04 is 68, and both give 2
  // when shifted by 5, so the check holds whether the resource was created or changed.
  EXPECT_EQ(put->code >> 5, 2) << "a success code (2.01 Created the first time)";
  RequestResult got = Get(*connection, "/example_data");
  ASSERT_FALSE(got.error()) << got.error().Text();
  EXPECT_EQ(got->code, codes::kContent);
  EXPECT_EQ(got->BodyText(), "21.5");
  connection->Close(agentkit::runtime::ErrCanceled);
}

TEST_P(DtlsInteropTest, CertificatesBothWaysThenRead) {
  const auto& certificates = tests::support::SharedCertificates();
  ASSERT_EQ(certificates.Error(), "");
  // Both ends get the same CA: the server to check the agent's certificate, and the agent, through
  // the trust object below, to check the server's.
  DtlsCoapServer server(DtlsServerOptions{.program = GetParam().program,
                                          .certFile = certificates.Server().cert.path,
                                          .keyFile = certificates.Server().key.path,
                                          .clientCa = certificates.Ca().path});
  ASSERT_EQ(server.Error(), "");
  auto trust = DtlsTrust::FromPem(certificates.Ca().pem, certificates.Client().cert.pem, certificates.Client().key.pem);
  ASSERT_FALSE(trust.error()) << trust.error().Text();
  Security security;
  security.mode = Security::Mode::kCertificate;
  security.serverName = "localhost";
  security.trust = *trust;
  auto connection = Dial(server.DtlsAddress(), security);
  ASSERT_TRUE(connection);
  // There is no Establish before this, so the request itself has to start the handshake and wait
  // for it.
  RequestResult got = Get(*connection, "/time");
  ASSERT_FALSE(got.error()) << got.error().Text();
  EXPECT_EQ(got->code, codes::kContent);
  EXPECT_FALSE(got->body.empty());
}

// A lost session is made again. A device that restarted takes a ClientHello from the old port
// as a new session. One that still keeps the old session (the agent dropped it after a request
// went unanswered, and its close_notify was lost) ignores that ClientHello, as libcoap's
// servers do until the session expires: the handshake after that is made from another port.
// The requests meanwhile fail; none waits for more than its limit.
TEST_P(DtlsInteropTest, ALostSessionIsMadeAgain) {
  struct Case {
    const char* name;
    bool restart;    // the device restarts; otherwise its answers stop for a while
    bool samePort;   // the new session comes from the old port
  } cases[] = {{"the device restarted", true, true}, {"the device still keeps the session", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DtlsCoapServer server(DtlsServerOptions{.program = GetParam().program, .pskKey = "secret-key"});
    ASSERT_EQ(server.Error(), "");
    // The relay stands between the agent and the server's DTLS port, one above its plain port, so
    // the test can count handshakes and hold answers back without touching either end.
    tests::support::UdpRelay relay(static_cast<uint16_t>(server.Port() + 1));
    ASSERT_EQ(relay.Error(), "");
    // Must come before the session is lost. If the close_notify got through, the server would end
    // its session too and the second case would no longer differ from the first.
    relay.DropClientAlerts();
    auto connection = Dial(relay.Address(), Psk("agent", "secret-key"));
    ASSERT_TRUE(connection);
    RequestResult first = Get(*connection, "/time");
    ASSERT_FALSE(first.error()) << first.error().Text();
    const uint16_t port = connection->LocalPortForTesting();
    ASSERT_EQ(relay.ClientHellos(), 2) << "a ClientHello and its repeat with the cookie";

    if (c.restart) {
      ASSERT_TRUE(server.Restart()) << server.Error();
    } else {
      // The answers to the request and its two repetitions come after its limit.
      relay.HoldFromServer(3, std::chrono::milliseconds(1000));
    }
    RequestResult lost = Get(*connection, "/time");
    EXPECT_TRUE(lost.error()) << "an answer through a session the device no longer has";
    // Starts from the failed result, so that the loop below sends at least one more request.
    RequestResult again = lost;
    // A failed handshake holds the next one back for a second or two.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (again.error() && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      again = Get(*connection, "/time");
    }
    ASSERT_FALSE(again.error()) << again.error().Text();
    // One full handshake takes two ClientHellos, so two take four. More are accepted, because
    // attempts that fail in between add their own.
    EXPECT_GE(relay.ClientHellos(), 4) << "a second handshake";
    EXPECT_EQ(connection->LocalPortForTesting() == port, c.samePort);
    connection->Close(agentkit::runtime::ErrCanceled);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, DtlsInteropTest,
                         ::testing::Values(InteropCase{"coap-server-openssl"}, InteropCase{"coap-server-gnutls"}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the part
                           // with the dashes is cut off: "coap-server-openssl" becomes "openssl".
                           return std::string(info.param.program).substr(std::string("coap-server-").size());
                         });

// Datagrams an attacker on the path can send to the agent's socket: none may cost the session.
TEST_F(DtlsTest, HostileDatagramsAreDroppedAndTheSessionSurvivesUntilItsCloseNotify) {
  DtlsCoapServer server(DtlsServerOptions{.pskKey = "secret-key"});
  ASSERT_EQ(server.Error(), "");
  tests::support::UdpRelay relay(static_cast<uint16_t>(server.Port() + 1));
  ASSERT_EQ(relay.Error(), "");
  auto connection = Dial(relay.Address(), Psk("agent", "secret-key"));
  ASSERT_TRUE(connection);
  ASSERT_FALSE(connection->Establish(nullptr, std::chrono::seconds(10)));
  // Taken after the handshake is complete, so that a later rise can only come from a new one.
  const int hellos = relay.ClientHellos();

  // A DTLS 1.2 record: type, version, epoch, sequence number 9, length, body.
  auto record = [](uint8_t type, uint16_t epoch, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out(13 + body.size(), 0);
    out[0] = type;
    out[1] = 0xfe;
    out[2] = 0xfd;
    out[3] = static_cast<uint8_t>(epoch >> 8);
    out[4] = static_cast<uint8_t>(epoch);
    out[10] = 9;
    out[11] = static_cast<uint8_t>(body.size() >> 8);
    out[12] = static_cast<uint8_t>(body.size());
    std::copy(body.begin(), body.end(), out.begin() + 13);
    return out;
  };
  std::vector<uint8_t> junk(200);
  // A fixed formula instead of random bytes, so a failure can be repeated with the same data. It
  // starts 11, 48, 85 and wraps at 256.
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 37 + 11);
  // The cases fail at different depths: some are no DTLS record at all, some have a header that
  // does not fit the session, and one has a fitting header and epoch but fails only when
  // decrypted. Epoch 1 is the one in use after the first handshake; epoch 0 is unencrypted.
  const struct {
    const char* name;
    std::vector<uint8_t> datagram;
  } cases[] = {
      {"garbage", junk},
      {"a plain CoAP message", {0x40, 0x01, 0x12, 0x34}},
      {"application data of an unknown epoch", record(23, 7, junk)},
      {"application data of the current epoch with a bad tag", record(23, 1, junk)},
      {"a ClientHello-shaped record", record(22, 0, {1, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 100, 0xfe, 0xfd})},
      {"a fatal alert in the clear", record(21, 0, {2, 40})},
      {"a record longer than its datagram", [&] {
         auto r = record(23, 1, {1, 2, 3});
         // Overwrites the low length byte, so the header promises 200 bytes where 3 follow.
         r[12] = 200;
         return r;
       }()},
      {"an empty datagram", {}},
  };
  for (const auto& c : cases) {
    // Many copies in a row, followed by a real request, show that neither one bad datagram nor a
    // run of them uses up the session.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(relay.Inject(c.datagram)) << c.name;
    RequestResult got = Get(*connection, "/time");
    ASSERT_FALSE(got.error()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->code, codes::kContent) << c.name;
  }
  // Without this check a session that was lost and quietly made again would pass, since the
  // requests would still succeed.
  EXPECT_EQ(relay.ClientHellos(), hellos) << "no new handshake was needed";

  // The bad records must not have drawn an alert from the agent. Zero here also makes the single
  // alert counted after Close the close_notify.
  EXPECT_EQ(relay.ClientAlerts(), 0);
  connection->Close(agentkit::runtime::ErrCanceled);
  EXPECT_TRUE(tests::support::PollUntil([&] { return relay.ClientAlerts() == 1; })) << "a close_notify on close";
}

// A flight the device does not answer goes again after 1 s, and the metric counts it.
TEST_F(DtlsTest, AnUnansweredFlightIsSentAgainAndCounted) {
  DtlsCoapServer server(DtlsServerOptions{.pskKey = "secret-key"});
  ASSERT_EQ(server.Error(), "");
  // The plain CoAP port ignores DTLS records: nothing ever answers.
  tests::support::UdpRelay relay(server.Port());
  ASSERT_EQ(relay.Error(), "");
  // Leaves room for the repeat at 1 s but not for a further one, so exactly two ClientHellos are
  // expected. It is also far below the 10 s given to Establish, so the handshake's own limit is
  // the one that ends the wait.
  settings_.handshakeLimit = std::chrono::milliseconds(1500);
  // The counter belongs to the whole process and other tests may have raised it, so only the
  // difference is compared.
  const uint64_t before = device::Metrics().dtlsRetransmissions.Value();
  auto connection = Dial(relay.Address(), Psk("agent", "secret-key"));
  ASSERT_TRUE(connection);
  const agentkit::Error failed = connection->Establish(nullptr, std::chrono::seconds(10));
  EXPECT_EQ(failed.Text(), "DTLS handshake failed: handshake timed out");
  EXPECT_TRUE(tests::support::PollUntil([&] { return relay.ClientHellos() == 2; })) << relay.ClientHellos();
  EXPECT_EQ(device::Metrics().dtlsRetransmissions.Value() - before, 1u);
}

TEST(DtlsSessionTest, AHandshakeWithoutAnswerFailsAtItsLimit) {
  auto made = DtlsSession::New(Psk("agent", "secret-key"), std::chrono::milliseconds(20000));
  ASSERT_FALSE(made.error()) << made.error().Text();
  DtlsSession& session = **made;
  // The session has no socket or clock of its own: the caller passes in the time, collects the
  // datagrams to send and calls OnTimer when the deadline is due. Twenty seconds therefore pass
  // here without waiting.
  const TimePoint start{};
  session.Start(start);
  EXPECT_EQ(session.GetState(), DtlsSession::State::kHandshaking);
  EXPECT_EQ(session.TakeOutgoing().size(), 1u) << "the ClientHello";
  ASSERT_TRUE(session.Deadline());
  // The deadline is the next time the session needs a call, which may be a retransmission well
  // before the limit, so only an upper bound is checked.
  EXPECT_LE(*session.Deadline(), start + std::chrono::seconds(20));
  // Jumps straight to the limit without the timer calls in between. The session must then fail and
  // not send its flight again.
  session.OnTimer(start + std::chrono::seconds(20));
  EXPECT_EQ(session.GetState(), DtlsSession::State::kFailed);
  EXPECT_EQ(session.Failure().Text(), "DTLS handshake failed: handshake timed out");
  EXPECT_EQ(agentkit::CodeOf(session.Failure()), agentkit::Code::kDeadlineExceeded);
  // A failed session asks for no more timer calls, so its owner has nothing left to schedule.
  EXPECT_FALSE(session.Deadline());
}

}  // namespace
}  // namespace device::coap

namespace device::coap {
namespace {

// The device simulator serves DTLS-PSK to its one identity.
TEST_F(DtlsTest, SimulatedDeviceServesPskToItsIdentityOnly) {
  // Port 0 lets the system pick a free one, and the simulator's address is asked for afterwards.
  auto opened = tools::devicesim::SimulatedDevice::Open(
      {.host = "127.0.0.1", .port = 0, .threadName = "sim-dtls", .pskIdentity = "sensor-1", .pskKey = "secret-key"});
  ASSERT_FALSE(opened.error()) << opened.error().Text();
  tools::devicesim::SimulatedDevice& simulated = **opened;
  simulated.SetResource("temp", {.payload = "21.5"});

  auto connection = Dial(simulated.Address(), Psk("sensor-1", "secret-key"));
  ASSERT_TRUE(connection);
  RequestResult got = Get(*connection, "/temp");
  ASSERT_FALSE(got.error()) << got.error().Text();
  EXPECT_EQ(got->BodyText(), "21.5");

  // The key is the right one and only the identity differs, so the refusal must come from the
  // identity.
  auto stranger = Dial(simulated.Address(), Psk("sensor-2", "secret-key"));
  ASSERT_TRUE(stranger);
  const agentkit::Error refused = stranger->Establish(nullptr, std::chrono::seconds(10));
  EXPECT_TRUE(refused);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the reason after it open.
  EXPECT_EQ(refused.Text().rfind("DTLS handshake failed: ", 0), 0u) << refused.Text();
}

}  // namespace
}  // namespace device::coap

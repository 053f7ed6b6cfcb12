// Secured connections against Debian's DTLS CoAP servers on loopback, and the session alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/coap/connection.h"
#include "device/coap/dtls_session.h"
#include "device/coap/io_shard.h"
#include "tests/support/coap_client.h"
#include "tests/support/coap_profiles.h"
#include "tests/support/dtls_coap_server.h"
#include "tests/support/test_certificates.h"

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

class DtlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tests::support::DtlsServersInstalled()) GTEST_SKIP() << "libcoap3-bin is not installed";
  }
  std::shared_ptr<Connection> Dial(const std::string& address, const Security& security) {
    auto dialled = Connection::Dial(shard_, settings_, address, security);
    EXPECT_FALSE(dialled.error()) << dialled.error().Text();
    return dialled.value_or(nullptr);
  }

  Settings settings_ = [] {
    Settings s = FastCoap();
    s.handshakeLimit = std::chrono::milliseconds(3000);
    return s;
  }();
  IoShard shard_{"test-io"};
};

struct InteropCase {
  const char* program;
};

class DtlsInteropTest : public DtlsTest, public ::testing::WithParamInterface<InteropCase> {};

TEST_P(DtlsInteropTest, PskWriteThenReadBack) {
  DtlsCoapServer server(DtlsServerOptions{.program = GetParam().program, .pskKey = "secret-key"});
  ASSERT_EQ(server.Error(), "");
  auto connection = Dial(server.DtlsAddress(), Psk("agent", "secret-key"));
  ASSERT_TRUE(connection);
  ASSERT_FALSE(connection->Establish(nullptr, std::chrono::seconds(10)));
  RequestResult put = Put(*connection, "/example_data", kTextPlain, Bytes("21.5"));
  ASSERT_FALSE(put.error()) << put.error().Text();
  EXPECT_EQ(put->code >> 5, 2) << "a success code (2.01 Created the first time)";
  RequestResult got = Get(*connection, "/example_data");
  ASSERT_FALSE(got.error()) << got.error().Text();
  EXPECT_EQ(got->code, codes::kContent);
  EXPECT_EQ(got->BodyText(), "21.5");
  connection->Close(agentkit::runtime::ErrCanceled);
}

INSTANTIATE_TEST_SUITE_P(Servers, DtlsInteropTest,
                         ::testing::Values(InteropCase{"coap-server-openssl"}, InteropCase{"coap-server-gnutls"}),
                         [](const auto& info) {
                           return std::string(info.param.program).substr(std::string("coap-server-").size());
                         });

}  // namespace
}  // namespace device::coap

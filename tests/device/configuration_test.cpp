// Configuration checks and the settings derived from a configuration.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "device/configuration.h"
#include "device/errors.h"
#include "tests/support/records.h"
#include "tests/support/test_certificates.h"

namespace device {
namespace {

using agentkit::Error;
using namespace tests::support;

// Lets the tables below pin how a rate and a port that are not numbers are handled. The two
// readers differ: validation refuses such a rate, while the port conversion turns it into 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each row spoils one member of an otherwise valid configuration, so the error names the check
// that fired. The row without address and rate pins the order: the address is reported, not the
// rate. Address and service discovery are checked for presence only, so null or text members pass,
// whereas the rate must be a finite number above zero. 0.5 is accepted although it later truncates
// to a zero interval.
TEST(ValidateConfigurationTest, ReturnsTheFirstFailureInOrder) {
  const Members valid = ValidMembers();
  struct Case {
    const char* name;
    gateway::Config config;
    // A default Error means the configuration is accepted.
    Error want;
  } cases[] = {
      {"complete", MakeConfig(valid), Error()},
      {"no struct", gateway::Config(), ErrAddressNotFound},
      {"empty struct", MakeConfig({}), ErrAddressNotFound},
      {"no address", MakeConfig(Without(valid, "address")), ErrAddressNotFound},
      {"address not a struct", MakeConfig(With(valid, "address", Text("10.0.0.5:5683"))), ErrAddressNotFound},
      {"address without port", MakeConfig(With(valid, "address", Struct({{"ip", Text("10.0.0.5")}}))),
       ErrAddressNotFound},
      {"address without ip", MakeConfig(With(valid, "address", Struct({{"port", Number(5683)}}))),
       ErrAddressNotFound},
      {"address of any member kinds",
       MakeConfig(With(valid, "address", Struct({{"ip", Number(5)}, {"port", Text("x")}}))), Error()},
      {"address with null members", MakeConfig(With(valid, "address", Struct({{"ip", Null()}, {"port", Null()}}))),
       Error()},
      {"no multicast", MakeConfig(Without(valid, "multicast")), ErrMulticastNotFound},
      {"no address and no rate", MakeConfig(Without(Without(valid, "address"), "rate")), ErrAddressNotFound},
      {"no service discovery", MakeConfig(Without(valid, "service-discovery")), ErrServiceDiscoveryNotSet},
      {"null service discovery", MakeConfig(With(valid, "service-discovery", Null())), Error()},
      {"text service discovery", MakeConfig(With(valid, "service-discovery", Text("yes"))), Error()},
      {"no rate", MakeConfig(Without(valid, "rate")), ErrRateMissing},
      {"text rate", MakeConfig(With(valid, "rate", Text("1000"))), ErrInvalidRate},
      {"null rate", MakeConfig(With(valid, "rate", Null())), ErrInvalidRate},
      {"zero rate", MakeConfig(With(valid, "rate", Number(0))), ErrInvalidRate},
      {"negative rate", MakeConfig(With(valid, "rate", Number(-5))), ErrInvalidRate},
      {"NaN rate", MakeConfig(With(valid, "rate", Number(kNaN))), ErrInvalidRate},
      {"infinite rate", MakeConfig(With(valid, "rate", Number(kInf))), ErrInvalidRate},
      {"negative infinite rate", MakeConfig(With(valid, "rate", Number(-kInf))), ErrInvalidRate},
      {"half a millisecond", MakeConfig(With(valid, "rate", Number(0.5))), Error()},
      {"huge rate", MakeConfig(With(valid, "rate", Number(1e30))), Error()},
  };
  for (const Case& c : cases) {
    // The rows share one loop, so the failure message carries the row's name and both texts to
    // tell them apart.
    Error got = ValidateConfiguration(c.config);
    EXPECT_EQ(got, c.want) << c.name << ": got \"" << got.Text() << "\" want \"" << c.want.Text() << "\"";
  }
}

// The table above compares against the error constants and would still pass if their wording
// changed; the literal texts are pinned here.
TEST(ValidateConfigurationTest, ErrorTexts) {
  EXPECT_EQ(ErrAddressNotFound.Text(), "IP address not found");
  EXPECT_EQ(ErrMulticastNotFound.Text(), "multicast address not found");
  EXPECT_EQ(ErrServiceDiscoveryNotSet.Text(), "support for service discovery not set");
  EXPECT_EQ(ErrRateMissing.Text(), "rate missing");
  EXPECT_EQ(ErrInvalidRate.Text(), "invalid rate");
}

// The port is a protobuf number, a double, and is turned into an unsigned 64-bit integer. The
// fraction is cut toward zero and a negative value wraps: -2.7 becomes -2, then 2^64 - 2 =
// 18446744073709551614, while -0.5 becomes 0. From 2^64 upwards the result stays at 2^64 - 1, and
// below -2^63 it stays at the wrapped -2^63, 9223372036854775808. No 16-bit limit applies, so
// 70000 comes out unchanged.
TEST(ConcatIpAndPortTest, JoinsHostAndPort) {
  struct Case {
    google::protobuf::Value ip;
    google::protobuf::Value port;
    std::string want;
  } cases[] = {
      {Text("10.0.0.5"), Number(5683), "10.0.0.5:5683"},
      {Text("10.0.0.5"), Number(5683.7), "10.0.0.5:5683"},
      // A host with a colon is bracketed so that the port can be split off again.
      {Text("fe80::1"), Number(5683), "[fe80::1]:5683"},
      {Text("::1"), Number(5693), "[::1]:5693"},
      {Text("[::1]"), Number(5693), "[::1]:5693"},  // already bracketed
      {Text("fe80::1%eth0"), Number(5683), "[fe80::1%eth0]:5683"},
      {Text("[fe80::1%eth0]"), Number(5683), "[fe80::1%eth0]:5683"},
      {Text("[::1"), Number(5683), "[[::1]:5683"},  // a broken bracket is left for the dialler to refuse
      {Text("::ffff:10.0.0.5"), Number(5683), "[::ffff:10.0.0.5]:5683"},
      {Text("device.local"), Number(70000), "device.local:70000"},
      {Number(5), Text("x"), ":0"},
      {Null(), Null(), ":0"},
      {Text("h"), Number(-1), "h:18446744073709551615"},
      {Text("h"), Number(-2.7), "h:18446744073709551614"},
      {Text("h"), Number(-0.5), "h:0"},
      {Text("h"), Number(kNaN), "h:0"},
      {Text("h"), Number(kInf), "h:18446744073709551615"},
      {Text("h"), Number(1e30), "h:18446744073709551615"},
      {Text("h"), Number(18446744073709551616.0), "h:18446744073709551615"},
      {Text("h"), Number(18446744073709549568.0), "h:18446744073709549568"},  // largest below 2^64
      {Text("h"), Number(-9223372036854775808.0), "h:9223372036854775808"},
      {Text("h"), Number(-1e30), "h:9223372036854775808"},
      {Text("h"), Number(-kInf), "h:9223372036854775808"},
  };
  for (const Case& c : cases) {
    const auto value = Struct({{"ip", c.ip}, {"port", c.port}});
    JoinedAddress got = ConcatIpAndPort(&value);
    // Success depends on both members being there, not on their kinds: an ip that is not text
    // gives an empty host and a port that is not a number gives 0, hence ":0".
    EXPECT_TRUE(got.ok) << c.want;
    EXPECT_EQ(got.endpoint, c.want);
  }
}

// The counterpart of the test above: a value that is no struct, or a struct lacking either member,
// gives ok false and an empty endpoint. Text that already reads like host:port is not parsed
// either.
TEST(ConcatIpAndPortTest, NeedsAStructWithBothMembers) {
  const google::protobuf::Value values[] = {
      Text("10.0.0.5:5683"),
      Null(),
      Number(5683),
      Struct({}),
      Struct({{"ip", Text("10.0.0.5")}}),
      Struct({{"port", Number(5683)}}),
  };
  // The argument is a pointer, so an absent value is a case of its own, apart from a present null
  // value in the list.
  EXPECT_FALSE(ConcatIpAndPort(nullptr).ok);
  for (const auto& value : values) {
    JoinedAddress got = ConcatIpAndPort(&value);
    EXPECT_FALSE(got.ok) << value.DebugString();
    EXPECT_EQ(got.endpoint, "");
  }
}

// The rate is a count of milliseconds held as 64-bit nanoseconds, which sets the cap.
// 9223372036854 ms is 9223372036854000000 ns and still fits below 9223372036854775807; one
// millisecond more would not, so 9223372036855 and everything above it give the maximum, and minus
// infinity gives its negative.
TEST(DerivedSettingsTest, PollingRateIsWholeMillisecondsCappedToTheDuration) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  const Members valid = ValidMembers();
  const nanoseconds max = milliseconds(kMaxPollingRateMillis);
  struct Case {
    google::protobuf::Value rate;
    nanoseconds want;
  } cases[] = {
      {Number(1000), milliseconds(1000)},
      {Number(1500.9), milliseconds(1500)},
      {Number(0.5), nanoseconds(0)},
      {Number(-5), milliseconds(-5)},
      {Text("1000"), nanoseconds(0)},
      {Number(kNaN), nanoseconds(0)},
      {Number(9223372036854.0), milliseconds(9223372036854)},
      {Number(9223372036855.0), max},
      {Number(1e30), max},
      {Number(kInf), max},
      {Number(-kInf), -max},
  };
  for (const Case& c : cases) {
    // The conversion does not validate: -5 comes back as -5 ms, though ValidateConfiguration
    // refuses it. Text and NaN become 0.
    EXPECT_EQ(ToPollingRate(MakeConfig(With(valid, "rate", c.rate))), c.want) << c.rate.DebugString();
  }
  // A missing rate and a missing struct both read as zero instead of failing.
  EXPECT_EQ(ToPollingRate(MakeConfig(Without(valid, "rate"))), nanoseconds(0));
  EXPECT_EQ(ToPollingRate(gateway::Config()), nanoseconds(0));
  EXPECT_LE(max.count(), std::numeric_limits<int64_t>::max());
}

TEST(DerivedSettingsTest, AddressesAndServiceDiscovery) {
  Members members = ValidMembers();
  // The two addresses use different hosts, so reading the wrong member would show in the results
  // below.
  members = With(members, "address", Address("10.0.0.5", 5683));
  members = With(members, "multicast", Address("224.0.1.187", 5683));
  const gateway::Config config = MakeConfig(members);
  EXPECT_EQ(ToAddress(config), "10.0.0.5:5683");
  EXPECT_EQ(ToMulticast(config), "224.0.1.187:5683");
  // An address that cannot be joined comes back as an empty string; these getters report no error.
  EXPECT_EQ(ToAddress(gateway::Config()), "");
  EXPECT_EQ(ToMulticast(MakeConfig(Without(members, "multicast"))), "");

  struct Case {
    google::protobuf::Value flag;
    bool want;
  } cases[] = {{Bool(true), true}, {Bool(false), false}, {Text("yes"), false}, {Null(), false}, {Number(1), false}};
  // Only a boolean true switches discovery on. Text, null and numbers pass validation, which asks
  // just for presence, but count as false here.
  for (const Case& c : cases) {
    EXPECT_EQ(ToServiceDiscovery(MakeConfig(With(members, "service-discovery", c.flag))), c.want)
        << c.flag.DebugString();
  }
  EXPECT_FALSE(ToServiceDiscovery(MakeConfig(Without(members, "service-discovery"))));
}

}  // namespace
}  // namespace device

namespace device {
namespace {

using coap::Security;

// The agent's DTLS trust as made from the shared test CA.
std::shared_ptr<const coap::DtlsTrust> TestTrust() {
  const auto& certificates = tests::support::SharedCertificates();
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one. On failure the caller goes on with a null trust.
  EXPECT_EQ(certificates.Error(), "");
  auto trust = coap::DtlsTrust::FromPem(certificates.Ca().pem, "", "");
  EXPECT_FALSE(trust.error()) << trust.error().Text();
  return trust.value_or(nullptr);
}

TEST(SecurityTest, WellFormedMembers) {
  using tests::support::Struct;
  using tests::support::Text;
  const auto trust = TestTrust();
  struct Case {
    const char* name;
    // Without a value the member is left out of the configuration altogether, which must mean the
    // same as mode "none".
    std::optional<google::protobuf::Value> security;
    Security::Mode mode;
    std::string identity;
    std::string key;
    std::string serverName;
  } cases[] = {
      {"absent", std::nullopt, Security::Mode::kNone, "", "", ""},
      {"none", Struct({{"mode", Text("none")}}), Security::Mode::kNone, "", "", ""},
      {"psk text key", Struct({{"mode", Text("psk")}, {"identity", Text("dev-1")}, {"key", Text("secret")}}),
       Security::Mode::kPsk, "dev-1", "secret", ""},
      {"psk hex key", Struct({{"mode", Text("psk")}, {"identity", Text("dev-1")}, {"key-hex", Text("00fF10")}}),
       Security::Mode::kPsk, "dev-1", std::string("\x00\xff\x10", 3), ""},
      {"certificate", Struct({{"mode", Text("certificate")}}), Security::Mode::kCertificate, "", "", ""},
      {"certificate with a name", Struct({{"mode", Text("certificate")}, {"server-name", Text("sensor.local")}}),
       Security::Mode::kCertificate, "", "", "sensor.local"},
  };
  for (const Case& c : cases) {
    tests::support::Members members = tests::support::ValidMembers();
    if (c.security) members = tests::support::With(members, "security", *c.security);
    const gateway::Config config = tests::support::MakeConfig(members);
    EXPECT_FALSE(ValidateConfiguration(config, trust)) << c.name;
    // Validation and conversion are run on the same configuration and trust, so a member that one
    // accepts and the other refuses fails the test.
    const agentkit::Result<Security> got = ToSecurity(config, trust);
    // ASSERT, since the lines below dereference the result.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->mode, c.mode) << c.name;
    EXPECT_EQ(got->identity, c.identity) << c.name;
    // The hex key is compared as raw bytes: "00fF10" gives 00, ff, 10, with digits of either case.
    // The expected string is built with an explicit length of 3 because its first byte is zero and
    // would otherwise end it at once.
    EXPECT_EQ(got->key, c.key) << c.name;
    EXPECT_EQ(got->serverName, c.serverName) << c.name;
    // The trust is passed in for every row but must be attached in certificate mode only.
    EXPECT_EQ(got->trust != nullptr, c.mode == Security::Mode::kCertificate) << c.name;
    EXPECT_EQ(DescribeSecurity(*got).find("secret"), std::string::npos) << c.name << ": the key is masked";
  }
}

}  // namespace
}  // namespace device

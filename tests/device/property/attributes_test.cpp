// Attribute extraction, the connection-closed expression and the services the factory makes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agentkit/logger/logger.h"
#include "agentkit/protoutils/native_value.h"
#include "agentkit/runtime/scope.h"
#include "device/service/attributes.h"
#include "device/service/connection_closed.h"
#include "device/service/errors.h"
#include "device/service/factory.h"
#include "tests/support/records.h"

namespace device::service {
namespace {

using agentkit::Error;
using agentkit::protoutils::NativeValue;
using namespace tests::support;

TEST(ExtractServiceAttributesTest, RefusesUnusableAttributes) {
  struct Case {
    const char* name;
    gateway::Property property;
    Error want;
  } cases[] = {
      {"no attributes", MakeProperty("p", 12, {}, false), ErrAttributesMissing},
      {"empty attributes", MakeProperty("p", 12, {}), ErrAttributesMissing},
      {"no path", MakeProperty("p", 12, {{"unit", Text("C")}}), ErrPathAttributeMissing},
      {"null path", MakeProperty("p", 12, {{"path", Null()}}), ErrPathAttributeMissing},
      {"empty path", MakeProperty("p", 12, {{"path", Text("")}}), ErrPathAttributeMissing},
      {"number path", MakeProperty("p", 12, {{"path", Number(5)}}), ErrPathAttributeMissing},
  };
  for (const Case& c : cases) {
    agentkit::Result<Attributes> got = ExtractServiceAttributes(c.property);
    EXPECT_EQ(got.error(), c.want) << c.name << ": " << got.error().Text();
  }
}

TEST(ExtractServiceAttributesTest, TakesThePathAndTheCodecOfTheDataType) {
  // Other attributes are ignored; the data type picks the codec pair.
  agentkit::Result<Attributes> got = ExtractServiceAttributes(
      MakeProperty("temp", 12, {{"path", Text("sensors/temp")}, {"content-type", Text("application/json")}}));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->Path, "sensors/temp");
  encoding::Decoded decoded = got->FromBytes("21.5");
  ASSERT_FALSE(decoded.error()) << decoded.error().Text();
  EXPECT_EQ(*decoded, NativeValue(21.5));
  encoding::Encoded encoded = got->ToBytes(NativeValue(1.5));
  ASSERT_FALSE(encoded.error()) << encoded.error().Text();
  EXPECT_EQ(*encoded, "1.500000");
}

TEST(RegConnectionClosedTest, MatchesRefusedAndClosedConnectionsOnly) {
  struct Case {
    const char* text;
    bool match;
  } cases[] = {
      {"connection refused", true},
      {"connection was closed: context canceled", true},
      {"error during GET request on temp: connection refused", true},
      {"conn refused", true},
      {"request timed out", false},
      {"Connection refused", false},  // case-sensitive
      {"refused connection", false},
      {"block-wise transfer timed out", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsConnectionClosed(c.text), c.match) << c.text;
}

TEST(GenericServiceFactoryTest, MakesCoapServicesNamedAfterThingAndProperty) {
  auto scope = agentkit::runtime::Scope::Root();
  GenericServiceFactory factory(agentkit::logger::Logger().Named("service"));
  auto service = factory.ForProperty(scope, "127.0.0.1:5683", PathProperty("temp", 12, "/a/temp"));
  auto* coap = dynamic_cast<GenericPropertyService*>(service.get());
  ASSERT_NE(coap, nullptr);
  EXPECT_EQ(coap->logger().Name(), "service.7.temp");
  EXPECT_EQ(coap->address(), "127.0.0.1:5683");
  EXPECT_EQ(coap->path(), "/a/temp");
  EXPECT_EQ(coap->contentType(), 0);
}

TEST(GenericServiceFactoryTest, UnusableAttributesGiveAFailingService) {
  auto scope = agentkit::runtime::Scope::Root();
  GenericServiceFactory factory{agentkit::logger::Logger()};
  struct Case {
    gateway::Property property;
    Error want;
  } cases[] = {
      {MakeProperty("p", 12, {}, false), ErrAttributesMissing},
      {MakeProperty("p", 12, {{"path", Text("")}}), ErrPathAttributeMissing},
  };
  for (const Case& c : cases) {
    auto service = factory.ForProperty(scope, "127.0.0.1:5683", c.property);
    ASSERT_NE(dynamic_cast<FailingService*>(service.get()), nullptr);
    ReadResult read = service->Read();
    EXPECT_FALSE(read.value.has_value());
    EXPECT_EQ(read.error, c.want);
    const auto value = Number(1);
    EXPECT_EQ(service->WriteValue(&value), c.want);
    EXPECT_EQ(service->Delete(), c.want);
  }
}

}  // namespace
}  // namespace device::service

// Attribute extraction: a property's path and codec pair.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "agentkit/logger/logger.h"
#include "agentkit/protoutils/native_value.h"
#include "agentkit/runtime/scope.h"
#include "device/property/attributes.h"
#include "device/property/errors.h"
#include "tests/support/records.h"

namespace device::property {
namespace {

using agentkit::Error;
using agentkit::protoutils::NativeValue;
using namespace tests::support;

// The rows split into two refusals. The first two, with no usable attribute set at all, give
// ErrAttributesMissing; the other four have at least one attribute but no usable path, and give
// ErrPathAttributeMissing. A path that is null, the number 5 or empty text is thus treated like
// one that is not there, rather than being converted.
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
    // EXPECT rather than ASSERT, so one wrong row does not hide the rest; the row's name is
    // streamed because all rows share this line.
    EXPECT_EQ(got.error(), c.want) << c.name << ": " << got.error().Text();
  }
}

TEST(ExtractServiceAttributesTest, TakesThePathAndTheCodecOfTheDataType) {
  // Other attributes are ignored; the data type picks the codec pair.
  agentkit::Result<Attributes> got = ExtractServiceAttributes(
      MakeProperty("temp", 12, {{"path", Text("sensors/temp")}, {"content-type", Text("application/json")}}));
  // Must stop the test here on failure: the lines below dereference the result.
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->Path, "sensors/temp");
  encoding::Decoded decoded = got->FromBytes("21.5");
  ASSERT_FALSE(decoded.error()) << decoded.error().Text();
  EXPECT_EQ(*decoded, NativeValue(21.5));
  encoding::Encoded encoded = got->ToBytes(NativeValue(1.5));
  ASSERT_FALSE(encoded.error()) << encoded.error().Text();
  // Pins the fixed six decimals of this codec: 1.5 is written as "1.500000", and the shorter "1.5"
  // would fail although it is the same number.
  EXPECT_EQ(*encoded, "1.500000");
}

// Only a boolean counts; anything else is as if it were absent (left to discovery).
TEST(ExtractServiceAttributesTest, ObserveIsTakenOnlyAsABoolean) {
  struct Case {
    const char* name;
    std::map<std::string, google::protobuf::Value> extra;
    // Three states, so that an explicit false stays distinct from an attribute that was not given
    // or was not a boolean.
    std::optional<bool> observe;
  } cases[] = {
      {"absent", {}, std::nullopt},
      {"true", {{"observe", Bool(true)}}, true},
      {"false", {{"observe", Bool(false)}}, false},
      {"text", {{"observe", Text("true")}}, std::nullopt},
      {"number", {{"observe", Number(1)}}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::map<std::string, google::protobuf::Value> fields = c.extra;
    // Each row needs a valid path, or extraction would be refused with ErrPathAttributeMissing and
    // Observe could not be checked.
    fields["path"] = Text("t");
    agentkit::Result<Attributes> got = ExtractServiceAttributes(MakeProperty("p", 12, fields));
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got->Observe, c.observe) << c.name;
  }
}

}  // namespace
}  // namespace device::property

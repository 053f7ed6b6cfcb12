// Reads and writes of the CoAP property services against a real CoAP peer (the test device).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "agentkit/logger/logger.h"
#include "agentkit/protoutils/convert.h"
#include "agentkit/runtime/scope.h"
#include "agentkit/utils/text.h"
#include "device/coap/dialer.h"
#include "device/coap/response.h"
#include "device/encoding/decoders.h"
#include "device/encoding/encoders.h"
#include "device/service/errors.h"
#include "device/service/factory.h"
#include "tests/support/coap_profiles.h"
#include "tests/support/coap_test_device.h"
#include "tests/support/records.h"

namespace device::service {
namespace {

using agentkit::Code;
using agentkit::CodeOf;
using agentkit::Error;
using agentkit::runtime::Scope;
using agentkit::runtime::ScopePtr;
using tests::support::CoapTestDevice;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace tests::support;

// True for an optional that holds the protobuf null, false for an empty optional. The tests rely
// on the difference: a failed request yields the first, a failed open the second.
bool IsNull(const std::optional<google::protobuf::Value>& value) {
  return value.has_value() && value->kind_case() == google::protobuf::Value::kNullValue;
}

// Each test runs real requests from a property service to a device in the same process. The
// factory is given no dialer, so the short timings come from the default one that dialer_ sets.
// Keep dialer_ declared before factory_: members are built in order and destroyed in reverse, so
// the setting covers the factory's whole life.
class PropertyServiceTest : public ::testing::Test {
 protected:
  // Makes a new service on each call, under the root scope, which no test cancels. A test that
  // needs to end a request early calls the factory with a scope of its own.
  std::shared_ptr<PropertyService> For(const std::string& path, int32_t type) {
    return factory_.ForProperty(scope_, device_.Address(), PathProperty("p", type, path));
  }

  ScopePtr scope_ = Scope::Root();
  CoapTestDevice device_;
  // Transmissions at 0 and 100 ms, failure at 250 ms; a silent device is given up after 3 s.
  coap::ScopedDefaultDialer dialer_{coap::NewDialer(FastCoap(1, milliseconds(3000)))};
  GenericServiceFactory factory_{agentkit::logger::Logger().Named("service")};
};

// Rows "temp" and "/temp" name the same resource, so a leading slash in the path attribute must
// make no difference to the request.
TEST_F(PropertyServiceTest, ReadDecodesTheContentByDataType) {
  device_.SetResource("temp", {.payload = "21.5"});
  device_.SetResource("list", {.payload = R"([1,"a",{"k":true}])"});
  device_.SetResource("flag", {.payload = "True"});
  struct Case {
    std::string path;
    int32_t type;
    agentkit::protoutils::NativeValue want;
  } cases[] = {
      {"temp", 12, 21.5},
      {"/temp", 11, 21.5},
      {"temp", 9, "21.5"},
      {"flag", 10, true},
      {"list", 13,
       agentkit::protoutils::List{1.0, "a", agentkit::protoutils::Map{{std::string("k"), true}}}},
  };
  for (const Case& c : cases) {
    ReadResult read = For(c.path, c.type)->Read();
    ASSERT_FALSE(read.error) << c.path << ": " << read.error.Text();
    ASSERT_TRUE(read.value.has_value());
    // Converted back from the protobuf value, where numbers are doubles; hence the list row
    // expects 1.0 for the payload's 1.
    EXPECT_EQ(agentkit::protoutils::FromValue(*read.value), c.want) << c.path << " type " << c.type;
  }
}

// No resource "temp" is set, which is what produces the not-found row. The other two resources
// exist and answer with the code they were given.
TEST_F(PropertyServiceTest, ReadFailuresByResponse) {
  device_.SetResource("bad", {.payload = "", .get_code = coap::codes::kBadRequest});
  device_.SetResource("odd", {.payload = "", .get_code = coap::MakeCode(2, 6)});
  device_.SetResource("big", {.payload = "128"});
  struct Case {
    std::string path;
    int32_t type;
    std::string want;
  } cases[] = {
      {"temp", 12, "path 'temp' not found"},
      {"bad", 12, "unknown response code 'BadRequest' on path 'bad'"},
      {"odd", 12, "unknown response code 'Code(70)' on path 'odd'"},
  };
  for (const Case& c : cases) {
    ReadResult read = For(c.path, c.type)->Read();
    EXPECT_EQ(read.error.Text(), c.want);
    EXPECT_TRUE(IsNull(read.value)) << c.path << ": a failed request gives the null value";
    // A device that answers with an error code is still reachable, so the failure must not carry
    // the code that a refused connection gets.
    EXPECT_NE(CodeOf(read.error), Code::kUnavailable);
  }

  // The answer is a normal Content and the failure comes from decoding, since 128 does not fit
  // type 1. The value is still the null value, not an empty optional.
  ReadResult range = For("big", 1)->Read();
  EXPECT_TRUE(range.error.Is(encoding::ErrRange)) << range.error.Text();
  EXPECT_EQ(range.error.Text().rfind("error unmarshalling body: ", 0), 0u) << range.error.Text();
  EXPECT_TRUE(IsNull(range.value));
}

TEST_F(PropertyServiceTest, InvalidUtf8PayloadFailsWithValidText) {
  device_.SetResource("name", {.payload = std::string("ab\xff\xfe", 4)});
  for (int32_t type : {0, 9, 14}) {
    ReadResult read = For("name", type)->Read();
    ASSERT_TRUE(read.error) << "type " << type;
    EXPECT_EQ(read.error.Text().rfind("error unmarshalling body: ", 0), 0u) << read.error.Text();
    EXPECT_TRUE(agentkit::utils::IsValidUtf8(read.error.Text())) << read.error.Text();
  }
}

TEST_F(PropertyServiceTest, RefusedGetIsUnavailable) {
  device_.Stop();
  ReadResult read = For("temp", 12)->Read();
  EXPECT_EQ(CodeOf(read.error), Code::kUnavailable);
  EXPECT_EQ(read.error.Text(), "error during GET request on temp: connection refused");
  EXPECT_TRUE(IsNull(read.value));
}

// With one retransmission the request is sent at 0 and 100 ms and fails at 250 ms. The 2000 ms
// bound leaves room for a slow machine but stays under the 3 s limit for silent devices, so
// passing shows that the transmission limit ended the read.
TEST_F(PropertyServiceTest, GetTimingOutAfterRetransmissionsIsAPlainError) {
  device_.DropAll();
  const Clock::time_point start = Clock::now();
  ReadResult read = For("temp", 12)->Read();
  EXPECT_LT(Clock::now() - start, milliseconds(2000));
  ASSERT_TRUE(read.error);
  EXPECT_EQ(CodeOf(read.error), Code::kUnknown) << read.error.Text();
  EXPECT_EQ(read.error.Text().rfind("error during GET request on temp: ", 0), 0u) << read.error.Text();
  EXPECT_TRUE(IsNull(read.value));
  EXPECT_EQ(device_.Dropped().size(), 2u) << "the first transmission and one retransmission";
}

// Cancelling a scope must end a read that is already waiting, with the same code as a lost
// connection.
TEST_F(PropertyServiceTest, EndingTheScopeEndsASilentRequestAsAClosedConnection) {
  device_.SetResource("temp", {.payload = "1", .mode = CoapTestDevice::Mode::kSilent});
  // A child scope, so that cancelling it leaves the fixture's scope_ usable.
  ScopePtr connection = Scope::WithCancel(scope_);
  auto service = factory_.ForProperty(connection, device_.Address(), PathProperty("p", 12, "temp"));
  // Read blocks this thread, so the cancel has to come from another one. It first waits for the
  // request to reach the device; cancelling sooner could hit the opening of the connection instead
  // of a request in flight. If no request arrives, the cancel still happens after 2 s, so Read is
  // released, and the 1500 ms check below then fails.
  std::thread canceller([&] {
    device_.WaitForRequests(1, milliseconds(2000));
    connection->Cancel();
  });
  const Clock::time_point start = Clock::now();
  ReadResult read = service->Read();
  // Join before the checks: the thread uses locals of this test, and destroying a std::thread that
  // is still joinable terminates the program.
  canceller.join();
  EXPECT_LT(Clock::now() - start, milliseconds(1500)) << "well before the 3 s response limit";
  EXPECT_EQ(CodeOf(read.error), Code::kUnavailable) << read.error.Text();
}

// When the address cannot be opened, reads and writes must report the very same text, without the
// "error during GET" or PUT prefix, because no request was made. Port 70000, for one, is above the
// highest possible port, 65535.
TEST_F(PropertyServiceTest, OpenFailureIsReturnedUnchanged) {
  for (const char* address : {"fe80::1:5683", "", "127.0.0.1:70000"}) {
    auto service = factory_.ForProperty(scope_, address, PathProperty("p", 12, "temp"));
    ReadResult read = service->Read();
    ASSERT_TRUE(read.error) << address;
    EXPECT_FALSE(read.value.has_value()) << "no value at all when nothing was opened";
    EXPECT_EQ(read.error.Text().find("GET"), std::string::npos) << read.error.Text();
    const auto value = Number(1);
    Error wrote = service->WriteValue(&value);
    ASSERT_TRUE(wrote) << address;
    EXPECT_EQ(wrote.Text(), read.error.Text());
  }
}

TEST_F(PropertyServiceTest, WriteSendsTheEncodedValueWithContentFormatZero) {
  device_.SetResource("level", {});
  // A content-type attribute is ignored: writes are always text/plain.
  auto property = MakeProperty("level", 2, {{"path", Text("level")}, {"content-type", Text("application/json")}});
  auto service = factory_.ForProperty(scope_, device_.Address(), property);
  const auto value = Number(12);
  EXPECT_FALSE(service->WriteValue(&value));
  // No wait is needed: WriteValue has returned success, so the device has already received and
  // answered the PUT.
  const auto puts = device_.Puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].path, "level");
  EXPECT_EQ(puts[0].body, "12");
  EXPECT_EQ(puts[0].content_format, std::optional<uint16_t>(0));
  EXPECT_EQ(puts[0].type, 0) << "confirmable";
}

// The path "missing" is deliberately not set on the device and gives the not-found row. Type 9 is
// used so that the text "on" can be encoded and the outcome depends on the answer alone.
TEST_F(PropertyServiceTest, WriteOutcomesByResponse) {
  device_.SetResource("created", {.put_code = coap::codes::kCreated});
  device_.SetResource("bad", {.put_code = coap::codes::kBadRequest});
  device_.SetResource("ok", {});
  struct Case {
    std::string path;
    std::string want;  // empty: success
  } cases[] = {
      {"ok", ""},
      {"created", "unknown response code 'Created' on path 'created'"},
      {"bad", "unknown response code 'BadRequest' on path 'bad'"},
      {"missing", "path 'missing' not found"},
  };
  const auto value = Text("on");
  for (const Case& c : cases) {
    Error err = For(c.path, 9)->WriteValue(&value);
    EXPECT_EQ(err.Text(), c.want) << c.path;
  }
}

// The resource exists and would accept a PUT, so the errors can only come from the encoding step.
// The closing check on Puts() covers all three attempts at once.
TEST_F(PropertyServiceTest, WritesThatCannotBeEncodedSendNothing) {
  device_.SetResource("level", {});
  const auto null = Null();
  Error nil = For("level", 2)->WriteValue(&null);
  EXPECT_EQ(nil.Text(), "could not marshal value: cannot convert nil to bytes");
  EXPECT_TRUE(nil.Is(encoding::ErrNilToBytes));

  const auto text = Text("12");
  EXPECT_EQ(For("level", 2)->WriteValue(&text).Text(),
            "could not marshal value: cannot convert \"string\" to one of: [float64]");

  EXPECT_EQ(For("level", 2)->WriteValue(nullptr), ErrValueNil);
  EXPECT_TRUE(device_.Puts().empty());
}

// The same refusal gives kUnavailable on a GET but kUnknown on a PUT, so a caller that goes by the
// code learns of a lost device from reads, not from writes.
TEST_F(PropertyServiceTest, RefusedPutIsNotClassified) {
  device_.Stop();
  const auto value = Number(1);
  Error err = For("temp", 12)->WriteValue(&value);
  EXPECT_EQ(err.Text(), "error during PUT request on temp: connection refused");
  EXPECT_EQ(CodeOf(err), Code::kUnknown);
}

// Delete reports success without contacting the device. The check is on Requests() and not Puts(),
// since a DELETE would not show up among the PUTs.
TEST_F(PropertyServiceTest, DeleteSendsNothing) {
  EXPECT_FALSE(For("temp", 12)->Delete());
  EXPECT_TRUE(device_.Requests().empty());
}

}  // namespace
}  // namespace device::service

// What a GET or PUT result means for a property, and the PUT a write sends: pure functions,
// checked as tables of results.
#include <gtest/gtest.h>

#include <string>

#include "agentkit/protoutils/convert.h"
#include "agentkit/protoutils/native_value.h"
#include "agentkit/utils/text.h"
#include "device/encoding/converter.h"
#include "device/encoding/decoders.h"
#include "device/encoding/encoders.h"
#include "device/property/errors.h"
#include "device/property/property_io.h"
#include "tests/support/records.h"

namespace device::property {
namespace {

using agentkit::Code;
using agentkit::CodeOf;
using agentkit::Error;
using agentkit::protoutils::List;
using agentkit::protoutils::Map;
using agentkit::protoutils::NativeValue;
using namespace tests::support;

// Builds the result of a request that got an answer, without any network. The body is copied byte
// for byte, so payloads that are not valid text reach the decoder unchanged. Rows for requests
// that got no answer put an Error in the RequestResult instead.
coap::RequestResult Answer(uint8_t code, std::string body = "") {
  coap::Response response;
  response.code = code;
  response.body.assign(body.begin(), body.end());
  return response;
}

// The body "21.5" appears under three types: 12 and 11 turn it into a number, 9 keeps it as text.
// The result therefore follows the data type and not what the payload looks like.
TEST(InterpretReadTest, ContentIsDecodedByDataType) {
  struct Case {
    std::string body;
    int32_t type;
    NativeValue want;
  } cases[] = {
      {"21.5", 12, 21.5},
      {"21.5", 11, 21.5},
      {"21.5", 9, "21.5"},
      {"True", 10, true},
      {R"([1,"a",{"k":true}])", 13, List{1.0, "a", Map{{std::string("k"), true}}}},
  };
  for (const Case& c : cases) {
    // InterpretRead is handed just the decode function, so the data type takes effect solely
    // through the converter looked up here.
    auto read = InterpretRead("p", Answer(coap::codes::kContent, c.body), encoding::GetConverter(c.type).decode);
    ASSERT_TRUE(read.ok()) << c.body << ": " << read.error().Text();
    // Compared as the gateway sees them: every number is a float64 there.
    EXPECT_EQ(agentkit::protoutils::ToValue(*read)->DebugString(), agentkit::protoutils::ToValue(c.want)->DebugString())
        << c.body << " type " << c.type;
  }
}

// Pins which error codes survive a read. A request error keeps kUnavailable and kDeadlineExceeded,
// while kCancelled and uncoded errors come out as kUnknown; the text gets the GET prefix in all
// these cases. An answer with a code other than Content is kUnknown too. MakeCode(2, 6) packs
// class and detail as 2 * 32 + 6 = 70, which has no name and prints as Code(70): even a code of
// the success class fails a read.
TEST(InterpretReadTest, FailuresByResultAndTheirCodes) {
  const Error refused = Error::WithCode(Code::kUnavailable, "connection refused");
  const Error closed = Error::WithCode(Code::kUnavailable, "connection was closed: context canceled");
  const Error timeout = Error::WithCode(Code::kDeadlineExceeded, "request timed out");
  const Error cancelled = Error::WithCode(Code::kCancelled, "context canceled");
  const Error other = Error::New("could not send the request");
  struct Case {
    coap::RequestResult got;
    std::string want;
    Code code;
  } cases[] = {
      {refused, "error during GET request on temp: connection refused", Code::kUnavailable},
      {closed, "error during GET request on temp: connection was closed: context canceled", Code::kUnavailable},
      {timeout, "error during GET request on temp: request timed out", Code::kDeadlineExceeded},
      {cancelled, "error during GET request on temp: context canceled", Code::kUnknown},
      {other, "error during GET request on temp: could not send the request", Code::kUnknown},
      {Answer(coap::codes::kNotFound), "path 'temp' not found", Code::kUnknown},
      {Answer(coap::codes::kBadRequest), "unknown response code 'BadRequest' on path 'temp'", Code::kUnknown},
      {Answer(coap::MakeCode(2, 6)), "unknown response code 'Code(70)' on path 'temp'", Code::kUnknown},
  };
  for (const Case& c : cases) {
    auto read = InterpretRead("temp", c.got, encoding::GetConverter(12).decode);
    ASSERT_FALSE(read.ok()) << c.want;
    // The whole text is compared, so rewording a message in InterpretRead means changing this
    // table as well.
    EXPECT_EQ(read.error().Text(), c.want);
    EXPECT_EQ(CodeOf(read.error()), c.code) << c.want;
  }
}

// Here the request succeeds with Content and the decoder fails. The error must keep its cause, so
// that Is(ErrRange) still matches under the added prefix, and its text must be valid UTF-8 even
// when the payload is not.
TEST(InterpretReadTest, UndecodablePayloadsFailWithValidText) {
  auto range = InterpretRead("big", Answer(coap::codes::kContent, "128"), encoding::GetConverter(1).decode);
  EXPECT_TRUE(range.error().Is(encoding::ErrRange)) << range.error().Text();
  // rfind with position 0 can match only at the very start, so this is a "starts with" test; the
  // rest of the text is left open.
  EXPECT_EQ(range.error().Text().rfind("error unmarshalling body: ", 0), 0u) << range.error().Text();
  for (int32_t type : {0, 9, 14}) {
    // The bytes ff and fe never occur in valid UTF-8, so each of the three types has to refuse
    // this body instead of passing it on as text.
    auto read = InterpretRead("name", Answer(coap::codes::kContent, std::string("ab\xff\xfe", 4)),
                              encoding::GetConverter(type).decode);
    ASSERT_FALSE(read.ok()) << "type " << type;
    EXPECT_EQ(read.error().Text().rfind("error unmarshalling body: ", 0), 0u) << read.error().Text();
    EXPECT_TRUE(agentkit::utils::IsValidUtf8(read.error().Text())) << read.error().Text();
  }
}

TEST(WriteRequestTest, EncodesTheValueAsAConfirmablePutWithContentFormatZero) {
  // The number is held as a double, yet the encoder of type 2 must write "12" with no decimals.
  const auto value = Number(12);
  auto request = WriteRequest("level", &value, encoding::GetConverter(2).encode);
  ASSERT_TRUE(request.ok()) << request.error().Text();
  EXPECT_EQ(request->method, coap::Request::Method::kPut);
  EXPECT_EQ(request->path, "level");
  // Content format 0 is text/plain in CoAP. Comparing with a filled optional also fails the test
  // if the format is left unset.
  EXPECT_EQ(request->contentFormat, std::optional<uint16_t>(0));
  EXPECT_EQ(std::string(request->body.begin(), request->body.end()), "12");
}

// Three inputs stop before any request is built. A protobuf null and text of the wrong kind fail
// in the encoder and get the "could not marshal value" prefix; the text "12" is not parsed into a
// number. A null pointer is a different case from a null value and gives ErrValueNil itself.
TEST(WriteRequestTest, ValuesThatCannotBeEncoded) {
  const auto null = Null();
  auto nil = WriteRequest("level", &null, encoding::GetConverter(2).encode);
  EXPECT_EQ(nil.error().Text(), "could not marshal value: cannot convert nil to bytes");
  EXPECT_TRUE(nil.error().Is(encoding::ErrNilToBytes));
  const auto text = Text("12");
  EXPECT_EQ(WriteRequest("level", &text, encoding::GetConverter(2).encode).error().Text(),
            "could not marshal value: cannot convert \"string\" to one of: [float64]");
  EXPECT_EQ(WriteRequest("level", nullptr, encoding::GetConverter(2).encode).error(), ErrValueNil);
}

// A write succeeds on Changed alone, whatever body comes with it. Created is also in CoAP's
// success class but counts as an unknown code here.
TEST(InterpretWriteTest, OnlyChangedSucceeds) {
  struct Case {
    coap::RequestResult got;
    std::string want;  // empty: success
  } cases[] = {
      {Answer(coap::codes::kChanged), ""},
      {Answer(coap::codes::kChanged, "unexpected"), ""},
      {Answer(coap::codes::kCreated), "unknown response code 'Created' on path 'p'"},
      {Answer(coap::codes::kBadRequest), "unknown response code 'BadRequest' on path 'p'"},
      {Answer(coap::codes::kNotFound), "path 'p' not found"},
      {Error::WithCode(Code::kUnavailable, "connection refused"), "error during PUT request on p: connection refused"},
  };
  for (const Case& c : cases) {
    Error err = InterpretWrite("p", c.got);
    EXPECT_EQ(err.Text(), c.want);
    // The last row goes in with kUnavailable and must come out as kUnknown, whereas InterpretRead
    // keeps that code. Passing it through here would change what callers conclude from a failed
    // write.
    EXPECT_EQ(CodeOf(err), err ? Code::kUnknown : Code::kOk) << "a failed write never marks the device as lost";
  }
}

}  // namespace
}  // namespace device::property

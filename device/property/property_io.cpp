/*
 * Builds the GET and PUT requests for a property and translates their results into a value or an
 * error, without sending anything itself. Reading and writing mirror each other: the decoder runs
 * on the response body in InterpretRead, the encoder on the value in WriteRequest before a request
 * exists. Both interpreters deal with a failed request first, because a response code exists only
 * when the result is ok.
 */
#include "device/property/property_io.h"

#include <fmt/format.h>

#include "agentkit/protoutils/convert.h"
#include "agentkit/utils/text.h"
#include "device/property/errors.h"

namespace device::property {
namespace {

using agentkit::Code;
using agentkit::CodeOf;
using agentkit::Error;
using agentkit::utils::EscapeInvalidUtf8;

Error NotFound(const std::string& path) { return Error::Format("path '{}' not found", path); }

Error UnknownCode(uint8_t code, const std::string& path) {
  return Error::Format("unknown response code '{}' on path '{}'", coap::CodeName(code), path);
}

}  // namespace

coap::Request ReadRequest(const std::string& path) {
  coap::Request request;
  request.method = coap::Request::Method::kGet;
  request.path = path;
  return request;
}

agentkit::Result<agentkit::protoutils::NativeValue> InterpretRead(const std::string& path,
                                                                 const coap::RequestResult& got,
                                                                 const encoding::FromBytesFunc& decode) {
  if (!got.ok()) {
    // Only the codes that say something about the device are carried over; the cause is not
    // wrapped, so that no other code (a scope's Cancelled) leaks into the result.
    const std::string text = fmt::format("error during GET request on {}: {}", path, got.error().Text());
    const Code code = CodeOf(got.error());
    if (code == Code::kUnavailable || code == Code::kDeadlineExceeded) return Error::WithCode(code, text);
    return Error::New(text);
  }
  switch (got->code) {
    // The decoder sees the body of a 2.05 only; another success code, such as 2.03 Valid, ends in
    // the default branch as an unknown code.
    case coap::codes::kContent: {
      encoding::Decoded decoded = decode(got->BodyText());
      if (!decoded.ok()) {
        // Decoder text may quote raw device bytes, so it is escaped before it goes into the
        // message.
        return Error::Wrap(fmt::format("error unmarshalling body: {}", EscapeInvalidUtf8(decoded.error().Text())),
                           decoded.error());
      }
      return std::move(decoded).value();
    }
    case coap::codes::kNotFound:
      return NotFound(path);
    default:
      return UnknownCode(got->code, path);
  }
}

agentkit::Result<coap::Request> WriteRequest(const std::string& path, const google::protobuf::Value* value,
                                             const encoding::ToBytesFunc& encode) {
  // Only a missing value stops here; a Value that holds protobuf's null is a real pointer and goes
  // on to the encoder.
  if (value == nullptr) return ErrValueNil;
  encoding::Encoded encoded = encode(agentkit::protoutils::FromValue(*value));
  if (!encoded.ok()) {
    return Error::Wrap(fmt::format("could not marshal value: {}", EscapeInvalidUtf8(encoded.error().Text())),
                       encoded.error());
  }
  coap::Request request;
  request.method = coap::Request::Method::kPut;
  request.path = path;
  request.contentFormat = coap::kTextPlain;
  request.body.assign(encoded->begin(), encoded->end());
  return request;
}

Error InterpretWrite(const std::string& path, const coap::RequestResult& got) {
  if (!got.ok()) return Error::Format("error during PUT request on {}: {}", path, got.error().Text());
  switch (got->code) {
    case coap::codes::kChanged:
      // An empty Error means success.
      return {};
    case coap::codes::kNotFound:
      return NotFound(path);
    default:
      return UnknownCode(got->code, path);
  }
}

}  // namespace device::property

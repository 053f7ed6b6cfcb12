/*
 * Turns a property read or write into a single CoAP exchange and its outcome into a value or an
 * error. Read and WriteValue both dial first, hand the open connection to a guard that closes it
 * on return, send one request and map the response code. Read leaves that mapping to
 * InterpretRead, which needs no connection, only the result of a GET and a decoder. Device and
 * codec texts are escaped before they enter an error or a log line.
 */
#include "device/service/property_service.h"

#include <span>
#include <utility>

#include <fmt/format.h>

#include "agentkit/protoutils/convert.h"
#include "agentkit/utils/text.h"
#include "device/coap/response.h"
#include "device/service/connection_closed.h"
#include "device/service/errors.h"

namespace device::service {
namespace {

using agentkit::Error;
using agentkit::utils::EscapeInvalidUtf8;

// Closes the connection on every return once it is open.
class ConnectionCloser {
 public:
  // Takes a share of the connection, so it stays alive until the guard has closed it.
  explicit ConnectionCloser(std::shared_ptr<coap::Connection> connection) : connection_(std::move(connection)) {}
  ~ConnectionCloser() {
    if (connection_) connection_->Close();
  }
  // A copy would close the connection at the end of its own lifetime, possibly while the original
  // is still in use.
  ConnectionCloser(const ConnectionCloser&) = delete;
  ConnectionCloser& operator=(const ConnectionCloser&) = delete;

 private:
  std::shared_ptr<coap::Connection> connection_;
};

google::protobuf::Value NullValue() {
  google::protobuf::Value null;
  // The kind has to be set explicitly: a freshly built Value has no kind at all, which differs
  // from null.
  null.set_null_value(google::protobuf::NULL_VALUE);
  return null;
}

Error NotFound(const std::string& path) { return Error::Format("path '{}' not found", path); }

Error UnknownCode(uint8_t code, const std::string& path) {
  return Error::Format("unknown response code '{}' on path '{}'", coap::CodeName(code), path);
}

}  // namespace

GenericPropertyService::GenericPropertyService(agentkit::logger::Logger logger, agentkit::runtime::ScopePtr ctx,
                                               coap::DialerFunc dialer, std::string address, std::string path,
                                               uint16_t contentType, encoding::FromBytesFunc unmarshal,
                                               encoding::ToBytesFunc marshal)
    : logger_(std::move(logger)),
      ctx_(std::move(ctx)),
      dialer_(std::move(dialer)),
      address_(std::move(address)),
      path_(std::move(path)),
      contentType_(contentType),
      unmarshal_(std::move(unmarshal)),
      marshal_(std::move(marshal)) {}

Error GenericPropertyService::Delete() { return {}; }

ReadResult GenericPropertyService::Read() {
  coap::DialResult dialled = dialer_(ctx_, address_);
  if (!dialled.ok()) return {std::nullopt, dialled.error()};
  const std::shared_ptr<coap::Connection>& connection = *dialled;
  // Destroyed only after the return value has been built, so the connection stays open through the
  // GET and the decoding of its body.
  ConnectionCloser closer(connection);

  if (logger_.Enabled(agentkit::logger::Level::kDebug)) logger_.Debug(fmt::format("Going to read from {}", path_));
  return InterpretRead(path_, connection->Get(connection->Context(), path_), unmarshal_);
}

ReadResult InterpretRead(const std::string& path, coap::RequestResult got, const encoding::FromBytesFunc& unmarshal) {
  if (!got.ok()) {
    // For example, "connection refused" on path "a" becomes "error during GET request on a:
    // connection refused" with kUnavailable, while a text without a match gets the same prefix but
    // no code.
    const std::string& text = got.error().Text();
    // Only a refused or closed connection marks the device as lost; the cause is not
    // wrapped, so that no other code it carries (a scope's Cancelled) leaks into the result.
    Error err = IsConnectionClosed(text)
                    ? Error::WithCode(agentkit::Code::kUnavailable,
                                      fmt::format("error during GET request on {}: {}", path, text))
                    : Error::Format("error during GET request on {}: {}", path, text);
    return {NullValue(), err};
  }

  switch (got->code) {
    case coap::codes::kContent: {
      // The whole body has already been received; reading it cannot fail here.
      encoding::Decoded decoded = unmarshal(got->BodyText());
      if (!decoded.ok()) {
        // The decoder's error stays wrapped as the cause; only the text shown is escaped.
        return {NullValue(), Error::Wrap(fmt::format("error unmarshalling body: {}",
                                                     EscapeInvalidUtf8(decoded.error().Text())),
                                         decoded.error())};
      }
      std::optional<google::protobuf::Value> value = agentkit::protoutils::ToValue(*decoded);
      // When ToValue yields nothing, the read still succeeds, with the null value and an empty
      // error.
      return {value ? std::move(value) : NullValue(), {}};
    }
    case coap::codes::kNotFound:
      return {NullValue(), NotFound(path)};
    // Success codes other than 2.05 land here too: a GET answered with 2.04 is an error.
    default:
      return {NullValue(), UnknownCode(got->code, path)};
  }
}

Error GenericPropertyService::WriteValue(const google::protobuf::Value* value) {
  coap::DialResult dialled = dialer_(ctx_, address_);
  if (!dialled.ok()) return dialled.error();
  const std::shared_ptr<coap::Connection>& connection = *dialled;
  ConnectionCloser closer(connection);

  // Tested only after dialling, so with an unreachable device an absent value gives the dial
  // error, not ErrValueNil.
  if (value == nullptr) return ErrValueNil;
  encoding::Encoded encoded = marshal_(agentkit::protoutils::FromValue(*value));
  if (!encoded.ok()) {
    return Error::Wrap(fmt::format("could not marshal value: {}", EscapeInvalidUtf8(encoded.error().Text())),
                       encoded.error());
  }

  if (logger_.Enabled(agentkit::logger::Level::kDebug)) logger_.Debug(fmt::format("Going to write to {}", path_));
  // A view of the encoded bytes, not a copy: `encoded` must outlive the PUT.
  const std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(encoded->data()), encoded->size());
  coap::RequestResult got = connection->Put(connection->Context(), path_, contentType_, body);
  if (!got.ok()) {
    // Writes are never classified: a failed PUT does not mark the device as lost, so the
    // client's code (Unavailable for a refused port) is deliberately not carried over.
    return Error::Format("error during PUT request on {}: {}", path_, got.error().Text());
  }

  switch (got->code) {
    case coap::codes::kChanged:
      // A body with 2.04 does not fail the write; it is only logged, escaped because it may hold
      // arbitrary bytes.
      if (!got->body.empty()) {
        logger_.Debugw("Got unexpected response", "body", EscapeInvalidUtf8(got->BodyText()));
      }
      return {};
    case coap::codes::kNotFound:
      return NotFound(path_);
    default:
      return UnknownCode(got->code, path_);
  }
}

}  // namespace device::service

// An open CoAP connection to one device, and the dialler that opens it.
#ifndef DEVICE_COAP_CONNECTION_H_
#define DEVICE_COAP_CONNECTION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "agentkit/constants/error.h"
#include "agentkit/runtime/scope.h"
#include "device/coap/response.h"

namespace device::coap {

// The outcome of a GET or PUT: the response when `error` is empty.
struct RequestResult {
  Response response;
  agentkit::Error error;
};

// A connection to one device. Requests are confirmable and wait for the whole response
// (block-wise transfers included); they run on the caller's thread and one at a time per
// connection (a second caller waits for the first). A request ends early when its scope or the
// connection's scope ends. Errors:
//   - the device's port refuses the message: "connection refused", code Unavailable;
//   - the connection closes (its scope ends) while the request waits:
//     "connection was closed: <reason>", code Unavailable;
//   - the request's own scope ends first: that scope's error;
//   - nothing acknowledges the request after the retransmissions, or the response does not
//     come within the response limit: a plain "request timed out..." error without a code.
// The methods may be called from any thread.
class Connection {
 public:
  virtual ~Connection() = default;

  // Ends the connection's scope, waits for a request in flight to give up (it does so at
  // once) and releases the socket and the other descriptors. Idempotent; always succeeds.
  virtual agentkit::Error Close() = 0;
  // The connection's scope: a child of the scope it was opened in, ended by Close.
  virtual agentkit::runtime::ScopePtr Context() const = 0;
  virtual RequestResult Get(const agentkit::runtime::ScopePtr& scope, std::string_view path) = 0;
  // A CoAP ping (an empty confirmable message the device answers with a reset).
  virtual agentkit::Error Ping(const agentkit::runtime::ScopePtr& scope) = 0;
  virtual RequestResult Put(const agentkit::runtime::ScopePtr& scope, std::string_view path,
                            uint16_t content_format, std::span<const uint8_t> body) = 0;
};

// The outcome of opening a connection: the connection when `error` is empty.
struct DialResult {
  std::shared_ptr<Connection> connection;
  agentkit::Error error;
};

// Opens a connection to `address` ("host:port", an IPv6 host in brackets) that lives within
// `scope`.
using DialerFunc = std::function<DialResult(const agentkit::runtime::ScopePtr& scope, const std::string& address)>;

}  // namespace device::coap

#endif  // DEVICE_COAP_CONNECTION_H_

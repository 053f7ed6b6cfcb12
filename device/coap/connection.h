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
#include "agentkit/constants/result.h"
#include "agentkit/runtime/scope.h"
#include "device/coap/response.h"

namespace device::coap {

class IoShard;
struct Request;

// The outcome of a GET or PUT: the response, or the error that prevented one.
using RequestResult = agentkit::Result<Response>;

// A connection to one device: one connected UDP socket on an I/O shard (see io_shard.h).
// Requests are confirmable and wait for the whole response (block-wise transfers included);
// they run one at a time per connection, in the order they were made. The blocking calls wait
// for their result and must never be made on the connection's shard thread. A request ends early when its scope or the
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

  // The asynchronous form, for code running on the connection's shard: queues `request` behind
  // the connection's other requests and returns at once; `done` runs once on Shard()'s thread
  // with the result ("connection was closed: ..." when the connection closes first). Never
  // blocks, so it may be called on any thread.
  virtual void Submit(Request request, std::function<void(RequestResult)> done) = 0;
  // The I/O thread that runs this connection's exchanges.
  virtual IoShard& Shard() const = 0;
};

// The outcome of opening a connection.
using DialResult = agentkit::Result<std::shared_ptr<Connection>>;

// Opens a connection to `address` ("host:port", an IPv6 host in brackets) that lives within
// `scope`.
using DialerFunc = std::function<DialResult(const agentkit::runtime::ScopePtr& scope, const std::string& address)>;

}  // namespace device::coap

#endif  // DEVICE_COAP_CONNECTION_H_

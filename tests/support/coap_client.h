// Blocking requests on a device connection, for tests that act as the agent would: each submits
// on the connection's loop and waits for the result, at most `limit`.
#ifndef TESTS_SUPPORT_COAP_CLIENT_H_
#define TESTS_SUPPORT_COAP_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "agentkit/runtime/scope.h"
#include "device/coap/connection.h"
#include "device/coap/clock.h"

namespace tests::support {

// A loop for tests that make a few requests of their own: one per process, stopped at exit.
inline device::coap::EventLoop& TestShard() {
  static device::coap::EventLoop loop("test-io");
  return loop;
}

inline device::coap::RequestResult Get(device::coap::Connection& connection, std::string_view path,
                                       const agentkit::runtime::ScopePtr& scope = nullptr,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  device::coap::Request request;
  request.method = device::coap::Request::Method::kGet;
  request.path = std::string(path);
  return connection.Await(std::move(request), scope, limit);
}

inline device::coap::RequestResult Put(device::coap::Connection& connection, std::string_view path,
                                       uint16_t contentFormat, std::span<const uint8_t> body,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  device::coap::Request request;
  request.method = device::coap::Request::Method::kPut;
  request.path = std::string(path);
  request.contentFormat = contentFormat;
  request.body.assign(body.begin(), body.end());
  return connection.Await(std::move(request), nullptr, limit);
}

// A CoAP ping: an empty confirmable message the device answers with a reset.
inline agentkit::Error Ping(device::coap::Connection& connection) {
  device::coap::Request request;
  request.method = device::coap::Request::Method::kPing;
  return connection.Await(std::move(request), nullptr, std::chrono::seconds(10)).error();
}

}  // namespace tests::support

#endif  // TESTS_SUPPORT_COAP_CLIENT_H_

// A CoAP device for tests: the simulated device of tools/devicesim on 127.0.0.1 (or another
// local address, such as ::1), with the
// shapes the tests were written against (a constructor that throws when the port cannot be
// opened, and commands that do not report errors).
//
// Resources are set from the test thread at any time and looked up by path ("temp", "a/b"; a
// leading slash is ignored). A request for a path without a resource is answered 4.04. Every
// request that reaches the device is recorded with its type, code, message id, token, Uri-Path
// segments, Content-Format and (reassembled) body. The device can also close its port (so that
// datagrams are refused with ICMP) and reopen it, or keep the port open while ignoring every
// datagram. All methods are thread-safe; the destructor stops the device thread and joins it.
#ifndef TESTS_SUPPORT_COAP_TEST_DEVICE_H_
#define TESTS_SUPPORT_COAP_TEST_DEVICE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/devicesim/simulated_device.h"

namespace tests::support {

class CoapTestDevice {
 public:
  using Clock = tools::devicesim::Clock;
  using Mode = tools::devicesim::Mode;
  using Resource = tools::devicesim::Resource;
  using Request = tools::devicesim::Request;
  using Datagram = tools::devicesim::Datagram;

  // Opens the device on `host`:`port` (0: a free port) and starts its thread; throws
  // std::runtime_error when the port cannot be opened. `host` is a numeric local address.
  explicit CoapTestDevice(uint16_t port = 0, const std::string& host = "127.0.0.1");

  uint16_t Port() const { return device_->Port(); }
  // "127.0.0.1:<port>", or "[::1]:<port>" on an IPv6 host.
  std::string Address() const { return device_->Address(); }

  void SetResource(const std::string& path, Resource resource) { device_->SetResource(path, std::move(resource)); }
  // Changes the payload, keeping the other settings (a new resource answers 2.05).
  void SetPayload(const std::string& path, tools::devicesim::Payload payload) {
    device_->SetPayload(path, std::move(payload));
  }
  void RemoveResource(const std::string& path) { device_->RemoveResource(path); }

  std::vector<Request> Requests() const { return device_->Requests(); }
  std::vector<Request> Puts() const { return device_->Puts(); }
  void ClearRequests() { device_->ClearRequests(); }
  // Waits until at least `count` requests were recorded; false when `limit` passed first.
  bool WaitForRequests(size_t count, std::chrono::milliseconds limit) const {
    return device_->WaitForRequests(count, limit);
  }

  // Closes the port: datagrams sent to it are refused (ICMP port unreachable).
  void Stop();
  // Opens the port again and answers as before.
  void Start();
  // Keeps the port open but reads and ignores every datagram (no ACK, no answer); Start ends it.
  void DropAll();
  // The datagrams ignored since DropAll (or ClearRequests), in order of arrival.
  std::vector<Datagram> Dropped() const { return device_->Dropped(); }

  // The device itself, for what the test shape above does not offer.
  tools::devicesim::SimulatedDevice& Device() { return *device_; }

 private:
  std::unique_ptr<tools::devicesim::SimulatedDevice> device_;
};

}  // namespace tests::support

#endif  // TESTS_SUPPORT_COAP_TEST_DEVICE_H_

// A bare CoAP device for tests of the message layer and the I/O engine: one UDP socket on
// 127.0.0.1 and a thread that records every datagram with its sender's port and, unless told
// to stay silent, answers each confirmable request with a piggy-backed 2.05 whose payload is
// `payload`. Thread-safe; the destructor stops and joins the thread.
#ifndef TESTS_SUPPORT_RAW_COAP_DEVICE_H_
#define TESTS_SUPPORT_RAW_COAP_DEVICE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/coap/message.h"

namespace tests::support {

class RawCoapDevice {
 public:
  struct Received {
    uint16_t source_port = 0;
    device::coap::Message message;
  };

  RawCoapDevice();
  ~RawCoapDevice();

  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Answers requests (the default) or ignores them.
  void SetSilent(bool silent) { silent_ = silent; }
  void SetPayload(std::string payload);

  std::vector<Received> Requests() const;
  // Waits until at least `count` requests were recorded; false when `limit` passed first.
  bool WaitForRequests(size_t count, std::chrono::milliseconds limit) const;

 private:
  void Loop();

  int fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> silent_{false};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Received> requests_;  // guarded by mu_
  std::string payload_ = "1";       // guarded by mu_
  std::thread thread_;
};

}  // namespace tests::support

#endif  // TESTS_SUPPORT_RAW_COAP_DEVICE_H_

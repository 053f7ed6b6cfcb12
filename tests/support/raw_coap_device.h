// A bare CoAP device for tests of the message layer and the I/O engine: one UDP socket on
// 127.0.0.1 and a thread that records every datagram with its sender's port and, unless told
// to stay silent, answers each confirmable request with a piggy-backed 2.05 whose payload is
// `payload`. Observable once told so: a GET with Observe = 0 is answered with the next sequence
// number and makes its sender and token the one observer (a GET with Observe = 1 ends it), and
// the test sends that observer whatever notifications it likes. Thread-safe; the destructor
// stops and joins the thread.
#ifndef TESTS_SUPPORT_RAW_COAP_DEVICE_H_
#define TESTS_SUPPORT_RAW_COAP_DEVICE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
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

  // A notification to the observer: its token unless `token` is given.
  struct Notice {
    device::coap::MessageType type = device::coap::MessageType::kNonConfirmable;
    uint32_t sequence = 0;
    std::string payload{};
    uint8_t code = (2 << 5) | 5;
    std::optional<uint32_t> maxAge{};
    std::optional<device::coap::BlockOption> block2{};
    std::optional<std::vector<uint8_t>> token{};
    uint16_t mid = 0;  // 0: the next of the device's own
  };
  // Registration answers carry Observe (the next sequence number, starting at `first`) and
  // Max-Age when given.
  void SetObservable(bool observable, uint32_t first = 0, std::optional<uint32_t> maxAge = std::nullopt);
  // Sends `notice` to the observer; false when there is none.
  bool Notify(const Notice& notice);
  // The token of the current observer; empty when there is none.
  std::vector<uint8_t> ObserverToken() const;

  std::vector<Received> Requests() const;
  // Waits until at least `count` requests were recorded; false when `limit` passed first.
  bool WaitForRequests(size_t count, std::chrono::milliseconds limit) const;

 private:
  void Loop();

  int fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> silent_{false};
  bool observable_ = false;                  // guarded by mu_
  uint32_t sequence_ = 0;                    // guarded by mu_
  std::optional<uint32_t> maxAge_;           // guarded by mu_
  std::vector<uint8_t> observerToken_;       // guarded by mu_
  std::vector<uint8_t> observerAddress_;     // guarded by mu_: a sockaddr_in
  uint16_t nextMid_ = 0x4000;                // guarded by mu_

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Received> requests_;  // guarded by mu_
  std::string payload_ = "1";       // guarded by mu_
  std::thread thread_;
};

}  // namespace tests::support

#endif  // TESTS_SUPPORT_RAW_COAP_DEVICE_H_

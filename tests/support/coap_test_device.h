// A CoAP device for tests: a libcoap server on 127.0.0.1 with its own thread and context.
//
// Resources are set from the test thread at any time and looked up by path ("temp", "a/b"; a
// leading slash is ignored). A request for a path without a resource is answered 4.04. Every
// request that reaches the device is recorded with its type, code, message id, token, Uri-Path
// segments, Content-Format and (reassembled) body. The device can also close its port (so that
// datagrams are refused with ICMP) and reopen it, or keep the port open while ignoring every
// datagram. All methods are thread-safe; the destructor stops the thread and joins it.
#ifndef TESTS_SUPPORT_COAP_TEST_DEVICE_H_
#define TESTS_SUPPORT_COAP_TEST_DEVICE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tests::support {

class CoapTestDevice {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Mode {
    kAnswer,   // answer in the acknowledgement (piggybacked)
    kSilent,   // acknowledge with an empty ACK and never answer
    kDelayed,  // acknowledge at once, answer `delay` later in a separate response
    // GET: answer the first 1024-byte block of the payload (more to come), then acknowledge
    // the requests for later blocks with empty ACKs and never answer them (a stalled transfer)
    kFirstBlockOnly,
  };

  struct Resource {
    std::string payload{};  // GET response body (block-wise when larger than one block)
    uint8_t get_code = 69;  // 2.05 Content
    uint8_t put_code = 68;  // 2.04 Changed; a 2.xx answer to a PUT also stores its body as payload
    Mode mode = Mode::kAnswer;
    std::chrono::milliseconds delay{0};
  };

  struct Request {
    Clock::time_point received;
    uint8_t type = 0;  // 0 CON, 1 NON
    uint8_t code = 0;  // 1 GET, 3 PUT ...
    uint16_t mid = 0;
    std::vector<uint8_t> token;
    std::vector<std::string> segments;  // the Uri-Path options, in order
    std::string path;                   // the segments joined with "/"
    std::optional<uint16_t> content_format;
    std::string body;
  };

  // Opens the device on `port` (0: a free port) and starts its thread.
  explicit CoapTestDevice(uint16_t port = 0);
  ~CoapTestDevice();
  CoapTestDevice(const CoapTestDevice&) = delete;
  CoapTestDevice& operator=(const CoapTestDevice&) = delete;

  uint16_t Port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string Address() const;

  void SetResource(const std::string& path, Resource resource);
  // Changes the payload, keeping the other settings (a new resource answers 2.05).
  void SetPayload(const std::string& path, std::string payload);
  void RemoveResource(const std::string& path);

  std::vector<Request> Requests() const;
  std::vector<Request> Puts() const;
  void ClearRequests();
  // Waits until at least `count` requests were recorded; false when `limit` passed first.
  bool WaitForRequests(size_t count, std::chrono::milliseconds limit) const;

  // Closes the port: datagrams sent to it are refused (ICMP port unreachable).
  void Stop();
  // Opens the port again and answers as before.
  void Start();
  // Keeps the port open but reads and ignores every datagram (no ACK, no answer); Start ends it.
  void DropAll();
  struct Datagram {
    Clock::time_point received;
    std::string bytes;
  };
  // The datagrams ignored since DropAll (or ClearRequests), in order of arrival.
  std::vector<Datagram> Dropped() const;

 private:
  struct Libcoap;  // the libcoap context; touched by the device thread only

  static std::string Normalize(const std::string& path);
  void Loop();
  // Runs `command` on the device thread and waits for it.
  void RunOnDevice(std::function<void()> command);
  void Wake();
  void OpenServer();
  void CloseServer();
  void OpenDropSocket();
  void CloseDropSocket();
  void DrainDropSocket();

  friend struct Handlers;

  uint16_t port_ = 0;
  int wake_fd_ = -1;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Resource> resources_;      // guarded by mu_
  std::vector<Request> requests_;                  // guarded by mu_
  std::vector<Datagram> dropped_;                  // guarded by mu_
  std::vector<std::function<void()>> commands_;    // guarded by mu_
  uint64_t commands_done_ = 0;                     // guarded by mu_
  uint64_t commands_queued_ = 0;                   // guarded by mu_
  bool stopping_ = false;                          // guarded by mu_

  // Device thread only:
  Libcoap* server_ = nullptr;
  int drop_fd_ = -1;

  std::jthread thread_;
};

}  // namespace tests::support

#endif  // TESTS_SUPPORT_COAP_TEST_DEVICE_H_

// A simulated CoAP device: a libcoap server on one UDP port with its own thread and context.
//
// Resources are set from any thread at any time and looked up by path ("temp", "a/b"; a
// leading slash is ignored). A request for a path without a resource is answered 4.04; a GET of
// /.well-known/core lists the resources in the CoRE Link Format (RFC 6690), each with its ct and,
// when it is observable, obs. Every request that reaches the device is recorded with its type,
// code, message id, token, Uri-Path segments, Content-Format and (reassembled) body, and handed
// to an optional observer together with the answer. The device can also close its port (so that
// datagrams are refused with ICMP) and reopen it, or keep the port open while ignoring every
// datagram.
//
// All methods are thread-safe. The device thread is the only one that touches the libcoap
// context; it calls payload functions, PUT filters and the observer without holding the
// device's lock, so those may call back into the device. The destructor stops the thread and
// joins it.
#ifndef TOOLS_DEVICESIM_SIMULATED_DEVICE_H_
#define TOOLS_DEVICESIM_SIMULATED_DEVICE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agentkit/errors/error.h"
#include "agentkit/errors/result.h"
#include "agentkit/runtime/thread_annotations.h"
#include "tools/devicesim/payload.h"

namespace tools::devicesim {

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
  Payload payload{};      // GET response body (block-wise when larger than one block)
  uint8_t get_code = 69;  // 2.05 Content
  // 2.04 Changed. A PUT answered with a 2.xx code (in kAnswer mode, or when a kDelayed answer
  // goes out) stores its body as the fixed payload, replacing a payload function.
  uint8_t put_code = 68;
  Mode mode = Mode::kAnswer;
  std::chrono::milliseconds delay{0};
  // Optional check of a PUT body before it is accepted: 0 accepts it, any other value is the
  // code answered instead (and the body is not stored).
  std::function<uint8_t(std::string_view body)> put_filter{};
  uint16_t contentFormat = 0;  // of GET answers: 0 text/plain, 50 application/json ...
  // Observable (RFC 7641): a GET with Observe registers its sender, which is notified when the
  // payload changes (checked every kChangeCheck) and, when notifyEvery is not zero, that often.
  bool observable = false;
  std::chrono::milliseconds notifyEvery{0};
};

// How often the payload of an observable resource is compared with the last one notified.
inline constexpr std::chrono::milliseconds kChangeCheck{200};

struct Request {
  Clock::time_point received{};
  uint8_t type = 0;  // 0 CON, 1 NON
  uint8_t code = 0;  // 1 GET, 3 PUT ...
  uint16_t mid = 0;
  std::vector<uint8_t> token{};
  std::vector<std::string> segments{};  // the Uri-Path options, in order
  std::string path{};                   // the segments joined with "/"
  std::optional<uint16_t> contentFormat{};
  std::optional<uint32_t> observe{};  // a GET's Observe option (0 registers, 1 deregisters)
  std::string body{};
};

// A request with the device's answer to it, as the observer sees it.
struct Exchange {
  Request request{};
  std::optional<uint8_t> answer{};  // the response code; empty when the device does not answer
  std::string body{};               // the body answered (a GET's payload)
  std::chrono::milliseconds delay{0};  // how long after its arrival a delayed request was answered
};

struct Datagram {
  Clock::time_point received{};
  std::string bytes{};
};

struct DeviceOptions {
  // The local address to listen on: a numeric IPv4 or IPv6 address or a host name.
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: a free port, chosen when the device opens
  std::string threadName = "coap-device";  // at most 15 bytes are kept
  // Both set: the port serves DTLS with this pre-shared key (coaps) instead of plain CoAP, and
  // a client presenting another identity fails its handshake.
  std::string pskIdentity{};
  std::string pskKey{};
  // Lists the resources at /.well-known/core (RFC 6690); without it that path is not found.
  bool wellKnownCore = true;
};

class SimulatedDevice;

using OpenResult = agentkit::Result<std::unique_ptr<SimulatedDevice>>;

class SimulatedDevice {
 public:
  // Opens the port and starts the device thread. Fails (with the address and the reason) when
  // the host cannot be resolved or the port is in use.
  static OpenResult Open(DeviceOptions options);
  ~SimulatedDevice();
  SimulatedDevice(const SimulatedDevice&) = delete;
  SimulatedDevice& operator=(const SimulatedDevice&) = delete;

  uint16_t Port() const { return port_; }
  // "host:port" ("[host]:port" for IPv6), the host as it was resolved.
  std::string Address() const;

  // An observable resource is ready for observers once this returns.
  void SetResource(const std::string& path, Resource resource);
  // Changes the payload, keeping the other settings (a new resource answers 2.05).
  void SetPayload(const std::string& path, Payload payload);
  void RemoveResource(const std::string& path);

  // Called on the device thread for every request once its answer is decided (at arrival, or
  // when a delayed answer goes out); an empty function removes it.
  void SetObserver(std::function<void(const Exchange&)> observer);

  std::vector<Request> Requests() const;
  std::vector<Request> Puts() const;
  void ClearRequests();
  // Waits until at least `count` requests were recorded; false when `limit` passed first.
  bool WaitForRequests(size_t count, std::chrono::milliseconds limit) const;

  // Closes the port: datagrams sent to it are refused (ICMP port unreachable).
  agentkit::Error Stop();
  // Opens the port again and answers as before; fails when the port was taken meanwhile.
  agentkit::Error Start();
  // Keeps the port open but reads and ignores every datagram (no ACK, no answer); Start ends it.
  agentkit::Error DropAll();
  // The datagrams ignored since DropAll (or ClearRequests), in order of arrival.
  std::vector<Datagram> Dropped() const;

 private:
  struct Libcoap;   // the libcoap context; touched by the device thread only
  struct Handlers;  // libcoap's request handlers

  SimulatedDevice() = default;
  static std::string Normalize(const std::string& path);
  void Loop();
  // Runs `command` on the device thread and waits for it (at most 10 s: a bound against hangs).
  agentkit::Error RunOnDevice(std::function<void()> command);
  void Wake();
  agentkit::Error OpenServer();
  void CloseServer();
  void OpenDropSocket();
  void CloseDropSocket();
  void DrainDropSocket();
  // Keeps the libcoap resources of the observable resources in step with resources_ and sends
  // the notifications that are due. Device thread.
  void ServeObservers();

  // Set before the thread starts, constant afterwards.
  std::vector<uint8_t> sockaddr_;  // the bound address (a sockaddr_in or sockaddr_in6)
  std::string host_;
  uint16_t port_ = 0;
  std::string thread_name_;
  std::string pskIdentity_;
  std::string pskKey_;
  bool wellKnownCore_ = true;
  int wakeFd_ = -1;

  mutable std::condition_variable cv_;

  // Guarded by mu_.
  mutable agentkit::runtime::Mutex mu_;
  std::map<std::string, Resource> resources_ GUARDED_BY(mu_);
  std::function<void(const Exchange&)> observer_ GUARDED_BY(mu_);
  std::vector<Request> requests_ GUARDED_BY(mu_);
  std::vector<Datagram> dropped_ GUARDED_BY(mu_);
  std::vector<std::function<void()>> commands_ GUARDED_BY(mu_);
  uint64_t commands_done_ GUARDED_BY(mu_) = 0;
  uint64_t commands_queued_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;

  // Device thread only (and the constructor/destructor while the thread does not run):
  Libcoap* server_ = nullptr;
  int drop_fd_ = -1;

  std::jthread thread_;
};

}  // namespace tools::devicesim

#endif  // TOOLS_DEVICESIM_SIMULATED_DEVICE_H_

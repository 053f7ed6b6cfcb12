// A connection to one CoAP device: one connected UDP socket on an I/O shard, running one
// exchange at a time in the order the requests were submitted (requests to a device never
// overlap). It costs one descriptor and no thread.
#ifndef DEVICE_COAP_CONNECTION_H_
#define DEVICE_COAP_CONNECTION_H_

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "agentkit/errors/error.h"
#include "agentkit/errors/result.h"
#include "agentkit/runtime/scope.h"
#include "device/coap/exchange.h"
#include "device/coap/io_shard.h"
#include "device/coap/message.h"
#include "device/coap/settings.h"

namespace device::coap {

// Thread-safe; completions run on the shard thread. The socket is replaced by a fresh one (a
// new local port) before its message ids could repeat within the exchange lifetime, except while
// observations listen on it: a device knows its observers by address and port, so a new port
// would silently end every observation. Their traffic is mostly the acknowledgements of
// notifications, which carry the device's message ids, not the agent's.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Done = std::function<void(RequestResult)>;
  using RequestId = uint64_t;
  using NotificationHandler = std::function<void(const Message&)>;

  // Resolves `address` ("host:port", an IPv6 host in brackets) and opens the socket on `shard`;
  // sends nothing. Failures name the address: "could not open connection to '<address>':
  // <reason>" (a malformed address, an unknown host, no socket, or a look-up that took longer
  // than settings.openLimit). A host name is looked up on the calling thread.
  static agentkit::Result<std::shared_ptr<Connection>> Dial(IoShard& shard, const Settings& settings,
                                                            const std::string& address);
  ~Connection();

  // Queues `request`; `done` runs exactly once on the shard thread with its result, or with
  // "connection was closed: <reason>" (code Unavailable) when the connection closes first.
  RequestId Submit(Request request, Done done);
  // Completes a queued or running request with `reason` (its exchange is abandoned); does nothing
  // when it has already completed. Any thread; does not wait.
  void Cancel(RequestId id, agentkit::Error reason);
  // Submits `request` and waits for its result, at most `limit`: then the request is cancelled
  // and the result is "request timed out: no answer within <limit>ms" (code DeadlineExceeded).
  // Ends early with `scope`'s error when `scope` ends. Never on the shard thread.
  RequestResult Await(Request request, const agentkit::runtime::ScopePtr& scope, Clock::duration limit);
  // Completes every request with "connection was closed: <reason>" and closes the socket. Inline
  // on the shard thread; from another thread it returns once the shard has done it.
  void Close(const agentkit::Error& reason);
  // Datagrams sent on the current socket (requests, repetitions, ACKs and RSTs); waits for the
  // shard. Lets a test check what left without waiting for it to arrive.
  uint64_t MessagesSent();

  // Responses carrying `token` that no exchange claims (notifications) go to `handler` on the
  // shard thread, a confirmable one acknowledged first. Once forgotten, they are reset. Both on
  // the shard thread only (checked in debug builds).
  void Listen(const MessageToken& token, NotificationHandler handler);
  void Forget(const MessageToken& token);

  IoShard& Shard() const { return shard_; }

 private:
  struct Pending {
    RequestId id;
    Request request;
    Done done;
  };

  Connection(IoShard& shard, Settings settings, const sockaddr_storage& remote, socklen_t length,
             std::string address);

  agentkit::Error OpenSocket() REQUIRES(shard_.Thread());
  void CloseSocket() REQUIRES(shard_.Thread());
  void Enqueue(Pending pending) REQUIRES(shard_.Thread());
  void Pump() REQUIRES(shard_.Thread());
  void StartNext() REQUIRES(shard_.Thread());
  void OnReadable() REQUIRES(shard_.Thread());
  // One CoAP message from the device: to the exchange in flight, else answered as a stray.
  void OnMessage(std::span<const uint8_t> message) REQUIRES(shard_.Thread());
  // Sends one CoAP message to the device; returns 0 or the errno of the failed send.
  int Send(std::span<const uint8_t> message) REQUIRES(shard_.Thread());
  void Flush() REQUIRES(shard_.Thread());
  void Settle() REQUIRES(shard_.Thread());
  void Finish(RequestResult result) REQUIRES(shard_.Thread());
  void CancelOnShard(RequestId id, const agentkit::Error& reason) REQUIRES(shard_.Thread());
  void CloseOnShard(const agentkit::Error& reason) REQUIRES(shard_.Thread());

  IoShard& shard_;
  const Settings settings_;
  const sockaddr_storage remote_;
  const socklen_t remoteLength_;
  const std::string address_;
  std::atomic<RequestId> nextId_{1};
  std::atomic<bool> closed_{false};

  int fd_ GUARDED_BY(shard_.Thread()) = -1;
  Endpoint endpoint_ GUARDED_BY(shard_.Thread());
  std::deque<Pending> queue_ GUARDED_BY(shard_.Thread());
  std::unique_ptr<Exchange> exchange_ GUARDED_BY(shard_.Thread());
  RequestId currentId_ GUARDED_BY(shard_.Thread()) = 0;
  Done currentDone_ GUARDED_BY(shard_.Thread());
  IoShard::TimerId timer_ GUARDED_BY(shard_.Thread()) = 0;
  bool pumping_ GUARDED_BY(shard_.Thread()) = false;
  agentkit::Error closeReason_ GUARDED_BY(shard_.Thread());
  std::map<MessageToken, NotificationHandler> listeners_ GUARDED_BY(shard_.Thread());
};

// A random token for a new request or observation.
MessageToken RandomToken();

// The error of a request ended because its connection closed (code Unavailable).
agentkit::Error ConnectionClosed(const agentkit::Error& reason);

}  // namespace device::coap

#endif  // DEVICE_COAP_CONNECTION_H_

// A connection to one CoAP device: the session above its transport (device/coap/transport.h),
// running one exchange at a time in the order the requests were submitted (requests to a
// device never overlap), and the observations that listen on it. It costs no descriptor and
// no thread: the transport is one of a shared socket's peers.
#ifndef DEVICE_COAP_CONNECTION_H_
#define DEVICE_COAP_CONNECTION_H_

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "agentkit/errors/error.h"
#include "agentkit/errors/result.h"
#include "agentkit/runtime/scope.h"
#include "device/coap/clock.h"
#include "device/coap/exchange.h"
#include "device/coap/message.h"
#include "device/coap/security.h"
#include "device/coap/settings.h"
#include "device/coap/transport.h"

namespace device::coap {

// Thread-safe; completions run on the loop thread. What the transport decides stays its own:
// a secured connection's first request waits for a handshake, and failures come classified
// (see transport.h). Before each exchange the connection checks that the message ids it may
// take are free (MessageLayer); when its address is asked more often than the rule allows, the
// next exchange waits.
class Connection final : public Transport::Client, public std::enable_shared_from_this<Connection> {
 public:
  using Done = std::function<void(RequestResult)>;
  using RequestId = uint64_t;
  using NotificationHandler = std::function<void(const Message&)>;

  // Resolves `address` ("host:port", an IPv6 host in brackets) and opens the socket on `loop`;
  // sends nothing. Failures name the address: "could not open connection to '<address>':
  // <reason>" (a malformed address, an unknown host, no socket, or a look-up that took longer
  // than settings.openLimit). A host name is looked up on the calling thread.
  // `security` secures the connection with DTLS unless its mode is none.
  static agentkit::Result<std::shared_ptr<Connection>> Dial(EventLoop& loop, const Settings& settings,
                                                            const std::string& address,
                                                            const Security& security = {});
  // Dial's last step, on the loop thread: takes a transport to the resolved `remote` from the
  // loop's endpoints (`address` names it in errors). `rate` is the requests a second the
  // connection expects to send, its share of the address's message ids. Failures are the
  // socket's reason alone (no socket could be opened).
  static agentkit::Result<std::shared_ptr<Connection>> Open(EventLoop& loop, const Settings& settings,
                                                            const sockaddr_storage& remote, socklen_t length,
                                                            std::string address, const Security& security,
                                                            double rate = 1) REQUIRES(loop.Thread());
  ~Connection() override;

  // Queues `request`; `done` runs exactly once on the loop thread with its result, or with
  // "connection was closed: <reason>" (code Unavailable) when the connection closes first.
  RequestId Submit(Request request, Done done);
  // Submit, with the request cancelled once `limit` has passed since now on the loop's clock:
  // its result is then "request timed out: no answer within <limit>ms" (code DeadlineExceeded).
  RequestId Submit(Request request, Clock::duration limit, Done done);
  // Completes a queued or running request with `reason` (its exchange is abandoned); does nothing
  // when it has already completed. Any thread; does not wait.
  void Cancel(RequestId id, agentkit::Error reason);
  // Submits `request` and waits for its result, at most `limit`: then the request is cancelled
  // and the result is "request timed out: no answer within <limit>ms" (code DeadlineExceeded).
  // Ends early with `scope`'s error when `scope` ends. Never on the loop thread.
  RequestResult Await(Request request, const agentkit::runtime::ScopePtr& scope, Clock::duration limit);
  // Secured: waits, at most `limit`, until a DTLS session is open (making the handshake when
  // none is), and returns the handshake's failure. Plain: nothing to wait for.
  agentkit::Error Establish(const agentkit::runtime::ScopePtr& scope, Clock::duration limit);
  // Establish without waiting: `done` runs once with the handshake's failure (or none once the
  // session is open), on the loop thread; at once here when the connection is plain.
  void EstablishThen(std::function<void(agentkit::Error)> done);
  // Completes every request with "connection was closed: <reason>" and leaves the transport (a
  // DTLS session whose last connection this was ends with a close_notify). Inline on the loop
  // thread; from another thread it returns once the loop has done it.
  void Close(const agentkit::Error& reason);
  // CoAP messages this connection sent (requests, repetitions, ACKs and RSTs); waits for the
  // loop. Lets a test check what left without waiting for it to arrive.
  uint64_t MessagesSentForTesting();
  // The local port its requests leave from; waits for the loop.
  uint16_t LocalPortForTesting();
  // The message layer it shares with the other connections to its address (null once closed).
  MessageLayer* MessagesForTesting() {
    loop_.AssertOnThread();
    return transport_ ? &transport_->Messages() : nullptr;
  }

  // Responses carrying `token` that no exchange claims (notifications) go to `handler` on the
  // loop thread, a confirmable one acknowledged first. Once forgotten, they are reset. Both on
  // the loop thread only (checked in debug builds).
  void Listen(const MessageToken& token, NotificationHandler handler);
  void Forget(const MessageToken& token);
  // A secured connection made a new session after it had lost one (the device restarted and
  // forgot the agent): `reopened` runs on the loop thread then. On the loop thread only.
  void OnSessionReopened(std::function<void()> reopened);

  EventLoop& Loop() const { return loop_; }

 private:
  struct Pending {
    RequestId id;
    Request request;
    Done done;
    bool establish = false;  // Establish's place in the queue: completes once the transport is ready
    Clock::duration limit{};  // not zero: the request is cancelled when it has passed
  };

  Connection(EventLoop& loop, Settings settings, std::string address, bool secured, double rate);

  // Transport::Client, on the loop thread.
  void OnDatagram(std::span<const uint8_t> message, const Header& header) override;
  void OnFailure(const agentkit::Error& error) override;
  void OnReady(const agentkit::Error& failure) override;
  void OnReopened() override;
  void OnStopped() override;

  RequestId SubmitPending(Pending pending);
  RequestResult AwaitPending(Pending pending, const agentkit::runtime::ScopePtr& scope, Clock::duration limit);

  void Enqueue(Pending pending) REQUIRES(loop_.Thread());
  void Pump() REQUIRES(loop_.Thread());
  void StartNext() REQUIRES(loop_.Thread());
  // Sends what the exchange asked for and follows the message id it awaits.
  void Flush() REQUIRES(loop_.Thread());
  void Settle() REQUIRES(loop_.Thread());
  void Finish(RequestResult result) REQUIRES(loop_.Thread());
  void FailQueue(const agentkit::Error& reason) REQUIRES(loop_.Thread());
  void CancelOnLoop(RequestId id, const agentkit::Error& reason) REQUIRES(loop_.Thread());
  void CloseOnLoop(const agentkit::Error& reason) REQUIRES(loop_.Thread());
  // Sends one message through the transport; its error when it could not.
  agentkit::Error Send(Datagram message) REQUIRES(loop_.Thread());
  // Drops the routing claims of the exchange in flight (its token unless a listener keeps it).
  void ReleaseExchangeClaims() REQUIRES(loop_.Thread());

  EventLoop& loop_;
  const Settings settings_;
  const std::string address_;
  const bool secured_;  // the transport holds the security itself
  const double rate_;
  std::atomic<RequestId> nextId_{1};
  std::atomic<bool> closed_{false};

  std::shared_ptr<Transport> transport_ GUARDED_BY(loop_.Thread());  // null once closed
  // A list: a deque keeps a chunk of half a kilobyte per connection even when empty.
  std::list<Pending> queue_ GUARDED_BY(loop_.Thread());
  std::unique_ptr<Exchange> exchange_ GUARDED_BY(loop_.Thread());
  std::optional<uint16_t> claimedMid_ GUARDED_BY(loop_.Thread());
  RequestId currentId_ GUARDED_BY(loop_.Thread()) = 0;
  Done currentDone_ GUARDED_BY(loop_.Thread());
  EventLoop::TimerId timer_ GUARDED_BY(loop_.Thread()) = 0;
  EventLoop::TimerId blockedTimer_ GUARDED_BY(loop_.Thread()) = 0;  // the message ids are free again
  bool pumping_ GUARDED_BY(loop_.Thread()) = false;
  uint64_t sent_ GUARDED_BY(loop_.Thread()) = 0;  // messages sent, for tests
  agentkit::Error closeReason_ GUARDED_BY(loop_.Thread());
  std::map<MessageToken, NotificationHandler> listeners_ GUARDED_BY(loop_.Thread());
  std::function<void()> reopened_ GUARDED_BY(loop_.Thread());
};

// A random token for a new request or observation.
MessageToken RandomToken();

// The error of a request ended because its connection closed (code Unavailable).
agentkit::Error ConnectionClosed(const agentkit::Error& reason);

}  // namespace device::coap

#endif  // DEVICE_COAP_CONNECTION_H_

// A connection to one CoAP device: one connected UDP socket on an event loop, running one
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
#include "device/coap/dtls_session.h"
#include "device/coap/exchange.h"
#include "device/coap/clock.h"
#include "device/coap/message.h"
#include "device/coap/security.h"
#include "device/coap/settings.h"

namespace device::coap {

// Thread-safe; completions run on the loop thread. The socket is replaced by a fresh one (a
// new local port) before its message ids could repeat within the exchange lifetime, except while
// observations listen on it: a device knows its observers by address and port, so a new port
// would silently end every observation. Their traffic is mostly the acknowledgements of
// notifications, which carry the device's message ids, not the agent's.
//
// Secured (DTLS) connections: every CoAP message travels in one DTLS session on the socket.
// The first request, and the first after a lost session, waits for a handshake; a failed
// handshake fails the requests waiting for it with its reason, and the next one is tried only
// after a back-off (Settings::handshakeBackoff, doubling); requests meanwhile fail at once with
// that reason. A fatal alert, a refused port or a request that times out drops the session.
// These failures carry code FailedPrecondition (DeadlineExceeded for a handshake that timed
// out), never Unavailable: the device is still configured and connected, and its next request
// tries a new session.
// A fresh session always starts on a fresh socket (a new local port), so the device never
// confuses it with the one it may still hold; this is also how a secured connection rotates.
class Connection : public std::enable_shared_from_this<Connection> {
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
  // Dial's last step, on the loop thread: opens the socket to the resolved `remote` (`address`
  // names it in errors). Failures are the socket's reason alone.
  static agentkit::Result<std::shared_ptr<Connection>> Open(EventLoop& loop, const Settings& settings,
                                                            const sockaddr_storage& remote, socklen_t length,
                                                            std::string address, const Security& security)
      REQUIRES(loop.Thread());
  ~Connection();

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
  // Completes every request with "connection was closed: <reason>", ends a DTLS session with a
  // close_notify and closes the socket. Inline
  // on the loop thread; from another thread it returns once the loop has done it.
  void Close(const agentkit::Error& reason);
  // Datagrams sent on the current socket (requests, repetitions, ACKs and RSTs); waits for the
  // loop. Lets a test check what left without waiting for it to arrive.
  uint64_t MessagesSentForTesting();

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
    bool establish = false;  // Establish's place in the queue: completes once a session is open
    Clock::duration limit{};  // not zero: the request is cancelled when it has passed
  };

  Connection(EventLoop& loop, Settings settings, const sockaddr_storage& remote, socklen_t length,
             std::string address, Security security);

  RequestId SubmitPending(Pending pending);
  RequestResult AwaitPending(Pending pending, const agentkit::runtime::ScopePtr& scope, Clock::duration limit);

  agentkit::Error OpenSocket() REQUIRES(loop_.Thread());
  void CloseSocket() REQUIRES(loop_.Thread());
  void Enqueue(Pending pending) REQUIRES(loop_.Thread());
  void Pump() REQUIRES(loop_.Thread());
  void StartNext() REQUIRES(loop_.Thread());
  void OnReadable() REQUIRES(loop_.Thread());
  // One CoAP message from the device: to the exchange in flight, else answered as a stray.
  void OnMessage(std::span<const uint8_t> message) REQUIRES(loop_.Thread());
  // Sends one CoAP message to the device; returns 0 or the errno of the failed send.
  int Send(std::span<const uint8_t> message) REQUIRES(loop_.Thread());
  void Flush() REQUIRES(loop_.Thread());
  void Settle() REQUIRES(loop_.Thread());
  void Finish(RequestResult result) REQUIRES(loop_.Thread());
  void CancelOnLoop(RequestId id, const agentkit::Error& reason) REQUIRES(loop_.Thread());
  void CloseOnLoop(const agentkit::Error& reason) REQUIRES(loop_.Thread());
  int SendDatagram(std::span<const uint8_t> datagram) REQUIRES(loop_.Thread());

  // DTLS (connection_dtls.cpp); plain connections never get past their first test.
  // True when the queue may run: a session is open. Otherwise starts a handshake (or, in the
  // back-off after a failed one, fails the queue).
  bool SessionReady() REQUIRES(loop_.Thread());
  void StartHandshake() REQUIRES(loop_.Thread());
  // Sends what the session wrote, hands the messages it decrypted to OnMessage and acts on a
  // finished handshake or a lost session.
  void SettleSession() REQUIRES(loop_.Thread());
  // Drops the session and its socket; with `notify` an open session says close_notify first.
  void EndSession(bool notify) REQUIRES(loop_.Thread());
  void FailQueue(const agentkit::Error& reason) REQUIRES(loop_.Thread());
  // Fails the queue with `failure` and holds the next handshake back (doubling back-off).
  void HandshakeFailed(const agentkit::Error& failure) REQUIRES(loop_.Thread());
  // Hooks of the plain path: each returns true when it handled a secured connection's case.
  bool OnSecuredDatagram(std::span<const uint8_t> datagram) REQUIRES(loop_.Thread());
  bool OnSecuredSocketError(int errorNumber) REQUIRES(loop_.Thread());
  void AfterSecuredRequest(const RequestResult& result) REQUIRES(loop_.Thread());
  int SendSecured(std::span<const uint8_t> message) REQUIRES(loop_.Thread());

  EventLoop& loop_;
  const Settings settings_;
  const sockaddr_storage remote_;
  const socklen_t remoteLength_;
  const std::string address_;
  const Security security_;
  std::atomic<RequestId> nextId_{1};
  std::atomic<bool> closed_{false};

  int fd_ GUARDED_BY(loop_.Thread()) = -1;
  MessageLayer endpoint_ GUARDED_BY(loop_.Thread());
  std::deque<Pending> queue_ GUARDED_BY(loop_.Thread());
  std::unique_ptr<Exchange> exchange_ GUARDED_BY(loop_.Thread());
  RequestId currentId_ GUARDED_BY(loop_.Thread()) = 0;
  Done currentDone_ GUARDED_BY(loop_.Thread());
  EventLoop::TimerId timer_ GUARDED_BY(loop_.Thread()) = 0;
  bool pumping_ GUARDED_BY(loop_.Thread()) = false;
  agentkit::Error closeReason_ GUARDED_BY(loop_.Thread());
  std::map<MessageToken, NotificationHandler> listeners_ GUARDED_BY(loop_.Thread());

  struct Secured {
    std::unique_ptr<DtlsSession> session;  // null: none (not yet, or lost)
    uint64_t generation = 0;               // of `session`, so that a stale timer finds it gone
    bool open = false;                     // `session` has finished its handshake
    bool everOpened = false;               // a session was open before this one
    std::function<void()> reopened;        // see OnSessionReopened
    EventLoop::TimerId timer = 0;
    int failures = 0;          // handshakes failed in a row
    TimePoint retryAt{};       // no handshake before this after a failure
    agentkit::Error lastFailure;
  };
  Secured dtls_ GUARDED_BY(loop_.Thread());
};

// A random token for a new request or observation.
MessageToken RandomToken();

// The error of a request ended because its connection closed (code Unavailable).
agentkit::Error ConnectionClosed(const agentkit::Error& reason);

}  // namespace device::coap

#endif  // DEVICE_COAP_CONNECTION_H_

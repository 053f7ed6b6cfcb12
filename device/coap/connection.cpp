/*
 * Carries requests from any thread to the event loop and runs them there against one transport.
 * Submissions pass through SubmitPending to Enqueue; Pump takes the front request once the
 * transport is ready and message ids are free, and StartNext turns it into an Exchange. Datagrams,
 * failures and timers feed that exchange, and Settle then sends its output, re-arms its timer or
 * calls Finish, which reports the result and pumps again. The blocking calls use the same path and
 * sleep on an AwaitState until a callback fills it. Queue, exchange, timers and listeners carry no
 * lock because they belong to the loop thread; closed_ and nextId_ are atomic.
 */
#include "device/coap/connection.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <random>
#include <system_error>

#include "device/coap/address.h"
#include "device/coap/message.h"
#include "device/coap/udp_endpoint.h"

namespace device::coap {
namespace {

using agentkit::Code;
using agentkit::Error;
using agentkit::runtime::MutexLock;
using agentkit::runtime::ScopePtr;

// Each thread has its own engine, so tokens can be drawn concurrently without a lock. It is seeded
// on that thread's first call.
std::mt19937_64& Random() {
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return engine;
}

// One Await's wait. The completion callback owns a Notifier: when the loop drops the request
// without running its callback (the loop stopped), the Notifier's destruction still ends the
// wait.
struct AwaitState {
  agentkit::runtime::Mutex mu;
  std::condition_variable cv;
  std::optional<RequestResult> result GUARDED_BY(mu);

  // The first result wins. A request's answer, the end of its scope and the notifier's destructor
  // may all arrive here, and the later ones change nothing.
  void Complete(RequestResult r) EXCLUDES(mu) {
    MutexLock lock(mu);
    if (!result) result = std::move(r);
    cv.notify_all();
  }
};

struct AwaitNotifier {
  std::shared_ptr<AwaitState> state;
  // Runs after a normal completion too, where Complete ignores it because a result is already set.
  // `state` must be set before the notifier can be destroyed.
  ~AwaitNotifier() { state->Complete(ConnectionClosed(Error::New("the CoAP engine has stopped"))); }
};

}  // namespace

MessageToken RandomToken() {
  const uint64_t value = Random()();
  MessageToken token;
  // Copies only as many bytes as a token holds, so MessageToken must not be longer than the eight
  // bytes of `value`.
  std::memcpy(token.data(), &value, token.size());
  return token;
}

// An empty reason still gives a full sentence: "connection was closed: closed".
Error ConnectionClosed(const Error& reason) {
  return Error::WithCode(Code::kUnavailable,
                         "connection was closed: " + (reason ? reason.Text() : std::string("closed")));
}

Connection::Connection(EventLoop& loop, Settings settings, std::string address, bool secured, double rate)
    : loop_(loop),
      settings_(std::move(settings)),
      address_(std::move(address)),
      secured_(secured),
      rate_(rate) {}

Connection::~Connection() NO_THREAD_SAFETY_ANALYSIS {
  // The last reference may go on any thread. The transport knows this client only by its
  // address (a dead one is dropped when met); it is left on the loop, where it lives.
  if (!transport_) return;
  // The posted closure takes over this reference, which keeps the transport alive until Leave has
  // run. The rate is copied for the same reason: the members are gone by then.
  std::shared_ptr<Transport> transport = std::move(transport_);
  Transport::Client* self = this;
  const double rate = rate_;
  if (loop_.OnThread()) {
    transport->Leave(self, rate);
    return;
  }
  loop_.Post([transport = std::move(transport), self, rate] { transport->Leave(self, rate); });
}

agentkit::Result<std::shared_ptr<Connection>> Connection::Dial(EventLoop& loop, const Settings& settings,
                                                              const std::string& address, const Security& security) {
  Startup();
  // The look-up runs on the calling thread with the system resolver, whose own limits bound it;
  // its time is counted on the loop's clock.
  const TimePoint start = loop.Now();
  HostPort where;
  if (Error err = SplitHostPort(address, where)) {
    return Error::Format("could not open connection to '{}': {}", address, err);
  }
  sockaddr_storage remote;
  socklen_t length = 0;
  if (Error err = Resolve(where, remote, length)) {
    return Error::Format("could not open connection to '{}': {}", address, err);
  }
  // The limit is checked only after the look-up returns and does not interrupt it. With a limit of
  // 5000ms, a look-up of 7 seconds blocks the caller for all 7 and then fails here.
  if (loop.Now() - start > settings.openLimit) {
    return Error::Format("could not open connection to '{}': opening took longer than {}ms", address,
                         settings.openLimit.count());
  }
  // This error stands if the loop has stopped and Run never calls the lambda.
  agentkit::Result<std::shared_ptr<Connection>> opened = Error::New("the CoAP engine has stopped");
  loop.Run([&] {
    loop.AssertOnThread();
    opened = Open(loop, settings, remote, length, address, security);
  });
  if (!opened.ok()) return Error::Format("could not open connection to '{}': {}", address, opened.error());
  return opened;
}

agentkit::Result<std::shared_ptr<Connection>> Connection::Open(EventLoop& loop, const Settings& settings,
                                                              const sockaddr_storage& remote, socklen_t length,
                                                              std::string address, const Security& security,
                                                              double rate) {
  Startup();
  const PeerAddress peer = PeerAddress::From(remote, length);
  if (peer.family == 0) return Error::New("not an IPv4 or IPv6 address");
  agentkit::Result<std::shared_ptr<Transport>> placed =
      EndpointPool::Of(loop)->Place(peer, security, rate, settings);
  if (!placed.ok()) return placed.error();
  // The constructor is private, which rules out make_shared. Join needs a shared_ptr to the
  // connection, so it has to follow construction and cannot be part of the constructor.
  std::shared_ptr<Connection> connection(new Connection(loop, settings, std::move(address), security.Enabled(), rate));
  connection->loop_.AssertOnThread();
  connection->transport_ = std::move(placed).value();
  connection->transport_->Join(connection, rate);
  return connection;
}

Connection::RequestId Connection::Submit(Request request, Done done) {
  return SubmitPending(Pending{0, std::move(request), std::move(done)});
}

Connection::RequestId Connection::Submit(Request request, Clock::duration limit, Done done) {
  Pending pending{0, std::move(request), std::move(done)};
  pending.limit = limit;
  return SubmitPending(std::move(pending));
}

// On the loop thread Enqueue runs inline, so `done` may run before the caller has received the id.
// From other threads the posted task holds a strong reference, which keeps the connection alive
// until the request is queued. Ids start at 1, leaving 0 in currentId_ to mean that nothing is
// running.
Connection::RequestId Connection::SubmitPending(Pending pending) {
  const RequestId id = nextId_.fetch_add(1);
  pending.id = id;
  if (loop_.OnThread()) {
    loop_.AssertOnThread();
    Enqueue(std::move(pending));
  } else {
    loop_.Post([self = shared_from_this(), pending = std::move(pending)]() mutable {
      self->loop_.AssertOnThread();
      self->Enqueue(std::move(pending));
    });
  }
  return id;
}

void Connection::Cancel(RequestId id, Error reason) {
  if (loop_.OnThread()) {
    loop_.AssertOnThread();
    CancelOnLoop(id, reason);
    return;
  }
  loop_.Post([self = shared_from_this(), id, reason = std::move(reason)] {
    self->loop_.AssertOnThread();
    self->CancelOnLoop(id, reason);
  });
}

RequestResult Connection::Await(Request request, const ScopePtr& scope, Clock::duration limit) {
  return AwaitPending(Pending{0, std::move(request), nullptr}, scope, limit);
}

Error Connection::Establish(const ScopePtr& scope, Clock::duration limit) {
  if (!secured_) return {};
  // The empty Request is never sent: Pump completes an establish entry before it would reach
  // StartNext.
  Pending pending{0, Request{}, nullptr};
  pending.establish = true;
  const RequestResult got = AwaitPending(std::move(pending), scope, limit);
  return got.ok() ? Error() : got.error();
}

void Connection::EstablishThen(std::function<void(Error)> done) {
  if (!secured_) {
    done(Error());
    return;
  }
  Pending pending{0, Request{}, [done = std::move(done)](RequestResult got) { done(got.ok() ? Error() : got.error()); }};
  pending.establish = true;
  SubmitPending(std::move(pending));
}

RequestResult Connection::AwaitPending(Pending pending, const ScopePtr& scope, Clock::duration limit) {
  // A scope that has already ended returns its error before anything is submitted.
  if (scope) {
    if (Error err = scope->Err()) return err;
  }
  // The limit is the loop's (a timer on its clock cancels the request); the wait itself ends
  // with the request, with the scope, or when the loop drops the request (it stopped).
  auto state = std::make_shared<AwaitState>();
  auto notifier = std::make_shared<AwaitNotifier>();
  notifier->state = state;
  // std::function needs a copyable callable, hence the shared notifier. Copies of the callback
  // share it, and its destructor runs when the last one goes.
  pending.done = [notifier](RequestResult result) { notifier->state->Complete(std::move(result)); };
  pending.limit = limit;
  const RequestId id = SubmitPending(std::move(pending));
  // Leaves the request's callback as the notifier's only owner. If this reference stayed, a
  // request dropped by the loop would not destroy the notifier and the wait below would not end.
  notifier.reset();
  agentkit::runtime::CallbackHandle onScopeEnd;
  if (scope) {
    // Both references are weak: the scope's callback does not prolong the wait's state, and a
    // strong reference to the scope from its own callback would be a cycle.
    std::weak_ptr<AwaitState> weak = state;
    ScopePtr::weak_type scopeRef = scope;
    onScopeEnd = scope->OnDone([weak, scopeRef] {
      auto waiting = weak.lock();
      auto ended = scopeRef.lock();
      if (waiting) waiting->Complete(ended ? ended->Err() : Error::New("canceled"));
    });
  }
  {
    MutexLock lock(state->mu);
    // On the loop thread this would block the very thread that has to complete the request.
    lock.Wait(state->cv, [&]() REQUIRES(state->mu) { return state->result.has_value(); });
  }
  // Done before `mu` is taken, since the scope's callback locks it too.
  onScopeEnd.Reset();
  MutexLock lock(state->mu);
  // A request still queued or running when its scope ended gives up its place.
  if (!state->result->ok()) Cancel(id, state->result->error());
  // Moving the value out leaves the optional engaged, so the completion that a Cancel brings later
  // is still ignored by Complete.
  return std::move(*state->result);
}

uint64_t Connection::MessagesSentForTesting() {
  uint64_t sent = 0;
  loop_.Run([&] {
    loop_.AssertOnThread();
    sent = sent_;
  });
  return sent;
}

uint16_t Connection::LocalPortForTesting() {
  uint16_t port = 0;
  loop_.Run([&] {
    loop_.AssertOnThread();
    if (transport_) port = transport_->Endpoint().LocalPort();
  });
  return port;
}

void Connection::Close(const Error& reason) {
  // The callbacks run by closing may drop the last outside reference; this one keeps the object
  // alive until Close returns.
  auto self = shared_from_this();
  if (!loop_.Run([&] {
        loop_.AssertOnThread();
        CloseOnLoop(reason);
      })) {
    // The loop has stopped: its endpoints told every connection already.
    closed_ = true;
  }
}

void Connection::Enqueue(Pending pending) {
  // Catches requests that were posted before the connection closed but reach the loop afterwards.
  if (closed_) {
    pending.done(ConnectionClosed(closeReason_));
    return;
  }
  // A limit of zero, the default, sets no timer. Otherwise the time spent waiting in the queue
  // counts against the limit, because the timer starts here and not when the exchange does.
  if (pending.limit > Clock::duration::zero()) {
    const auto limitMs = std::chrono::duration_cast<std::chrono::milliseconds>(pending.limit).count();
    const EventLoop::TimerId timer = loop_.At(loop_.Now() + pending.limit, [weak = weak_from_this(), id = pending.id, limitMs] {
      if (auto self = weak.lock()) {
        self->loop_.AssertOnThread();
        self->CancelOnLoop(id, Error::WithCode(Code::kDeadlineExceeded,
                                                fmt::format("request timed out: no answer within {}ms", limitMs)));
      }
    });
    // Wrapping `done` makes finishing, cancelling, queue failure and closing all drop the timer
    // before the caller hears the result. It captures a plain `this` because the connection itself
    // stores the callback, and a strong reference would keep the connection alive through its own
    // queue.
    pending.done = [this, timer, done = std::move(pending.done)](RequestResult result) {
      loop_.AssertOnThread();
      loop_.CancelTimer(timer);
      done(std::move(result));
    };
  }
  queue_.push_back(std::move(pending));
  Pump();
}

// Starts requests until one is running, the queue is empty, or the transport or the message ids
// make it wait. The steps inside can call back into Pump, for example through Finish when an
// exchange ends at once or through a callback that submits. pumping_ turns those nested calls into
// no-ops, and the outer loop picks up the new state instead of recursing.
void Connection::Pump() {
  if (pumping_) return;
  pumping_ = true;
  // Checked afresh on each turn because a callback may have closed the connection. CloseOnLoop
  // sets closed_ before it gives up transport_, so the body can use transport_ unchecked.
  while (!closed_ && !exchange_ && !queue_.empty()) {
    if (!transport_->Ready()) {
      // A handshake: OnReady follows (at once when it cannot even start).
      if (Error failure = transport_->Prepare()) {
        // A handshake that cannot start fails everything queued, not just the front request.
        FailQueue(failure);
        break;
      }
      if (!transport_->Ready()) break;
    }
    // The entry leaves the queue before its callback runs, since the callback may submit or cancel
    // and so change the queue.
    if (queue_.front().establish) {
      Pending ready = std::move(queue_.front());
      queue_.pop_front();
      ready.done(Response{});
      continue;
    }
    if (const std::optional<TimePoint> until =
            transport_->Messages().BlockedUntil(loop_.Now(), MessageLayer::kLookahead)) {
      // The request stays at the front, so order is kept. Later submissions also end up here while
      // ids are blocked, and the check stops each from adding another timer.
      if (!blockedTimer_) {
        blockedTimer_ = loop_.At(*until, [weak = weak_from_this()] {
          if (auto self = weak.lock()) {
            self->loop_.AssertOnThread();
            // Cleared before pumping so that Pump can set a new timer if the ids are still
            // blocked.
            self->blockedTimer_ = 0;
            self->Pump();
          }
        });
      }
      break;
    }
    StartNext();
  }
  pumping_ = false;
}

void Connection::StartNext() {
  Pending next = std::move(queue_.front());
  queue_.pop_front();
  currentId_ = next.id;
  currentDone_ = std::move(next.done);
  const bool ping = next.request.method == Request::Method::kPing;
  exchange_ = std::make_unique<Exchange>(settings_, std::move(next.request), RandomToken(), transport_->Messages());
  // The token is claimed before Settle sends anything, so the route for the response exists first.
  // A ping is an empty message without a token, so it has none to claim.
  if (!ping) transport_->ClaimToken(exchange_->Token(), this);
  exchange_->Start(loop_.Now());
  Settle();
}

void Connection::Flush() {
  if (!exchange_) return;
  // The first failed send ends the exchange's output: the remaining datagrams are dropped and the
  // exchange learns the error, which Settle then acts on.
  for (Datagram& datagram : exchange_->TakeOutgoing()) {
    if (Error err = Send(std::move(datagram))) {
      exchange_->OnFailure(err);
      break;
    }
  }
  const std::optional<uint16_t> awaited = exchange_->AwaitedMid();
  // Claims change only when the awaited id does. If it stays 17, nothing happens; if it goes from
  // 17 to 18, 17 is released and 18 claimed; if it goes from 17 to none, 17 is just released.
  if (awaited == claimedMid_) return;
  if (claimedMid_) transport_->ReleaseMid(*claimedMid_, this);
  if (awaited) transport_->ClaimMid(*awaited, this);
  claimedMid_ = awaited;
}

Error Connection::Send(Datagram message) {
  // Counted before the attempt, so a send that fails is included.
  ++sent_;
  return transport_->Send(std::move(message));
}

// Has to follow every event given to the exchange, or its output stays unsent and its timer stale.
// Flush comes before the Done check because a failed send can itself finish the exchange. Without
// a deadline no timer is set, and the exchange waits for the next event.
void Connection::Settle() {
  if (!exchange_) return;
  // Whatever the last event asked to send goes out first (an ACK of a separate response).
  Flush();
  if (exchange_->Done()) {
    Finish(exchange_->TakeResult());
    return;
  }
  if (timer_) loop_.CancelTimer(timer_);
  timer_ = 0;
  if (const std::optional<TimePoint> deadline = exchange_->Deadline()) {
    std::weak_ptr<Connection> weak = weak_from_this();
    const RequestId id = currentId_;
    timer_ = loop_.At(*deadline, [weak, id] {
      auto self = weak.lock();
      if (!self) return;
      self->loop_.AssertOnThread();
      // Ignores a timer whose request has ended, even if another exchange is now running.
      if (self->currentId_ != id || !self->exchange_) return;
      self->timer_ = 0;
      self->exchange_->OnTimer(self->loop_.Now());
      self->Settle();
    });
  }
}

// Must run while exchange_ and transport_ are still set, as it needs the exchange's token. A token
// that is also in listeners_ stays claimed, so notifications keep arriving after the request that
// began them has finished.
void Connection::ReleaseExchangeClaims() {
  if (!exchange_ || !transport_) return;
  if (claimedMid_) transport_->ReleaseMid(*claimedMid_, this);
  claimedMid_.reset();
  if (!listeners_.contains(exchange_->Token())) transport_->ReleaseToken(exchange_->Token(), this);
}

// Clears all state of the exchange before calling `done`, so the callback may submit, cancel or
// close and finds no request running. The transport hears of a failure before the caller does, and
// the next request starts last.
void Connection::Finish(RequestResult result) {
  if (timer_) loop_.CancelTimer(timer_);
  timer_ = 0;
  ReleaseExchangeClaims();
  exchange_.reset();
  currentId_ = 0;
  Done done = std::move(currentDone_);
  currentDone_ = nullptr;
  if (!result.ok() && transport_) transport_->AfterFailedRequest(result.error());
  if (done) done(std::move(result));
  Pump();
}

void Connection::FailQueue(const Error& reason) {
  // The queue is emptied before any callback runs, so a request submitted from one lands in the
  // new queue and is not failed with this batch. The running exchange is not touched.
  std::list<Pending> waiting;
  waiting.swap(queue_);
  for (Pending& pending : waiting) pending.done(reason);
}

void Connection::OnDatagram(std::span<const uint8_t> message, const Header& header) {
  loop_.AssertOnThread();
  if (closed_) return;
  // The running exchange has first claim on a message; only what it declines goes to the
  // listeners, and what they do not take is handled as a stray.
  if (exchange_ && exchange_->OnDatagram(message, loop_.Now())) {
    Settle();
    return;
  }
  const std::optional<Message> parsed = ParseMessage(message);
  if (!parsed) return;
  // Listener keys have a fixed length, so a token of another length cannot match, and a longer one
  // would overrun the copy below.
  if (header.IsResponse() && header.token.size() == MessageToken{}.size()) {
    MessageToken token;
    std::copy(header.token.begin(), header.token.end(), token.begin());
    if (const auto it = listeners_.find(token); it != listeners_.end()) {
      if (parsed->type == MessageType::kConfirmable) {
        // The ACK goes straight to Send, so it is added here to the count kept by the message
        // layer. It repeats the notification's message id, which is how the device matches it.
        ++transport_->Messages().messagesSent;
        (void)Send(EncodeEmpty(MessageType::kAcknowledgement, parsed->mid));
      }
      // A copy: the handler may forget its own token.
      const NotificationHandler handler = it->second;
      handler(*parsed);
      return;
    }
  }
  if (std::optional<Datagram> reply = AnswerStray(*parsed, transport_->Messages())) (void)Send(std::move(*reply));
}

void Connection::OnFailure(const Error& error) {
  loop_.AssertOnThread();
  // Only the running request is affected; queued ones remain, and Settle's Finish goes on to the
  // next. With nothing running the error is dropped.
  if (!exchange_) return;
  exchange_->OnFailure(error);
  Settle();
}

void Connection::OnReady(const Error& failure) {
  loop_.AssertOnThread();
  if (closed_) return;
  if (failure) {
    FailQueue(failure);
    return;
  }
  // Resumes the queue that Pump left waiting when the transport was not ready.
  Pump();
}

void Connection::OnReopened() {
  loop_.AssertOnThread();
  if (reopened_ && !closed_) reopened_();
}

void Connection::OnStopped() {
  loop_.AssertOnThread();
  CloseOnLoop(Error::New("the CoAP engine has stopped"));
}

void Connection::Listen(const MessageToken& token, NotificationHandler handler) {
  loop_.AssertOnThread();
  if (closed_) return;
  // Listening again on the same token replaces its handler.
  listeners_[token] = std::move(handler);
  transport_->ClaimToken(token, this);
}

void Connection::Forget(const MessageToken& token) {
  loop_.AssertOnThread();
  if (listeners_.erase(token) == 0 || !transport_) return;
  // If the running exchange uses this token, the claim stays for its response.
  // ReleaseExchangeClaims drops it later, as the listener is gone by then.
  if (!exchange_ || exchange_->Token() != token) transport_->ReleaseToken(token, this);
}

void Connection::OnSessionReopened(std::function<void()> reopened) {
  loop_.AssertOnThread();
  reopened_ = std::move(reopened);
}

// An id that is neither running nor queued has already completed, and nothing happens.
void Connection::CancelOnLoop(RequestId id, const Error& reason) {
  if (id == currentId_ && exchange_) {
    Finish(reason);
    return;
  }
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->id != id) continue;
    // The callback is moved out and the entry erased before the call, because the callback may
    // change the queue and invalidate the iterator.
    Done done = std::move(it->done);
    queue_.erase(it);
    done(reason);
    return;
  }
}

// Order matters here: timers and routing claims go while exchange_ and transport_ still exist,
// then the transport is left, and callbacks run last. They see a closed connection, so a request
// submitted from one fails at once in Enqueue. With one request running and two queued, three
// callbacks run: the running one's first, then the queued ones in order.
void Connection::CloseOnLoop(const Error& reason) {
  // The swap makes a second close do nothing, including one made from a callback below, and the
  // first reason is kept.
  if (closed_.exchange(true)) return;
  closeReason_ = reason;
  reopened_ = nullptr;
  if (timer_) loop_.CancelTimer(timer_);
  timer_ = 0;
  if (blockedTimer_) loop_.CancelTimer(blockedTimer_);
  blockedTimer_ = 0;
  ReleaseExchangeClaims();
  if (transport_) {
    for (const auto& [token, handler] : listeners_) transport_->ReleaseToken(token, this);
    // transport_ is already null when Leave runs, so the destructor will not leave a second time.
    std::shared_ptr<Transport> transport = std::move(transport_);
    transport->Leave(this, rate_);
  }
  listeners_.clear();
  const Error closed = ConnectionClosed(reason);
  exchange_.reset();
  Done current = std::move(currentDone_);
  currentDone_ = nullptr;
  currentId_ = 0;
  std::list<Pending> queued;
  queued.swap(queue_);
  if (current) current(closed);
  for (Pending& pending : queued) pending.done(closed);
}

}  // namespace device::coap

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

namespace device::coap {
namespace {

using agentkit::Code;
using agentkit::Error;
using agentkit::runtime::MutexLock;
using agentkit::runtime::ScopePtr;

// The largest UDP payload: a single datagram of this size is read whole.
constexpr size_t kMaxDatagram = 65535;

std::mt19937_64& Random() {
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return engine;
}

std::string ErrnoText(int errorNumber) { return std::error_code(errorNumber, std::system_category()).message(); }

// One Await's wait. The completion callback owns a Notifier: when the loop drops the request
// without running its callback (the loop stopped), the Notifier's destruction still ends the
// wait.
struct AwaitState {
  agentkit::runtime::Mutex mu;
  std::condition_variable cv;
  std::optional<RequestResult> result GUARDED_BY(mu);

  void Complete(RequestResult r) EXCLUDES(mu) {
    MutexLock lock(mu);
    if (!result) result = std::move(r);
    cv.notify_all();
  }
};

struct AwaitNotifier {
  std::shared_ptr<AwaitState> state;
  ~AwaitNotifier() { state->Complete(ConnectionClosed(Error::New("the CoAP engine has stopped"))); }
};

}  // namespace

MessageToken RandomToken() {
  const uint64_t value = Random()();
  MessageToken token;
  std::memcpy(token.data(), &value, token.size());
  return token;
}

Error ConnectionClosed(const Error& reason) {
  return Error::WithCode(Code::kUnavailable,
                         "connection was closed: " + (reason ? reason.Text() : std::string("closed")));
}

Connection::Connection(EventLoop& loop, Settings settings, const sockaddr_storage& remote, socklen_t length,
                       std::string address, Security security)
    : loop_(loop),
      settings_(std::move(settings)),
      remote_(remote),
      remoteLength_(length),
      address_(std::move(address)),
      security_(std::move(security)) {}

Connection::~Connection() NO_THREAD_SAFETY_ANALYSIS {
  // The last reference may go on any thread; no task of this connection runs any more.
  if (fd_ < 0) return;
  const int fd = fd_;
  if (loop_.OnThread()) {
    loop_.AssertOnThread();
    loop_.Unwatch(fd);
    ::close(fd);
  } else {
    EventLoop& loop = loop_;
    loop.Post([&loop, fd] {
      loop.AssertOnThread();
      loop.Unwatch(fd);
      ::close(fd);
    });
  }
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
  if (loop.Now() - start > settings.openLimit) {
    return Error::Format("could not open connection to '{}': opening took longer than {}ms", address,
                         settings.openLimit.count());
  }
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
                                                              std::string address, const Security& security) {
  Startup();
  std::shared_ptr<Connection> connection(new Connection(loop, settings, remote, length, std::move(address), security));
  connection->loop_.AssertOnThread();
  if (Error err = connection->OpenSocket()) return err;
  return connection;
}

Error Connection::OpenSocket() {
  const int fd = ::socket(remote_.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(ErrnoText(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote_), remoteLength_) != 0) {
    const int errorNumber = errno;
    ::close(fd);
    return Error::New(ErrnoText(errorNumber));
  }
  fd_ = fd;
  endpoint_ = MessageLayer{};
  endpoint_.nextMid = static_cast<uint16_t>(Random()());
  std::weak_ptr<Connection> weak = weak_from_this();
  loop_.Watch(
      fd_,
      [weak] {
        if (auto self = weak.lock()) {
          self->loop_.AssertOnThread();
          self->OnReadable();
        }
      },
      [weak] {
        if (auto self = weak.lock()) {
          self->loop_.AssertOnThread();
          self->CloseOnLoop(Error::New("the CoAP engine has stopped"));
        }
      });
  return {};
}

void Connection::CloseSocket() {
  if (fd_ < 0) return;
  loop_.Unwatch(fd_);
  ::close(fd_);
  fd_ = -1;
}

Connection::RequestId Connection::Submit(Request request, Done done) {
  return SubmitPending(Pending{0, std::move(request), std::move(done)});
}

Connection::RequestId Connection::Submit(Request request, Clock::duration limit, Done done) {
  Pending pending{0, std::move(request), std::move(done)};
  pending.limit = limit;
  return SubmitPending(std::move(pending));
}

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
  if (!security_.Enabled()) return {};
  Pending pending{0, Request{}, nullptr};
  pending.establish = true;
  const RequestResult got = AwaitPending(std::move(pending), scope, limit);
  return got.ok() ? Error() : got.error();
}

void Connection::EstablishThen(std::function<void(Error)> done) {
  if (!security_.Enabled()) {
    done(Error());
    return;
  }
  Pending pending{0, Request{}, [done = std::move(done)](RequestResult got) { done(got.ok() ? Error() : got.error()); }};
  pending.establish = true;
  SubmitPending(std::move(pending));
}

RequestResult Connection::AwaitPending(Pending pending, const ScopePtr& scope, Clock::duration limit) {
  if (scope) {
    if (Error err = scope->Err()) return err;
  }
  // The limit is the loop's (a timer on its clock cancels the request); the wait itself ends
  // with the request, with the scope, or when the loop drops the request (it stopped).
  auto state = std::make_shared<AwaitState>();
  auto notifier = std::make_shared<AwaitNotifier>();
  notifier->state = state;
  pending.done = [notifier](RequestResult result) { notifier->state->Complete(std::move(result)); };
  pending.limit = limit;
  const RequestId id = SubmitPending(std::move(pending));
  notifier.reset();
  agentkit::runtime::CallbackHandle onScopeEnd;
  if (scope) {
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
    lock.Wait(state->cv, [&]() REQUIRES(state->mu) { return state->result.has_value(); });
  }
  onScopeEnd.Reset();
  MutexLock lock(state->mu);
  // A request still queued or running when its scope ended gives up its place.
  if (!state->result->ok()) Cancel(id, state->result->error());
  return std::move(*state->result);
}

uint64_t Connection::MessagesSentForTesting() {
  uint64_t sent = 0;
  loop_.Run([&] {
    loop_.AssertOnThread();
    sent = endpoint_.messagesSent;
  });
  return sent;
}

void Connection::Close(const Error& reason) {
  auto self = shared_from_this();
  if (!loop_.Run([&] {
        loop_.AssertOnThread();
        CloseOnLoop(reason);
      })) {
    // The loop has stopped: nothing runs there any more, so this thread may close the socket.
    closed_ = true;
    [&]() NO_THREAD_SAFETY_ANALYSIS {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }();
  }
}

void Connection::Enqueue(Pending pending) {
  if (closed_) {
    pending.done(ConnectionClosed(closeReason_));
    return;
  }
  if (pending.limit > Clock::duration::zero()) {
    const auto limitMs = std::chrono::duration_cast<std::chrono::milliseconds>(pending.limit).count();
    const EventLoop::TimerId timer = loop_.At(loop_.Now() + pending.limit, [weak = weak_from_this(), id = pending.id, limitMs] {
      if (auto self = weak.lock()) {
        self->loop_.AssertOnThread();
        self->CancelOnLoop(id, Error::WithCode(Code::kDeadlineExceeded,
                                                fmt::format("request timed out: no answer within {}ms", limitMs)));
      }
    });
    pending.done = [this, timer, done = std::move(pending.done)](RequestResult result) {
      loop_.AssertOnThread();
      loop_.CancelTimer(timer);
      done(std::move(result));
    };
  }
  queue_.push_back(std::move(pending));
  Pump();
}

void Connection::Pump() {
  if (pumping_) return;
  pumping_ = true;
  while (!closed_ && !exchange_ && !queue_.empty()) {
    if (security_.Enabled() && !SessionReady()) break;
    StartNext();
  }
  pumping_ = false;
}

void Connection::StartNext() {
  Pending next = std::move(queue_.front());
  queue_.pop_front();
  if (next.establish) {
    next.done(Response{});
    return;
  }
  if ((endpoint_.messagesSent >= settings_.rotateAfterMessages && listeners_.empty()) || fd_ < 0) {
    CloseSocket();
    if (Error err = OpenSocket()) {
      next.done(Error::Format("could not open a socket to {}: {}", address_, err));
      return;
    }
  }
  currentId_ = next.id;
  currentDone_ = std::move(next.done);
  exchange_ = std::make_unique<Exchange>(settings_, std::move(next.request), RandomToken(), endpoint_);
  exchange_->Start(loop_.Now());
  Flush();
  Settle();
}

void Connection::Flush() {
  if (!exchange_) return;
  for (const Datagram& datagram : exchange_->TakeOutgoing()) {
    if (const int errorNumber = Send(datagram)) {
      exchange_->OnSocketError(errorNumber, loop_.Now());
      break;
    }
  }
}

int Connection::Send(std::span<const uint8_t> message) {
  if (security_.Enabled()) return SendSecured(message);
  return SendDatagram(message);
}

int Connection::SendDatagram(std::span<const uint8_t> datagram) {
  if (::send(fd_, datagram.data(), datagram.size(), 0) < 0) return errno;
  return 0;
}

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
      if (self->currentId_ != id || !self->exchange_) return;
      self->timer_ = 0;
      self->exchange_->OnTimer(self->loop_.Now());
      self->Settle();
    });
  }
}

void Connection::Finish(RequestResult result) {
  if (timer_) loop_.CancelTimer(timer_);
  timer_ = 0;
  exchange_.reset();
  currentId_ = 0;
  Done done = std::move(currentDone_);
  currentDone_ = nullptr;
  if (security_.Enabled()) AfterSecuredRequest(result);
  if (done) done(std::move(result));
  Pump();
}

// One datagram per readiness report. The socket is registered level-triggered, so whatever is
// left is reported again on the next turn of the loop; an answer then costs one recv rather
// than a second one that finds the socket empty, and a chatty device cannot hold the loop.
void Connection::OnReadable() {
  static thread_local std::vector<uint8_t> buffer(kMaxDatagram + 1);
  if (fd_ < 0) return;
  ssize_t n = 0;
  do {
    n = ::recv(fd_, buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    // An ICMP error for this socket (a refused port): it belongs to the exchange in flight.
    const int errorNumber = errno;
    if (OnSecuredSocketError(errorNumber)) return;
    if (exchange_) {
      exchange_->OnSocketError(errorNumber, loop_.Now());
      Settle();
    }
    return;
  }
  const std::span<const uint8_t> datagram(buffer.data(), static_cast<size_t>(n));
  if (OnSecuredDatagram(datagram)) return;
  OnMessage(datagram);
}

void Connection::OnMessage(std::span<const uint8_t> message) {
  if (exchange_ && exchange_->OnDatagram(message, loop_.Now())) {
    Settle();
    return;
  }
  const std::optional<Message> parsed = ParseMessage(message);
  if (!parsed) return;
  if (!listeners_.empty() && parsed->IsResponse() && parsed->token.size() == MessageToken{}.size()) {
    MessageToken token;
    std::copy(parsed->token.begin(), parsed->token.end(), token.begin());
    if (const auto it = listeners_.find(token); it != listeners_.end()) {
      if (parsed->type == MessageType::kConfirmable) {
        ++endpoint_.messagesSent;
        Send(EncodeEmpty(MessageType::kAcknowledgement, parsed->mid));
      }
      // A copy: the handler may forget its own token.
      const NotificationHandler handler = it->second;
      handler(*parsed);
      return;
    }
  }
  if (std::optional<Datagram> reply = AnswerStray(*parsed, endpoint_)) Send(*reply);
}

void Connection::Listen(const MessageToken& token, NotificationHandler handler) {
  loop_.AssertOnThread();
  if (closed_) return;
  listeners_[token] = std::move(handler);
}

void Connection::Forget(const MessageToken& token) {
  loop_.AssertOnThread();
  listeners_.erase(token);
}

void Connection::CancelOnLoop(RequestId id, const Error& reason) {
  if (id == currentId_ && exchange_) {
    Finish(reason);
    return;
  }
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->id != id) continue;
    Done done = std::move(it->done);
    queue_.erase(it);
    done(reason);
    return;
  }
}

void Connection::CloseOnLoop(const Error& reason) {
  if (closed_.exchange(true)) return;
  closeReason_ = reason;
  listeners_.clear();
  dtls_.reopened = nullptr;
  EndSession(true);
  CloseSocket();
  if (timer_) loop_.CancelTimer(timer_);
  timer_ = 0;
  const Error closed = ConnectionClosed(reason);
  exchange_.reset();
  Done current = std::move(currentDone_);
  currentDone_ = nullptr;
  currentId_ = 0;
  std::deque<Pending> queued;
  queued.swap(queue_);
  if (current) current(closed);
  for (Pending& pending : queued) pending.done(closed);
}

}  // namespace device::coap

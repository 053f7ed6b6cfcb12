// Connections over the I/O engine: a dialled connection is a Channel (one connected UDP socket on
// a shard) plus the blocking calls of the Connection interface, which submit a request and wait
// for its completion, cancelling it when a scope ends.
#include <coap3/coap.h>
#include <netdb.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "agentkit/logger/logger.h"
#include "agentkit/runtime/thread_annotations.h"
#include "device/coap/address.h"
#include "device/coap/dialer.h"
#include "device/coap/exchange.h"
#include "device/coap/io_shard.h"

namespace device::coap {
namespace {

using agentkit::Error;
using agentkit::runtime::CallbackHandle;
using agentkit::runtime::MutexLock;
using agentkit::runtime::ScopePtr;

// Messages of every libcoap level are logged at Debug, with the original level kept as a field; a
// null message becomes an empty text.
void LogFromLibcoap(coap_log_t level, const char* message) {
  static const agentkit::logger::Logger log = agentkit::logger::Logger().Named("libcoap");
  std::string_view text(message ? message : "");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  log.Debug(text, agentkit::logger::Int("level", level));
}

// One blocking caller's wait for its request.
struct Waiter {
  std::condition_variable cv;

  // Guarded by mu.
  agentkit::runtime::Mutex mu;
  // Empty until the request completes. The wait tests this value and not the notification, so a
  // completion that comes before the caller waits is not lost.
  std::optional<RequestResult> result GUARDED_BY(mu);

  void Complete(RequestResult r) EXCLUDES(mu) {
    MutexLock lock(mu);
    result = std::move(r);
    cv.notify_all();
  }
};

class UdpConnection final : public Connection {
 public:
  UdpConnection(std::shared_ptr<Channel> channel, ScopePtr scope)
      : channel_(std::move(channel)), scope_(std::move(scope)) {
    // The connection ends with its scope: requests in flight end at once.
    std::weak_ptr<Channel> weak = channel_;
    // Held weakly, because a callback registered on the scope that owned that same scope would
    // keep it alive in a cycle. The channel is weak too, so the callback does not prolong its
    // life.
    ScopePtr::weak_type scope_ref = scope_;
    scope_close_ = scope_->OnDone([weak, scope_ref] {
      auto channel = weak.lock();
      auto scope = scope_ref.lock();
      if (channel) channel->CloseSoon(scope ? scope->Err() : Error());
    });
  }

  // Close may already have been called explicitly, so its steps have to bear being run twice.
  ~UdpConnection() override { Close(); }

  Error Close() override {
    // Cancelled first, so that Wait turns new requests away and Err() below is read from an ended
    // scope.
    scope_->Cancel();
    scope_close_.Reset();
    // Waits for the shard (microseconds) unless it runs here; every request is completed.
    channel_->Close(scope_->Err());
    return {};
  }

  ScopePtr Context() const override { return scope_; }

  RequestResult Get(const ScopePtr& scope, std::string_view path) override {
    Request request;
    request.method = Request::Method::kGet;
    request.path = std::string(path);
    return Wait(scope, std::move(request));
  }

  RequestResult Put(const ScopePtr& scope, std::string_view path, uint16_t content_format,
                    std::span<const uint8_t> body) override {
    Request request;
    request.method = Request::Method::kPut;
    request.path = std::string(path);
    request.content_format = content_format;
    // Copied because the request can outlast the caller's buffer: Wait may return on a stopped
    // engine while the request is still held elsewhere.
    request.body.assign(body.begin(), body.end());
    return Wait(scope, std::move(request));
  }

  Error Ping(const ScopePtr& scope) override {
    Request request;
    request.method = Request::Method::kPing;
    return Wait(scope, std::move(request)).error();
  }

  // Goes past Wait: it neither blocks nor looks at a scope, and the request id is dropped, so the
  // caller cannot cancel this one request through the connection.
  void Submit(Request request, std::function<void(RequestResult)> done) override {
    channel_->Submit(std::move(request), std::move(done));
  }

  IoShard& Shard() const override { return channel_->Shard(); }

 private:
  RequestResult Wait(const ScopePtr& given, Request request) {
    const ScopePtr& scope = given ? given : scope_;
    // The connection's own end is tested before the caller's scope, so when both have ended the
    // caller is told that the connection is closed.
    if (scope_->Done() || channel_->Closed()) return ConnectionClosed(scope_->Err());
    if (Error err = scope->Err()) return err;
    // Shared with the completion callback: if this call returns early because the engine stopped,
    // a late completion still writes to a live Waiter.
    auto waiter = std::make_shared<Waiter>();
    const Channel::RequestId id =
        channel_->Submit(std::move(request), [waiter](RequestResult result) { waiter->Complete(std::move(result)); });
    // Declared before the lock below and therefore destroyed after it, so the handle is not torn
    // down while holding the mutex that Complete needs.
    CallbackHandle cancel;
    // The connection's own scope already closes the whole channel through the constructor's
    // callback; only a different scope needs a cancellation for this single request.
    if (scope != scope_) {
      std::weak_ptr<Channel> weak = channel_;
      ScopePtr::weak_type scope_ref = scope;
      cancel = scope->OnDone([weak, scope_ref, id] {
        auto channel = weak.lock();
        auto ended = scope_ref.lock();
        if (channel && ended) channel->Cancel(id, ended->Err());
      });
    }
    // Every request completes: its exchange is bounded by the response limit, and ending a
    // scope completes it at once. The slices notice an engine stopped under the request.
    MutexLock lock(waiter->mu);
    // A result after 1200 ms, for example, is met in the third slice: the waits ending at 500 and
    // 1000 ms find none, check the engine and go on.
    while (!lock.WaitFor(waiter->cv, std::chrono::milliseconds(500),
                         [&]() REQUIRES(waiter->mu) { return waiter->result.has_value(); })) {
      if (channel_->Shard().Stopped()) return ConnectionClosed(Error::New("the CoAP engine has stopped"));
    }
    // The return value is built before the lock is released, so the move out of the Waiter happens
    // under its mutex.
    return std::move(*waiter->result);
  }

  const std::shared_ptr<Channel> channel_;
  const ScopePtr scope_;
  CallbackHandle scope_close_;
};

}  // namespace

void Startup() {
  static std::once_flag once;
  // Threads that dial at the same time wait here until the first has finished, so none uses
  // libcoap half set up.
  std::call_once(once, [] {
    coap_startup();
    coap_set_log_handler(&LogFromLibcoap);
    coap_set_log_level(LOG_WARNING);
  });
}

DialResult Dial(const Settings& settings, const ScopePtr& scope, const std::string& address) {
  return DialOn(DefaultEngine().ShardFor(0), settings, scope, address);
}

DialResult DialOn(IoShard& shard, const Settings& settings, const ScopePtr& scope, const std::string& address) {
  Startup();
  // The scope is tested before the address is resolved, as a host name lookup can block and would
  // be wasted on an ended scope.
  if (!scope) return Error::Format("could not open connection to '{}': no scope", address);
  if (Error err = scope->Err()) return Error::Format("could not open connection to '{}': {}", address, err);
  const auto start = Clock::now();

  HostPort where;
  if (Error err = SplitHostPort(address, where)) {
    return Error::Format("could not open connection to '{}': {}", address, err);
  }
  sockaddr_storage remote;
  socklen_t length = 0;
  if (Error err = Resolve(where, remote, length)) {
    return Error::Format("could not open connection to '{}': {}", address, err);
  }
  // The limit is compared once Resolve has returned and does not interrupt it: with 3000 ms
  // allowed, a lookup that takes 4000 ms is waited for in full and then refused.
  if (Clock::now() - start > settings.open_limit) {
    return Error::Format("could not open connection to '{}': opening took longer than {}ms", address,
                         settings.open_limit.count());
  }
  auto opened = Channel::Open(shard, settings, remote, length, address);
  if (!opened.ok()) return opened.error();
  // The connection gets a child scope: closing it leaves the caller's scope running, while the end
  // of the caller's scope also ends the connection.
  return std::make_shared<UdpConnection>(std::move(opened).value(), agentkit::runtime::Scope::WithCancel(scope));
}

}  // namespace device::coap

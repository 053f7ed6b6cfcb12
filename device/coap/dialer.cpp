/*
 * Keeps one process-wide dialler in a mutex-guarded slot and forwards calls to it. A dial takes a
 * shared reference from the slot under the lock, releases the lock, then runs the function, which
 * opens a connection through Dial or wraps an existing one. Replacing swaps the pointer and leaves
 * the old function untouched, so dials under way finish with the one they took.
 */
#include "device/coap/dialer.h"

#include <memory>
#include <mutex>

#include "agentkit/runtime/thread_annotations.h"
#include "device/coap/exchange.h"

namespace device::coap {
namespace {

using agentkit::runtime::MutexLock;

struct Installed {
  explicit Installed(std::shared_ptr<const DialerFunc> first) : dialer(std::move(first)) {}

  // Guarded by mu.
  agentkit::runtime::Mutex mu;
  std::shared_ptr<const DialerFunc> dialer GUARDED_BY(mu);  // never empty
};

// Built on first use, so dialling from other static initialisers is safe; never destroyed, so
// dialling during static destruction is too.
Installed& State() {
  static Installed* state = new Installed(std::make_shared<const DialerFunc>(NewDialer(Settings{})));
  return *state;
}

// Returns a counted copy of the pointer: if Replace runs right after the unlock, the caller's copy
// keeps the old function alive until its call ends.
std::shared_ptr<const DialerFunc> Load() {
  Installed& state = State();
  MutexLock lock(state.mu);
  return state.dialer;
}

// A connection used by someone who does not own it: Close does nothing.
class BorrowedConnection final : public Connection {
 public:
  explicit BorrowedConnection(std::shared_ptr<Connection> owned) : owned_(std::move(owned)) {}
  agentkit::Error Close() override { return {}; }
  agentkit::runtime::ScopePtr Context() const override { return owned_->Context(); }
  RequestResult Get(const agentkit::runtime::ScopePtr& scope, std::string_view path) override {
    return owned_->Get(scope, path);
  }
  agentkit::Error Ping(const agentkit::runtime::ScopePtr& scope) override { return owned_->Ping(scope); }
  RequestResult Put(const agentkit::runtime::ScopePtr& scope, std::string_view path, uint16_t content_format,
                    std::span<const uint8_t> body) override {
    return owned_->Put(scope, path, content_format, body);
  }
  void Submit(Request request, std::function<void(RequestResult)> done) override {
    owned_->Submit(std::move(request), std::move(done));
  }
  IoShard& Shard() const override { return owned_->Shard(); }

 private:
  // Shared ownership keeps the connection object alive for the view even after its owner lets go
  // of it.
  const std::shared_ptr<Connection> owned_;
};

}  // namespace

const ReplaceableDialer DefaultDialer;

DialerFunc BorrowedDialer(std::shared_ptr<Connection> connection) {
  // Scope and address are ignored: each dial yields a new view of the same connection.
  return [connection = std::move(connection)](const agentkit::runtime::ScopePtr&, const std::string&) {
    return DialResult(std::make_shared<BorrowedConnection>(connection));
  };
}

DialerFunc NewDialer(Settings settings) {
  return [settings = std::move(settings)](const agentkit::runtime::ScopePtr& scope, const std::string& address) {
    return Dial(settings, scope, address);
  };
}

DialResult ReplaceableDialer::operator()(const agentkit::runtime::ScopePtr& scope, const std::string& address) const {
  // The lock is not held across the dial: a replacement may happen meanwhile.
  return (*Load())(scope, address);
}

DialerFunc ReplaceableDialer::Replace(DialerFunc dialer) const {
  // Built before locking, to keep allocation out of the critical section. An empty argument
  // becomes the built-in dialler here, so the slot stays callable.
  auto next = std::make_shared<const DialerFunc>(dialer ? std::move(dialer) : NewDialer(Settings{}));
  Installed& state = State();
  std::shared_ptr<const DialerFunc> previous;
  {
    MutexLock lock(state.mu);
    previous = std::exchange(state.dialer, std::move(next));
  }
  // Copied, not moved: the function is const and a concurrent dial may still be running it.
  return *previous;
}

DialerFunc ReplaceableDialer::Current() const { return *Load(); }

}  // namespace device::coap

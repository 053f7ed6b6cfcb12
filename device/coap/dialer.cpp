#include "device/coap/dialer.h"

#include <memory>
#include <mutex>

namespace device::coap {
namespace {

struct Installed {
  std::mutex mu;
  std::shared_ptr<const DialerFunc> dialer;  // guarded by mu; never empty
};

// Built on first use, so dialling from other static initialisers is safe; never destroyed, so
// dialling during static destruction is too.
Installed& State() {
  static Installed* state = [] {
    auto* s = new Installed;
    s->dialer = std::make_shared<const DialerFunc>(NewDialer(Settings{}));
    return s;
  }();
  return *state;
}

std::shared_ptr<const DialerFunc> Load() {
  Installed& state = State();
  std::lock_guard lock(state.mu);
  return state.dialer;
}

}  // namespace

const ReplaceableDialer DefaultDialer;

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
  auto next = std::make_shared<const DialerFunc>(dialer ? std::move(dialer) : NewDialer(Settings{}));
  Installed& state = State();
  std::shared_ptr<const DialerFunc> previous;
  {
    std::lock_guard lock(state.mu);
    previous = std::exchange(state.dialer, std::move(next));
  }
  return *previous;
}

DialerFunc ReplaceableDialer::Current() const { return *Load(); }

}  // namespace device::coap

/*
 * Settles a token once: the first Done fixes the Ack under mu_, then wakes the threads in Wait and
 * runs the stored callbacks. Wait reports a timeout through Done as well, so a late outcome and a
 * timeout compete by the same first-one-wins rule.
 */
#include "agentkit/token/token.h"

#include <utility>

#include "agentkit/errors/errors.h"

namespace agentkit::token {

using runtime::MutexLock;

WaitToken::~WaitToken() = default;

void Token::Done(std::optional<api::Ack> ack, const Error& err) {
  std::vector<std::function<void()>> callbacks;
  bool notify = false;
  {
    MutexLock lock(mu_);
    if (complete_) return;
    if (err) {
      api::ResponseStatus status = api::FAILURE;
      if (ack && ack->status() != api::SUCCESS && ack->status() != api::UNKNOWN) status = ack->status();
      ack_.set_status(status);
      ack_.set_msg(err.Text());
    } else if (ack) {
      ack_ = std::move(*ack);
    }
    complete_ = true;
    callbacks.swap(callbacks_);
    notify = waiters_ > 0;
  }
  if (notify) cv_.notify_all();
  // mu_ is released by now, so a callback may call back into this token without deadlock.
  for (auto& callback : callbacks) callback();
}

void Token::OnComplete(std::function<void()> callback) {
  {
    MutexLock lock(mu_);
    if (!complete_) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

api::Ack Token::Wait(std::chrono::nanoseconds timeout) {
  MutexLock lock(mu_);
  ++waiters_;
  // A zero or negative timeout skips the wait and completes a pending token at once.
  if (!complete_ && timeout > std::chrono::nanoseconds::zero()) {
    time_.WaitFor(lock, cv_, timeout, [&]() REQUIRES(mu_) { return complete_; });
  }
  --waiters_;
  if (!complete_) {
    // Done locks mu_ itself. If another Done wins in this gap, the ack_ read below is that
    // outcome, not the timeout.
    lock.Unlock();
    Done(std::nullopt, agentkit::ErrTimedOut);
    lock.Lock();
  }
  return ack_;
}

bool Token::CompletedForTesting() const {
  MutexLock lock(mu_);
  return complete_;
}

int Token::WaitersForTesting() const {
  MutexLock lock(mu_);
  return waiters_;
}

}  // namespace agentkit::token

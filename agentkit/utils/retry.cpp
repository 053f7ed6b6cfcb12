/*
 * Runs a step until it succeeds, its retry budget is spent or its scope ends during a wait. Until
 * marks the start of each attempt with Update; Retry then compares the time since that mark with
 * the current wait, and either lengthens the wait or starts the sequence over.
 */
#include "agentkit/utils/retry.h"

#include <algorithm>

namespace agentkit::utils {

RetryHandler::RetryHandler(unsigned maxRetries, Duration maxInterval, Duration initialInterval,
                           const runtime::TimeSource& time)
    : maxRetries_(maxRetries), initialInterval_(initialInterval), maxInterval_(maxInterval), time_(&time) {
  Reset();
}

RetryHandler::Duration RetryHandler::NextAfter(Duration wait) const { return std::min(wait * 2, maxInterval_); }

void RetryHandler::Reset() {
  retries_ = 0;
  waitTime_ = initialInterval_;
  nextWaitTime_ = NextAfter(initialInterval_);
  lastEvent_ = time_->Now();
}

void RetryHandler::Update() { lastEvent_ = time_->Now(); }

Error RetryHandler::Retry() {
  // Tested before the quiet period, so a long pause does not revive a spent budget; only Reset
  // does.
  if (retries_ >= maxRetries_) return ErrMaxRetries;
  if (time_->Now() - lastEvent_ > waitTime_) {
    Reset();
  } else {
    // With initialInterval 1s and maxInterval 5s, quick failures wait 2s, 4s, 5s, 5s; a wait of 1s
    // follows only the reset above.
    waitTime_ = nextWaitTime_;
  }
  ++retries_;
  nextWaitTime_ = NextAfter(waitTime_);
  return {};
}

Error RetryHandler::Until(const utils::Retry& step) {
  // A step without a scope can still be waited on: it just never ends early.
  const runtime::ScopePtr scope = step.Context ? step.Context : runtime::Scope::Root();
  Reset();
  for (;;) {
    Update();
    Error err = step.Execute ? step.Execute(scope) : Error{};
    if (!err) return {};
    // retries_ does not count this failure yet, so the first call gets 0.
    if (step.PreWait) step.PreWait(retries_, err);
    if (Error spent = Retry()) {
      if (step.PreFail) step.PreFail(spent);
      return spent;
    }
    if (scope->WaitFor(waitTime_, *time_)) return scope->Err();
  }
}

RetryHandler NewRetryHandler(unsigned maxRetries, RetryHandler::Duration maxInterval,
                             RetryHandler::Duration initialInterval, const runtime::TimeSource& time) {
  return RetryHandler(maxRetries, maxInterval, initialInterval, time);
}

}  // namespace agentkit::utils

// RetryHandler: an exponential back-off counter with a retry budget and a reset after a quiet
// period.
//
// Each Retry doubles the wait (capped at maxInterval) and spends one retry of the budget,
// unless more time has passed since the caller last reported progress (Update, or the
// previous reset) than the wait then in force: that counts as a fresh start, and the
// sequence begins again at initialInterval. Not thread-safe: one task drives a handler.
#ifndef AGENTKIT_UTILS_RETRY_H_
#define AGENTKIT_UTILS_RETRY_H_

#include <chrono>
#include <functional>

#include "agentkit/errors/error.h"
#include "agentkit/runtime/scope.h"
#include "agentkit/runtime/time_source.h"

namespace agentkit::utils {

// The budget of retries is spent.
inline const Error ErrMaxRetries = Error::New("max retries reached");

// A step for RetryHandler::Until.
struct Retry {
  // The operation; absent error on success.
  std::function<Error(const runtime::ScopePtr&)> Execute;
  // Given to Execute; its end also ends the waits between attempts.
  runtime::ScopePtr Context;
  // Optional: called with the retry count and the step's error before each wait.
  std::function<void(unsigned retries, const Error& err)> PreWait;
  // Optional: called with the final error when the budget is spent.
  std::function<void(const Error& err)> PreFail;
};

class RetryHandler {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = runtime::SteadyTimePoint;

  // `time` measures the quiet periods; it must outlive the handler.
  RetryHandler(unsigned maxRetries, Duration maxInterval, Duration initialInterval,
               const runtime::TimeSource& time = runtime::SteadyTime());

  // Counts one retry and sets the wait to observe now (WaitTime). Fails with ErrMaxRetries,
  // changing nothing, when the budget is spent.
  Error Retry();
  // Runs step.Execute until it succeeds, waiting WaitTime between attempts; returns the
  // budget's failure (after PreFail), or the scope's end reason when step.Context ends while
  // waiting.
  Error Until(const utils::Retry& step);
  // Back to the state of a new handler.
  void Reset();
  // Records progress now.
  void Update();

  Duration WaitTime() const { return waitTime_; }
  unsigned Retries() const { return retries_; }

 private:
  Duration NextAfter(Duration wait) const;

  unsigned retries_ = 0;
  unsigned maxRetries_;
  Duration initialInterval_;
  Duration waitTime_;
  Duration nextWaitTime_;
  Duration maxInterval_;
  TimePoint lastEvent_;
  const runtime::TimeSource* time_;  // a pointer, not a reference: handlers are assignable
};

RetryHandler NewRetryHandler(unsigned maxRetries, RetryHandler::Duration maxInterval,
                             RetryHandler::Duration initialInterval,
                             const runtime::TimeSource& time = runtime::SteadyTime());

}  // namespace agentkit::utils

#endif  // AGENTKIT_UTILS_RETRY_H_

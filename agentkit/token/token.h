// Completion tokens of asynchronous gateway calls.
//
// A Token is pending until its first Done and complete for good afterwards. Done may race with
// itself (the call's completion against a waiter whose time limit ran out); exactly the first
// one takes effect, and the Ack it sets is never changed again.
#ifndef AGENTKIT_TOKEN_TOKEN_H_
#define AGENTKIT_TOKEN_TOKEN_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "agentkit/errors/error.h"
#include "agentkit/runtime/thread_annotations.h"
#include "agentkit/runtime/time_source.h"
#include "common.pb.h"

namespace agentkit::token {

class WaitToken {
 public:
  virtual ~WaitToken();
  // Waits at most `timeout` for the outcome and returns it. When the time runs out first the
  // token completes as FAILURE "took too long"; a later outcome no longer changes it.
  virtual api::Ack Wait(std::chrono::nanoseconds timeout) = 0;
  // Runs `callback` once the token has completed: at once (on the caller's thread) when it
  // already has, otherwise on the thread that completes it. It must not block. This default
  // runs it at once, for tokens that are complete when handed out.
  virtual void OnComplete(std::function<void()> callback) { callback(); }
};

// Thread-safe: Done and Wait may be called from any threads at once.
class Token : public WaitToken {
 public:
  // Waits are counted on `time`, which must outlive the token.
  explicit Token(const runtime::TimeSource& time = runtime::SteadyTime()) : time_(time) {}

  // Completes the token; only the first call has any effect. With an error the Ack becomes
  // {status, error text}, where status is `ack`'s status when it is neither SUCCESS nor
  // UNKNOWN and FAILURE otherwise. Without an error `ack` (when given) becomes the Ack; with
  // neither the empty Ack (UNKNOWN, no text) stays.
  void Done(std::optional<api::Ack> ack, const Error& err) EXCLUDES(mu_);

  api::Ack Wait(std::chrono::nanoseconds timeout) EXCLUDES(mu_) override;
  void OnComplete(std::function<void()> callback) EXCLUDES(mu_) override;

  // Seen by a test only (a user sees a token's outcome through Wait and OnComplete).
  bool CompletedForTesting() const EXCLUDES(mu_);
  // Threads blocked in Wait now: a test completes the token once it knows they wait.
  int WaitersForTesting() const EXCLUDES(mu_);

 private:
  const runtime::TimeSource& time_;
  std::condition_variable cv_;

  // Guarded by mu_.
  mutable runtime::Mutex mu_;
  bool complete_ GUARDED_BY(mu_) = false;
  int waiters_ GUARDED_BY(mu_) = 0;  // threads in Wait, the only ones to notify
  api::Ack ack_ GUARDED_BY(mu_);     // written once, before complete_ is raised
  std::vector<std::function<void()>> callbacks_ GUARDED_BY(mu_);  // run once by Done
};

}  // namespace agentkit::token

#endif  // AGENTKIT_TOKEN_TOKEN_H_

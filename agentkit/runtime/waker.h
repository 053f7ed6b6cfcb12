// Waker: the wait side of a select over several queues and scopes. Queues and scopes notify
// it; the waiting thread then checks each source without blocking. A notification that comes
// between the checks and Wait is not lost: Wait returns at once and clears it.
#ifndef AGENTKIT_RUNTIME_WAKER_H_
#define AGENTKIT_RUNTIME_WAKER_H_

#include <chrono>
#include <condition_variable>

#include "agentkit/runtime/thread_annotations.h"

namespace agentkit::runtime {

class Waker {
 public:
  void Notify() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      notified_ = true;
    }
    cv_.notify_all();
  }

  // Waits for a notification; false when `limit` passed first.
  template <typename Clock, typename Duration>
  bool WaitUntil(std::chrono::time_point<Clock, Duration> limit) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const bool notified = lock.WaitUntil(cv_, limit, [&]() REQUIRES(mu_) { return notified_; });
    notified_ = false;
    return notified;
  }

  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> limit) {
    return WaitUntil(std::chrono::steady_clock::now() + limit);
  }

 private:
  std::condition_variable cv_;

  // Guarded by mu_.
  Mutex mu_;
  bool notified_ GUARDED_BY(mu_) = false;
};

}  // namespace agentkit::runtime

#endif  // AGENTKIT_RUNTIME_WAKER_H_

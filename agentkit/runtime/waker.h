// Waker: the wait side of a select over several queues and scopes. Queues and scopes notify
// it; the waiting thread then checks each source without blocking. A notification that comes
// between the checks and Wait is not lost: Wait returns at once and clears it.
#ifndef AGENTKIT_RUNTIME_WAKER_H_
#define AGENTKIT_RUNTIME_WAKER_H_

#include <chrono>
#include <condition_variable>

#include "agentkit/runtime/thread_annotations.h"
#include "agentkit/runtime/time_source.h"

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

  // Waits for a notification (the sources that notify bound it: a scope among them ends it).
  void Wait() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    lock.Wait(cv_, [&]() REQUIRES(mu_) { return notified_; });
    notified_ = false;
  }
  // Waits for a notification; false when `limit` (on `time`) passed first.
  bool WaitFor(SteadyClock::duration limit, const TimeSource& time = SteadyTime()) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const bool notified = time.WaitFor(lock, cv_, limit, [&]() REQUIRES(mu_) { return notified_; });
    notified_ = false;
    return notified;
  }

 private:
  std::condition_variable cv_;

  // Guarded by mu_.
  Mutex mu_;
  bool notified_ GUARDED_BY(mu_) = false;
};

}  // namespace agentkit::runtime

#endif  // AGENTKIT_RUNTIME_WAKER_H_

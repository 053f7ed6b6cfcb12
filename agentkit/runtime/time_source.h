// The one clock of the agent: every deadline, timer, back-off and bounded wait of its own is
// counted on a TimeSource (the event loop, cancellation scopes, the retry counter, the gateway
// supervisor, the waits across threads). Production runs on the steady clock; tests move a
// ManualTime by hand, and one manual clock drives a whole test. Exempt, and said where they are
// used: GnuTLS's own handshake clock, gRPC's own deadlines and the host-name resolver.
#ifndef AGENTKIT_RUNTIME_TIME_SOURCE_H_
#define AGENTKIT_RUNTIME_TIME_SOURCE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>

#include "agentkit/runtime/thread_annotations.h"

namespace agentkit::runtime {

using SteadyClock = std::chrono::steady_clock;
using SteadyTimePoint = SteadyClock::time_point;

class TimeSource {
 public:
  using Task = std::function<void()>;

  virtual ~TimeSource() = default;
  virtual SteadyTimePoint Now() const = 0;

  // Runs `fire` once Now() has reached `when`: on the steady clock's "deadlines" thread, or on
  // the thread that advances a manual clock. `fire` must be short and must not block. Returns an
  // id for Cancel; cancelling a timer that fired (or an unknown id) does nothing.
  virtual uint64_t At(SteadyTimePoint when, Task fire) const = 0;
  virtual void Cancel(uint64_t id) const = 0;

  // Waits on `cv` with `lock` held until `done()` holds or Now() reaches `when`; returns
  // done(). Whoever makes `done` true notifies `cv` under the lock.
  virtual bool WaitUntil(MutexLock& lock, std::condition_variable& cv, SteadyTimePoint when,
                         const std::function<bool()>& done) const = 0;
  bool WaitFor(MutexLock& lock, std::condition_variable& cv, SteadyClock::duration limit,
               const std::function<bool()>& done) const;

  // `moved` runs on the advancing thread each time the clock is moved by hand, just before and
  // just after the move, until Unwatch with the returned id; the steady clock never moves by
  // hand. The event loop settles through it: what it was doing finishes at the old time, and
  // what the move made due runs.
  using Moved = std::function<void()>;
  virtual uint64_t Watch(Moved moved) const = 0;
  virtual void Unwatch(uint64_t id) const = 0;
};

// The steady clock. Never destroyed: threads may read it during static destruction.
const TimeSource& SteadyTime();

// A clock that stands still until Advance. Advance returns once the timers it made due have
// fired and every watcher has run: after it, an event loop on this clock has run the tasks
// posted before and the timers now due (see EventLoop).
class ManualTime final : public TimeSource {
 public:
  SteadyTimePoint Now() const override { return SteadyTimePoint(SteadyClock::duration(now_.load())); }
  uint64_t At(SteadyTimePoint when, Task fire) const override EXCLUDES(mu_);
  void Cancel(uint64_t id) const override EXCLUDES(mu_);
  bool WaitUntil(MutexLock& lock, std::condition_variable& cv, SteadyTimePoint when,
                 const std::function<bool()>& done) const override;
  uint64_t Watch(Moved moved) const override EXCLUDES(mu_);
  void Unwatch(uint64_t id) const override EXCLUDES(mu_);
  // Moves the clock, fires the timers now due (in order) and runs the watchers. Never call it
  // while holding a lock that a timer or a loop task takes, nor from an event loop's own thread.
  void Advance(SteadyClock::duration by) EXCLUDES(mu_);

 private:
  std::atomic<SteadyClock::rep> now_{SteadyClock::duration(std::chrono::hours(1)).count()};
  mutable Mutex mu_;
  mutable uint64_t nextId_ GUARDED_BY(mu_) = 1;
  mutable std::map<uint64_t, Moved> watchers_ GUARDED_BY(mu_);
  struct Timer {
    SteadyTimePoint when;
    Task fire;
  };
  mutable std::map<uint64_t, Timer> timers_ GUARDED_BY(mu_);
};

}  // namespace agentkit::runtime

#endif  // AGENTKIT_RUNTIME_TIME_SOURCE_H_

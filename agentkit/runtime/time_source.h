// The one clock of the agent's timers and back-offs: the steady clock in production, a clock
// a test moves by hand in tests. Everything that schedules or measures time takes a
// TimeSource (the I/O shard, the poller, the retry counter, the gateway supervisor), so one
// manual clock drives a whole test.
#ifndef AGENTKIT_RUNTIME_TIME_SOURCE_H_
#define AGENTKIT_RUNTIME_TIME_SOURCE_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <map>

#include "agentkit/runtime/thread_annotations.h"

namespace agentkit::runtime {

using SteadyClock = std::chrono::steady_clock;
using SteadyTimePoint = SteadyClock::time_point;

class TimeSource {
 public:
  // Runs after the clock moved by hand; see Watch.
  using Moved = std::function<void()>;

  virtual ~TimeSource() = default;
  virtual SteadyTimePoint Now() const = 0;
  // `moved` runs on the advancing thread each time the clock is moved by hand, until Unwatch
  // with the returned id. The steady clock never moves by hand and keeps no watchers. Used by
  // the I/O shards to run the timers a manual advance made due.
  virtual uint64_t Watch(Moved moved) const = 0;
  virtual void Unwatch(uint64_t id) const = 0;
};

// The steady clock. Never destroyed: threads may read it during static destruction.
const TimeSource& SteadyTime();

// A clock that stands still until Advance. Advance returns once every watcher has run, so after
// it the timers now due on a shard of this clock have fired (the shard's watcher waits for them).
class ManualTime final : public TimeSource {
 public:
  SteadyTimePoint Now() const override { return SteadyTimePoint(SteadyClock::duration(now_.load())); }
  uint64_t Watch(Moved moved) const override EXCLUDES(mu_);
  void Unwatch(uint64_t id) const override EXCLUDES(mu_);
  // Moves the clock and runs the watchers. Never call it while holding a lock that a timer
  // callback takes, nor from a shard's own thread (the shard's watcher would run inline there).
  void Advance(SteadyClock::duration by) EXCLUDES(mu_);

 private:
  std::atomic<SteadyClock::rep> now_{SteadyClock::duration(std::chrono::hours(1)).count()};
  mutable Mutex mu_;
  mutable uint64_t next_id_ GUARDED_BY(mu_) = 1;
  mutable std::map<uint64_t, Moved> watchers_ GUARDED_BY(mu_);
};

}  // namespace agentkit::runtime

#endif  // AGENTKIT_RUNTIME_TIME_SOURCE_H_

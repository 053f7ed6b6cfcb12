#include "agentkit/runtime/time_source.h"

#include <vector>

namespace agentkit::runtime {

const TimeSource& SteadyTime() {
  struct Steady final : TimeSource {
    SteadyTimePoint Now() const override { return SteadyClock::now(); }
    uint64_t Watch(Moved) const override { return 0; }
    void Unwatch(uint64_t) const override {}
  };
  static const Steady* steady = new Steady;
  return *steady;
}

uint64_t ManualTime::Watch(Moved moved) const {
  MutexLock lock(mu_);
  const uint64_t id = next_id_++;
  watchers_.emplace(id, std::move(moved));
  return id;
}

void ManualTime::Unwatch(uint64_t id) const {
  MutexLock lock(mu_);
  watchers_.erase(id);
}

void ManualTime::Advance(SteadyClock::duration by) {
  now_.fetch_add(by.count());
  std::vector<Moved> watchers;
  {
    MutexLock lock(mu_);
    for (const auto& [id, moved] : watchers_) watchers.push_back(moved);
  }
  // Outside the lock: a watcher waits for its shard, whose timers may watch or unwatch.
  for (const Moved& moved : watchers) moved();
}

}  // namespace agentkit::runtime

#include "agentkit/runtime/time_source.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "agentkit/runtime/thread.h"

namespace agentkit::runtime {

namespace {

// The steady clock's timers: one thread for the process ("deadlines"), started with the first
// timer and joined when the program's statics are destroyed.
class SteadyTimers {
 public:
  uint64_t Add(SteadyTimePoint when, TimeSource::Task fire) EXCLUDES(mu_) {
    uint64_t id = 0;
    {
      MutexLock lock(mu_);
      if (!thread_.joinable()) {
        thread_ = std::jthread([this] { Loop(); });
      }
      id = nextId_++;
      byTime_.emplace(std::make_pair(when, id), std::move(fire));
      ids_.emplace(id, when);
    }
    cv_.notify_one();
    return id;
  }

  void Cancel(uint64_t id) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const auto it = ids_.find(id);
    if (it == ids_.end()) return;
    byTime_.erase(std::make_pair(it->second, id));
    ids_.erase(it);
  }

  ~SteadyTimers() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
  }  // thread_ joins here

 private:
  void Loop() EXCLUDES(mu_) {
    SetCurrentThreadName("deadlines");
    MutexLock lock(mu_);
    while (!stopping_) {
      if (byTime_.empty()) {
        lock.Wait(cv_);
        continue;
      }
      const SteadyTimePoint when = byTime_.begin()->first.first;
      if (SteadyClock::now() < when) {
        lock.WaitUntil(cv_, when);
        continue;
      }
      TimeSource::Task fire = std::move(byTime_.begin()->second);
      ids_.erase(byTime_.begin()->first.second);
      byTime_.erase(byTime_.begin());
      lock.Unlock();
      fire();
      lock.Lock();
    }
  }

  std::condition_variable cv_;
  Mutex mu_;
  std::map<std::pair<SteadyTimePoint, uint64_t>, TimeSource::Task> byTime_ GUARDED_BY(mu_);
  std::map<uint64_t, SteadyTimePoint> ids_ GUARDED_BY(mu_);
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::jthread thread_;  // started under mu_, joined by the destructor
};

// A manual clock cannot wake a waiter whose check of the clock raced with an advance, so its
// waits also look again this often.
constexpr std::chrono::milliseconds kManualWaitSlice{5};

}  // namespace

bool TimeSource::WaitFor(MutexLock& lock, std::condition_variable& cv, SteadyClock::duration limit,
                         const std::function<bool()>& done) const {
  const SteadyTimePoint now = Now();
  // A limit beyond the clock's range waits without one.
  const SteadyTimePoint when = limit >= SteadyTimePoint::max() - now ? SteadyTimePoint::max() : now + limit;
  return WaitUntil(lock, cv, when, done);
}

const TimeSource& SteadyTime() {
  struct Steady final : TimeSource {
    SteadyTimePoint Now() const override { return SteadyClock::now(); }
    uint64_t At(SteadyTimePoint when, Task fire) const override { return Timers().Add(when, std::move(fire)); }
    void Cancel(uint64_t id) const override { Timers().Cancel(id); }
    bool WaitUntil(MutexLock& lock, std::condition_variable& cv, SteadyTimePoint when,
                   const std::function<bool()>& done) const override {
      if (when == SteadyTimePoint::max()) {
        lock.Wait(cv, done);
        return true;
      }
      return lock.WaitUntil(cv, when, done);
    }
    uint64_t Watch(Moved) const override { return 0; }
    void Unwatch(uint64_t) const override {}

    static SteadyTimers& Timers() {
      static SteadyTimers timers;
      return timers;
    }
  };
  static const Steady* steady = new Steady;
  return *steady;
}

uint64_t ManualTime::At(SteadyTimePoint when, Task fire) const {
  MutexLock lock(mu_);
  const uint64_t id = nextId_++;
  timers_.emplace(id, Timer{when, std::move(fire)});
  return id;
}

void ManualTime::Cancel(uint64_t id) const {
  MutexLock lock(mu_);
  timers_.erase(id);
}

bool ManualTime::WaitUntil(MutexLock& lock, std::condition_variable& cv, SteadyTimePoint when,
                           const std::function<bool()>& done) const {
  while (!done()) {
    if (Now() >= when) return false;
    lock.WaitFor(cv, kManualWaitSlice, done);
  }
  return true;
}

uint64_t ManualTime::Watch(Moved moved) const {
  MutexLock lock(mu_);
  const uint64_t id = nextId_++;
  watchers_.emplace(id, std::move(moved));
  return id;
}

void ManualTime::Unwatch(uint64_t id) const {
  MutexLock lock(mu_);
  watchers_.erase(id);
}

void ManualTime::Advance(SteadyClock::duration by) {
  std::vector<Moved> watchers;
  {
    MutexLock lock(mu_);
    for (const auto& [id, moved] : watchers_) watchers.push_back(moved);
  }
  // Outside the lock: a watcher waits for its loop, whose timers may watch or unwatch. Once
  // before the clock moves, so that what a loop is doing and what was posted to it finish at
  // the time they began; once after, for what the move made due.
  for (const Moved& moved : watchers) moved();
  now_.fetch_add(by.count());
  const SteadyTimePoint now = Now();
  // Due timers fire in the order of their time (then of their making), outside the lock: a
  // timer may set another.
  for (;;) {
    Task fire;
    {
      MutexLock lock(mu_);
      auto due = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.when <= now && (due == timers_.end() || it->second.when < due->second.when)) due = it;
      }
      if (due == timers_.end()) break;
      fire = std::move(due->second.fire);
      timers_.erase(due);
    }
    fire();
  }
  for (const Moved& moved : watchers) moved();
}

}  // namespace agentkit::runtime

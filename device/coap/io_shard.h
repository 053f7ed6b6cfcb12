// The CoAP I/O shard: one thread ("coap-io") running an epoll loop with a timer heap, which owns
// the UDP sockets of connected devices and runs their exchanges. The process has one; its
// thread count never depends on the number of devices.
//
// Rule: code running on a shard thread never blocks, and nothing waits for a shard while
// holding a lock that code running on the shard takes.
#ifndef DEVICE_COAP_IO_SHARD_H_
#define DEVICE_COAP_IO_SHARD_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agentkit/runtime/thread_annotations.h"
#include "agentkit/runtime/time_source.h"

namespace device::coap {

using Clock = agentkit::runtime::SteadyClock;
using TimePoint = agentkit::runtime::SteadyTimePoint;
using agentkit::runtime::ManualTime;
using agentkit::runtime::SteadyTime;
using agentkit::runtime::TimeSource;

// The capability of running on a shard's own thread. State that only the shard thread touches
// is GUARDED_BY it, so the compiler checks what a comment used to promise; code that runs there
// (tasks, timers, socket callbacks) says so with IoShard::AssertOnThread.
class CAPABILITY("shard thread") ShardThread {};

// One event loop on its own thread. Post and Run may be called from any thread; the timer and
// descriptor calls only on the shard's own thread.
class IoShard {
 public:
  using Task = std::function<void()>;
  using TimerId = uint64_t;

  // `time` must outlive the shard. On a ManualTime, each Advance returns once the tasks posted
  // before it, the timers it made due and the tasks those posted have run.
  explicit IoShard(std::string threadName, const TimeSource& time = SteadyTime());
  // Stops the loop and joins the thread.
  ~IoShard();
  IoShard(const IoShard&) = delete;
  IoShard& operator=(const IoShard&) = delete;

  // Queues `task` to run on the shard thread. One wake-up per batch: the eventfd is written only
  // when the queue goes from empty to non-empty. Dropped (destroyed unrun) once the shard stops.
  void Post(Task task) EXCLUDES(mu_);
  // Runs `task` on the shard thread and returns once it has run; inline when called on the shard
  // thread. False (task not run) when the shard stopped first. Bounded by the shard's liveness:
  // the shard never blocks, and Stop drops the task, which ends the wait.
  bool Run(const Task& task) EXCLUDES(mu_);
  bool OnThread() const { return std::this_thread::get_id() == threadId_.load(); }
  // Tells the thread-safety analysis that the caller runs on the shard thread (checked in
  // debug builds).
  void AssertOnThread() const ASSERT_CAPABILITY(thread_);
  const ShardThread& Thread() const RETURN_CAPABILITY(thread_) { return thread_; }
  // The shard's time: timers and exchanges run on it.
  TimePoint Now() const { return time_.Now(); }
  const TimeSource& Time() const { return time_; }
  // True once Stop has joined the thread: nothing posted runs any more.
  bool Stopped() const { return stopped_.load(); }
  // Ends the loop (tasks not yet run are dropped) and joins the thread. Idempotent; never from
  // the shard thread itself.
  void Stop() EXCLUDES(mu_);

  // A timer runs once, at or after `when`; cancelling an unknown or fired timer does nothing.
  TimerId At(TimePoint when, Task task) REQUIRES(thread_);
  void CancelTimer(TimerId id) REQUIRES(thread_);
  // `readable` runs whenever `fd` has data or an error to read. `stopped`, when given, runs
  // on the shard thread as the loop ends with `fd` still watched: the owner ends what waits on
  // the descriptor, so nothing waits on a shard that is gone.
  void Watch(int fd, Task readable, Task stopped = nullptr) REQUIRES(thread_);
  void Unwatch(int fd) REQUIRES(thread_);

 private:
  struct Timer {
    TimePoint when;
    TimerId id;
    bool operator>(const Timer& other) const { return when > other.when || (when == other.when && id > other.id); }
  };

  void Loop() EXCLUDES(mu_);
  // Runs due timers, at most `limit` of them (the loop reads sockets between batches); how many ran.
  int RunDueTimers(int limit) REQUIRES(thread_);
  // Runs the tasks posted so far; how many.
  int RunPosted() EXCLUDES(mu_) REQUIRES(thread_);
  // After a manual advance: runs posted tasks and due timers until none is left.
  void Settle() EXCLUDES(mu_) REQUIRES(thread_);

  const std::string name_;
  const TimeSource& time_;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  uint64_t timeWatch_ = 0;
  std::atomic<std::thread::id> threadId_{};
  std::atomic<bool> stopped_{false};
  std::thread loopThread_;
  ShardThread thread_;

  agentkit::runtime::Mutex mu_;
  std::vector<Task> posted_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;

  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timerHeap_ GUARDED_BY(thread_);
  // Live timers; a heap entry without one was cancelled.
  std::unordered_map<TimerId, Task> timers_ GUARDED_BY(thread_);
  TimerId nextTimer_ GUARDED_BY(thread_) = 1;
  struct Watched {
    std::shared_ptr<Task> readable;
    Task stopped;
  };
  std::unordered_map<int, Watched> watched_ GUARDED_BY(thread_);
};

}  // namespace device::coap

#endif  // DEVICE_COAP_IO_SHARD_H_

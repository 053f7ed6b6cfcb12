// The event loop: one thread running epoll with a timer heap, posted tasks and watched
// descriptors, on a TimeSource. The agent runs one ("coap-io"): it owns the devices' sockets
// and runs their exchanges, polls and lanes; its thread count never depends on the number of
// devices.
//
// Rule: code running on a loop thread never blocks, and nothing waits for a loop while
// holding a lock that code running on the loop takes.
#ifndef AGENTKIT_RUNTIME_EVENT_LOOP_H_
#define AGENTKIT_RUNTIME_EVENT_LOOP_H_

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

namespace agentkit::runtime {

// The capability of running on a loop's own thread. State that only the loop thread touches
// is GUARDED_BY it, so the compiler checks what a comment used to promise; code that runs there
// (tasks, timers, socket callbacks) says so with EventLoop::AssertOnThread.
class CAPABILITY("loop thread") LoopThread {};

// One event loop on its own thread. Post and Run may be called from any thread; the timer and
// descriptor calls only on the loop's own thread.
class EventLoop {
 public:
  using Task = std::function<void()>;
  using TimePoint = SteadyTimePoint;
  using TimerId = uint64_t;

  // `time` must outlive the loop. On a ManualTime, each Advance returns once the tasks posted
  // before it, the timers it made due and the tasks those posted have run.
  explicit EventLoop(std::string threadName, const TimeSource& time = SteadyTime());
  // Stops the loop and joins the thread.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Queues `task` to run on the loop thread. One wake-up per batch: the eventfd is written only
  // when the queue goes from empty to non-empty. Dropped (destroyed unrun) once the loop stops.
  void Post(Task task) EXCLUDES(mu_);
  // Runs `task` on the loop thread and returns once it has run; inline when called on the loop
  // thread. False (task not run) when the loop stopped first. Bounded by the loop's liveness:
  // the loop never blocks, and Stop drops the task, which ends the wait.
  bool Run(const Task& task) EXCLUDES(mu_);
  bool OnThread() const { return std::this_thread::get_id() == threadId_.load(); }
  // Tells the thread-safety analysis that the caller runs on the loop thread (checked in
  // debug builds).
  void AssertOnThread() const ASSERT_CAPABILITY(thread_);
  const LoopThread& Thread() const RETURN_CAPABILITY(thread_) { return thread_; }
  // The loop's time: timers and exchanges run on it.
  TimePoint Now() const { return time_.Now(); }
  const TimeSource& Time() const { return time_; }
  // True once Stop has joined the thread: nothing posted runs any more.
  bool Stopped() const { return stopped_.load(); }
  // Ends the loop (tasks not yet run are dropped) and joins the thread. Idempotent; never from
  // the loop thread itself.
  void Stop() EXCLUDES(mu_);

  // A timer runs once, at or after `when`; cancelling an unknown or fired timer does nothing.
  TimerId At(TimePoint when, Task task) REQUIRES(thread_);
  void CancelTimer(TimerId id) REQUIRES(thread_);
  // `readable` runs whenever `fd` has data or an error to read. `stopped`, when given, runs
  // on the loop thread as the loop ends with `fd` still watched: the owner ends what waits on
  // the descriptor, so nothing waits on a loop that is gone.
  void Watch(int fd, Task readable, Task stopped = nullptr) REQUIRES(thread_);
  void Unwatch(int fd) REQUIRES(thread_);
  // Runs `task` at the end of this turn of the loop, after its events, timers and posted tasks
  // and before it waits again: what a turn produced (datagrams to send) goes out in one batch.
  // No wake-up is needed, unlike Post.
  void Defer(Task task) REQUIRES(thread_);

  // State kept per loop, one of each kind: made by `make` on first use, destroyed with the
  // loop after its thread has ended (a holder may keep it longer).
  template <typename T, typename Make>
  std::shared_ptr<T> Local(Make make) REQUIRES(thread_) {
    static const char kKey = 0;
    std::shared_ptr<void>& slot = locals_[&kKey];
    if (!slot) slot = make();
    return std::static_pointer_cast<T>(slot);
  }

 private:
  struct Timer {
    TimePoint when;
    TimerId id;
    bool operator>(const Timer& other) const { return when > other.when || (when == other.when && id > other.id); }
  };

  // The loop itself, on its thread.
  void Serve() EXCLUDES(mu_);
  // Runs due timers, at most `limit` of them (the loop reads sockets between batches); how many ran.
  int RunDueTimers(int limit) REQUIRES(thread_);
  // Runs the tasks posted so far; how many.
  int RunPosted() EXCLUDES(mu_) REQUIRES(thread_);
  // After a manual advance: runs posted tasks and due timers until none is left.
  void Settle() EXCLUDES(mu_) REQUIRES(thread_);
  // Runs the deferred tasks, those they defer included; how many.
  int RunDeferred() REQUIRES(thread_);

  const std::string name_;
  const TimeSource& time_;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  uint64_t timeWatch_ = 0;
  std::atomic<std::thread::id> threadId_{};
  std::atomic<bool> stopped_{false};
  std::thread loopThread_;
  LoopThread thread_;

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
  std::vector<Task> deferred_ GUARDED_BY(thread_);
  std::unordered_map<const void*, std::shared_ptr<void>> locals_ GUARDED_BY(thread_);
};

}  // namespace agentkit::runtime

#endif  // AGENTKIT_RUNTIME_EVENT_LOOP_H_

// The CoAP I/O engine: a fixed set of threads ("coap-io"), each an epoll loop with a timer heap,
// that own the UDP sockets of connected devices and run their exchanges. The number of threads
// never depends on the number of devices.
//
// Rule: code running on a shard thread never blocks, and nothing waits for a shard while
// holding a lock that code running on the shard takes.
#ifndef DEVICE_COAP_IO_SHARD_H_
#define DEVICE_COAP_IO_SHARD_H_

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agentkit/constants/error.h"
#include "agentkit/constants/result.h"
#include "agentkit/runtime/thread_annotations.h"
#include "device/coap/exchange.h"
#include "device/coap/settings.h"

namespace device::coap {

// The time the engine runs on: the steady clock, or a clock a test moves by hand.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual TimePoint Now() const = 0;
};

// The steady clock.
const TimeSource& SteadyTime();

// A clock that stands still until Advance. A shard on it still waits for I/O in real time;
// after Advance, Wake the shard so that timers now due run.
class ManualTime final : public TimeSource {
 public:
  TimePoint Now() const override { return TimePoint(Clock::duration(now_.load())); }
  void Advance(Clock::duration by) { now_.fetch_add(by.count()); }

 private:
  std::atomic<Clock::rep> now_{Clock::duration(std::chrono::hours(1)).count()};
};

// One event loop on its own thread. Post and Run may be called from any thread; the timer and
// descriptor calls only from the shard's own thread (from a task or a callback).
class IoShard {
 public:
  using Task = std::function<void()>;
  using TimerId = uint64_t;

  // `time` must outlive the shard.
  explicit IoShard(std::string thread_name, const TimeSource& time = SteadyTime());
  // Stops the loop and joins the thread.
  ~IoShard();
  IoShard(const IoShard&) = delete;
  IoShard& operator=(const IoShard&) = delete;

  // Queues `task` to run on the shard thread. One wake-up per batch: the eventfd is written only
  // when the queue goes from empty to non-empty. Dropped once the shard has stopped.
  void Post(Task task) EXCLUDES(mu_);
  // Runs `task` on the shard thread and returns once it has run; inline when called on the shard
  // thread. False (task not run) once the shard has stopped.
  bool Run(const Task& task);
  bool OnThread() const { return std::this_thread::get_id() == thread_id_.load(); }
  // The shard's time: timers and exchanges run on it.
  TimePoint Now() const { return time_.Now(); }
  // Makes the loop look at its timers again (after a ManualTime moved).
  void Wake() {
    Post([] {});
  }
  // True once Stop has joined the thread: nothing posted runs any more.
  bool Stopped() const { return stopped_.load(); }
  // Ends the loop (tasks not yet run are dropped) and joins the thread. Idempotent; never from
  // the shard thread itself.
  void Stop() EXCLUDES(mu_);

  // Shard thread only. A timer runs once, at or after `when`; cancelling an unknown or fired
  // timer does nothing.
  TimerId At(TimePoint when, Task task);
  void CancelTimer(TimerId id);
  // Shard thread only. `readable` runs whenever `fd` has data or an error to read.
  void Watch(int fd, Task readable);
  void Unwatch(int fd);

 private:
  struct Timer {
    TimePoint when;
    TimerId id;
    bool operator>(const Timer& other) const { return when > other.when || (when == other.when && id > other.id); }
  };

  void Loop() EXCLUDES(mu_);
  // Runs due timers, a bounded batch of them: the loop reads sockets between batches.
  void RunDueTimers();
  void RunPosted() EXCLUDES(mu_);

  const std::string name_;
  const TimeSource& time_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<std::thread::id> thread_id_{};
  std::atomic<bool> stopped_{false};
  std::thread thread_;

  // Guarded by mu_.
  agentkit::runtime::Mutex mu_;
  std::vector<Task> posted_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;

  // Shard thread only:
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timer_heap_;
  std::unordered_map<TimerId, Task> timers_;  // live timers; a heap entry without one was cancelled
  TimerId next_timer_ = 1;
  std::unordered_map<int, std::shared_ptr<Task>> watched_;
};

// The shards of the process. Devices are spread over them by a key (the thing id).
class Engine {
 public:
  explicit Engine(size_t shards);
  IoShard& ShardFor(uint64_t key) { return *shards_[key % shards_.size()]; }
  // Stops every shard and joins its thread.
  void Stop();

 private:
  std::vector<std::unique_ptr<IoShard>> shards_;
};

// The process's engine, started on first use with one shard; never destroyed, so it may be
// used from static destructors. main stops it before it returns.
Engine& DefaultEngine();
void StopDefaultEngine();

// One connected UDP socket to one device on one shard, running one exchange at a time in the
// order the requests were submitted (so requests to a device never overlap). The socket is
// replaced by a fresh one (a new local port) before its message ids could repeat within the
// exchange lifetime. Thread-safe; completions run on the shard thread.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  using Done = std::function<void(RequestResult)>;
  using RequestId = uint64_t;

  // Opens and connects the socket to `remote`; errors name `address` as
  // "could not open connection to '<address>': <reason>".
  static agentkit::Result<std::shared_ptr<Channel>> Open(IoShard& shard, const Settings& settings,
                                                         const sockaddr_storage& remote, socklen_t length,
                                                         const std::string& address);
  ~Channel();

  // Queues `request`; `done` runs exactly once on the shard thread with its result, or with
  // "connection was closed: <reason>" (code Unavailable) when the channel closes first.
  RequestId Submit(Request request, Done done);
  // Completes a queued or running request with `reason` (its exchange is abandoned); does nothing
  // when it has already completed. Any thread; does not wait.
  void Cancel(RequestId id, agentkit::Error reason);
  // Completes every request with "connection was closed: <reason>" and closes the socket. Inline
  // on the shard thread; from another thread it returns once the shard has done it.
  void Close(const agentkit::Error& reason);
  // Close without waiting: safe from scope callbacks and under locks.
  void CloseSoon(const agentkit::Error& reason);
  bool Closed() const { return closed_.load(); }

  IoShard& Shard() const { return shard_; }
  const Settings& settings() const { return settings_; }

 private:
  struct Pending {
    RequestId id;
    Request request;
    Done done;
  };

  Channel(IoShard& shard, Settings settings, const sockaddr_storage& remote, socklen_t length, std::string address);

  // Everything below runs on the shard thread.
  agentkit::Error OpenSocket();
  void CloseSocket();
  void Enqueue(Pending pending);
  void Pump();
  void StartNext();
  void OnReadable();
  void Flush();
  void Settle();
  void Finish(RequestResult result);
  void CancelOnShard(RequestId id, const agentkit::Error& reason);
  void CloseOnShard(const agentkit::Error& reason);

  IoShard& shard_;
  const Settings settings_;
  const sockaddr_storage remote_;
  const socklen_t remote_length_;
  const std::string address_;
  std::atomic<RequestId> next_id_{1};
  std::atomic<bool> closed_{false};

  // Shard thread only:
  int fd_ = -1;
  Endpoint endpoint_;
  std::deque<Pending> queue_;
  std::unique_ptr<Exchange> exchange_;
  RequestId current_id_ = 0;
  Done current_done_;
  IoShard::TimerId timer_ = 0;
  bool pumping_ = false;
  agentkit::Error close_reason_;
};

// The error of a request ended because its connection closed.
agentkit::Error ConnectionClosed(const agentkit::Error& reason);

}  // namespace device::coap

#endif  // DEVICE_COAP_IO_SHARD_H_

#include "agentkit/runtime/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <future>
#include <system_error>

#include "agentkit/runtime/thread.h"

namespace agentkit::runtime {
namespace {

// The longest epoll wait without a timer due: a safety net only.
constexpr std::chrono::milliseconds kMaxWait{1000};
// Events taken per epoll_wait.
constexpr int kMaxEvents = 256;
// Due timers run per turn of the loop. Most timers send a request; between batches the loop
// reads the answers that came in meanwhile, so a burst of due polls does not hold back the
// readings already waiting.
constexpr int kTimersPerTurn = 32;
// Rounds of due timers and posted tasks that one manual advance runs at most.
constexpr int kSettleRounds = 1000;

}  // namespace

EventLoop::EventLoop(std::string threadName, const TimeSource& time) : name_(std::move(threadName)), time_(time) {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epollFd_ < 0 || wakeFd_ < 0) throw std::system_error(errno, std::system_category(), "event loop");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wakeFd_;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event);
  std::promise<void> started;
  std::future<void> running = started.get_future();
  loopThread_ = std::thread([this, &started] {
    SetCurrentThreadName(name_);
    threadId_.store(std::this_thread::get_id());
    started.set_value();
    Serve();
  });
  running.wait();
  // A manual clock moved by a test: what was posted before, the timers now due and what they
  // post run before Advance returns.
  timeWatch_ = time_.Watch([this] {
    Run([this] {
      AssertOnThread();
      Settle();
    });
  });
}

EventLoop::~EventLoop() {
  time_.Unwatch(timeWatch_);
  Stop();
  [&]() NO_THREAD_SAFETY_ANALYSIS {
    // The thread has ended: nothing else touches them.
    deferred_.clear();
    locals_.clear();
  }();
  ::close(epollFd_);
  ::close(wakeFd_);
}

void EventLoop::AssertOnThread() const {
  // Tasks of a stopped loop never run, so only the loop's own thread gets here.
  assert(OnThread());
}

void EventLoop::Stop() {
  {
    MutexLock lock(mu_);
    if (stopped_.load()) return;
    stopping_ = true;
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof(one));
  if (loopThread_.joinable()) loopThread_.join();
  std::vector<Task> dropped;
  {
    MutexLock lock(mu_);
    dropped.swap(posted_);
  }
  stopped_ = true;
  // `dropped` is destroyed here, outside the lock: a Run waiting for one of them wakes.
}

void EventLoop::Post(Task task) {
  bool wake = false;
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    wake = posted_.empty();
    posted_.push_back(std::move(task));
  }
  if (wake) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof(one));
  }
}

bool EventLoop::Run(const Task& task) {
  if (OnThread()) {
    task();
    return true;
  }
  struct Waiter {
    agentkit::runtime::Mutex mu;
    std::condition_variable cv;
    bool finished GUARDED_BY(mu) = false;
    bool ran GUARDED_BY(mu) = false;
  };
  // Owned by the posted task: whether the task runs or is dropped by Stop, its destruction
  // ends the wait, so no wait outlives the loop.
  struct Notifier {
    std::shared_ptr<Waiter> waiter;
    bool ran = false;
    ~Notifier() {
      MutexLock lock(waiter->mu);
      waiter->finished = true;
      waiter->ran = ran;
      waiter->cv.notify_all();
    }
  };
  auto waiter = std::make_shared<Waiter>();
  {
    auto notifier = std::make_shared<Notifier>();
    notifier->waiter = waiter;
    Post([&task, notifier] {
      task();
      notifier->ran = true;
    });
  }
  MutexLock lock(waiter->mu);
  lock.Wait(waiter->cv, [&]() REQUIRES(waiter->mu) { return waiter->finished; });
  return waiter->ran;
}

EventLoop::TimerId EventLoop::At(TimePoint when, Task task) {
  const TimerId id = nextTimer_++;
  timers_.emplace(id, std::move(task));
  timerHeap_.push({when, id});
  return id;
}

void EventLoop::CancelTimer(TimerId id) { timers_.erase(id); }

void EventLoop::Watch(int fd, Task readable, Task stopped) {
  watched_[fd] = Watched{std::make_shared<Task>(std::move(readable)), std::move(stopped)};
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event);
}

void EventLoop::Unwatch(int fd) {
  if (watched_.erase(fd) == 0) return;
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
}

void EventLoop::Defer(Task task) { deferred_.push_back(std::move(task)); }

int EventLoop::RunDeferred() {
  int ran = 0;
  while (!deferred_.empty()) {
    std::vector<Task> batch;
    batch.swap(deferred_);
    for (Task& task : batch) task();
    ran += static_cast<int>(batch.size());
  }
  return ran;
}

void EventLoop::Serve() {
  AssertOnThread();
  epoll_event events[kMaxEvents];
  while (true) {
    {
      MutexLock lock(mu_);
      if (stopping_) break;
    }
    // Drop cancelled timers at the top of the heap so the wait is computed from a live one.
    while (!timerHeap_.empty() && !timers_.contains(timerHeap_.top().id)) timerHeap_.pop();
    // A timer left due by the last batch makes this wait zero.
    auto wait = kMaxWait;
    if (!timerHeap_.empty()) {
      const auto until = timerHeap_.top().when - Now();
      wait = std::min(wait, std::max(std::chrono::ceil<std::chrono::milliseconds>(until), std::chrono::milliseconds(0)));
    }
    const int n = ::epoll_wait(epollFd_, events, kMaxEvents, static_cast<int>(wait.count()));
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wakeFd_) {
        uint64_t drained;
        [[maybe_unused]] ssize_t r = ::read(wakeFd_, &drained, sizeof(drained));
        continue;
      }
      auto it = watched_.find(fd);
      if (it == watched_.end()) continue;
      const std::shared_ptr<Task> callback = it->second.readable;  // it may unwatch itself
      (*callback)();
    }
    RunDueTimers(kTimersPerTurn);
    RunPosted();
    RunDeferred();
  }
  // The owners of the descriptors still watched end what waits on them; a handler may unwatch.
  std::vector<Task> stopped;
  for (auto& [fd, watched] : watched_) {
    if (watched.stopped) stopped.push_back(std::move(watched.stopped));
  }
  for (Task& task : stopped) task();
  // What they sent goes out before the thread ends.
  RunDeferred();
}

void EventLoop::Settle() {
  // Bounded: a task that posts itself again (a rate-0 poll) would otherwise keep it going.
  for (int round = 0; round < kSettleRounds; ++round) {
    if (RunDueTimers(INT_MAX) + RunPosted() + RunDeferred() == 0) return;
  }
}

int EventLoop::RunDueTimers(int limit) {
  const TimePoint now = Now();
  int ran = 0;
  while (ran < limit && !timerHeap_.empty() && timerHeap_.top().when <= now) {
    const TimerId id = timerHeap_.top().id;
    timerHeap_.pop();
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;
    Task task = std::move(it->second);
    timers_.erase(it);
    task();
    ++ran;
  }
  return ran;
}

int EventLoop::RunPosted() {
  std::vector<Task> batch;
  {
    MutexLock lock(mu_);
    batch.swap(posted_);
  }
  for (Task& task : batch) task();
  return static_cast<int>(batch.size());
}

}  // namespace agentkit::runtime

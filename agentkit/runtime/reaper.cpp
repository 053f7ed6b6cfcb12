/*
 * Queues threads for one worker that joins them in order of arrival, or joins directly when the
 * caller is another thread. Queue, stop flag and worker handle share one mutex.
 */
#include "agentkit/runtime/reaper.h"

#include <condition_variable>
#include <deque>
#include <variant>

#include "agentkit/runtime/thread.h"
#include "agentkit/runtime/thread_annotations.h"

namespace agentkit::runtime {
namespace {

class Reaper {
 public:
  static Reaper& Instance() {
    static Reaper reaper;
    return reaper;
  }

  template <typename Thread>
  void Adopt(Thread thread) EXCLUDES(mu_) {
    // join on an empty handle throws, which on the worker would end the program.
    if (!thread.joinable()) return;
    {
      MutexLock lock(mu_);
      if (!worker_.joinable()) worker_ = std::thread([this] { Loop(); });
      adopted_.emplace_back(std::move(thread));
    }
    cv_.notify_one();
  }

  ~Reaper() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    // Joined without the lock, which Loop needs to empty the queue before it returns.
    if (worker_.joinable()) worker_.join();
  }

 private:
  Reaper() = default;

  void Loop() EXCLUDES(mu_) {
    SetCurrentThreadName("reaper");
    MutexLock lock(mu_);
    for (;;) {
      lock.Wait(cv_, [&]() REQUIRES(mu_) { return stopping_ || !adopted_.empty(); });
      if (adopted_.empty()) return;  // stopping, and nothing left to join
      auto next = std::move(adopted_.front());
      adopted_.pop_front();
      // The thread being joined may itself call Adopt before it ends; holding the lock would
      // deadlock both.
      lock.Unlock();
      // join requests no stop, even on a jthread, so a thread still running delays those queued
      // behind it.
      std::visit([](auto& t) { t.join(); }, next);
      lock.Lock();
    }
  }

  std::condition_variable cv_;

  // Guarded by mu_.
  Mutex mu_;
  std::deque<std::variant<std::thread, std::jthread>> adopted_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread worker_ GUARDED_BY(mu_);  // until joined
};

template <typename Thread>
void JoinOrReapImpl(Thread& thread) {
  if (!thread.joinable()) return;
  // A thread that joins itself gets an exception, so it gives its handle away.
  if (thread.get_id() == std::this_thread::get_id()) {
    Reaper::Instance().Adopt(std::move(thread));
  } else {
    thread.join();
  }
}

}  // namespace

void JoinLater(std::thread thread) { Reaper::Instance().Adopt(std::move(thread)); }
void JoinLater(std::jthread thread) { Reaper::Instance().Adopt(std::move(thread)); }
void JoinOrReap(std::thread& thread) { JoinOrReapImpl(thread); }
void JoinOrReap(std::jthread& thread) { JoinOrReapImpl(thread); }

}  // namespace agentkit::runtime

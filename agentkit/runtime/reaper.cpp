#include "agentkit/runtime/reaper.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <variant>

#include "agentkit/runtime/thread.h"

namespace agentkit::runtime {
namespace {

class Reaper {
 public:
  static Reaper& Instance() {
    static Reaper reaper;
    return reaper;
  }

  template <typename Thread>
  void Adopt(Thread thread) {
    if (!thread.joinable()) return;
    {
      std::lock_guard lock(mu_);
      if (!worker_.joinable()) worker_ = std::thread([this] { Loop(); });
      adopted_.emplace_back(std::move(thread));
    }
    cv_.notify_one();
  }

  ~Reaper() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    if (worker_.joinable()) worker_.join();
  }

 private:
  Reaper() = default;

  void Loop() {
    SetCurrentThreadName("reaper");
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !adopted_.empty(); });
      if (adopted_.empty()) return;  // stopping, and nothing left to join
      auto next = std::move(adopted_.front());
      adopted_.pop_front();
      lock.unlock();
      std::visit([](auto& t) { t.join(); }, next);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::variant<std::thread, std::jthread>> adopted_;  // guarded by mu_
  bool stopping_ = false;                                         // guarded by mu_
  std::thread worker_;                                            // guarded by mu_ until joined
};

template <typename Thread>
void JoinOrReapImpl(Thread& thread) {
  if (!thread.joinable()) return;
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

// Queue: a closable first-in first-out queue between tasks, with a fixed capacity.
//
// Capacity 0 is a hand-over: Put returns only once a taker has the value. Capacity n lets n
// values wait; kUnbounded never makes a putter wait. Every blocking Put and Take can be given
// a scope and then gives up when that scope ends, so no task waits for ever on a peer that
// has stopped. Offer never waits: it is for callers (gRPC callbacks) that must not block.
// Closing wakes everybody: later puts fail, takers drain what is buffered and then see the end.
#ifndef AGENTKIT_RUNTIME_QUEUE_H_
#define AGENTKIT_RUNTIME_QUEUE_H_

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "agentkit/errors/error.h"
#include "agentkit/runtime/scope.h"
#include "agentkit/runtime/thread_annotations.h"
#include "agentkit/runtime/waker.h"

namespace agentkit::runtime {

inline constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

// Returned by Put on a closed queue.
inline const Error ErrQueueClosed = Error::New("queue closed");

template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Puts `value`, waiting while the queue is full (capacity 0: until a taker has taken it).
  // Fails with ErrQueueClosed when the queue is or gets closed before the value is accepted,
  // or with the scope's reason when `scope` ends first; the value is then not in the queue.
  Error Put(T value, const ScopePtr& scope = nullptr) {
    CallbackHandle wake = WakeOnEnd(scope);
    MutexLock lock(mu_);
    if (capacity_ > 0) {
      lock.Wait(cv_, [&]() REQUIRES(mu_) { return closed_ || items_.size() < capacity_ || Ended(scope); });
      if (closed_) return ErrQueueClosed;
      if (items_.size() >= capacity_) return scope->Err();
      Push(std::move(value));
      return {};
    }
    const uint64_t ticket = Push(std::move(value));
    lock.Wait(cv_, [&]() REQUIRES(mu_) { return last_taken_ >= ticket || closed_ || Ended(scope); });
    if (last_taken_ >= ticket) return {};
    Retract(ticket);
    return closed_ ? ErrQueueClosed : scope->Err();
  }

  // Puts without waiting. False when the queue is closed or full; with capacity 0, true only
  // when a taker is waiting in Take for a value.
  bool Offer(T value) {
    MutexLock lock(mu_);
    if (closed_) return false;
    if (capacity_ == 0 ? waiting_takers_ <= items_.size() : items_.size() >= capacity_) return false;
    Push(std::move(value));
    return true;
  }

  // Takes the oldest value, waiting while there is none. Empty when the queue is closed and
  // drained, or when `scope` ends first.
  std::optional<T> Take(const ScopePtr& scope = nullptr) {
    CallbackHandle wake = WakeOnEnd(scope);
    MutexLock lock(mu_);
    ++waiting_takers_;
    lock.Wait(cv_, [&]() REQUIRES(mu_) { return !items_.empty() || closed_ || Ended(scope); });
    --waiting_takers_;
    return PopLocked();
  }

  std::optional<T> TryTake() {
    MutexLock lock(mu_);
    return PopLocked();
  }

  // Closes the queue; values already in it can still be taken.
  void Close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    NotifyLocked();
  }

  bool Closed() const {
    MutexLock lock(mu_);
    return closed_;
  }
  size_t Size() const {
    MutexLock lock(mu_);
    return items_.size();
  }
  // Takers blocked in Take now: a test acts once it knows a taker waits.
  size_t TakersForTesting() const {
    MutexLock lock(mu_);
    return waiting_takers_;
  }

  // Notifies `waker` on every put and on close until the handle is destroyed.
  class WatchHandle {
   public:
    WatchHandle(Queue* queue, Waker* waker) : queue_(queue), waker_(waker) {}
    WatchHandle(WatchHandle&& other) noexcept
        : queue_(std::exchange(other.queue_, nullptr)), waker_(other.waker_) {}
    WatchHandle(const WatchHandle&) = delete;
    WatchHandle& operator=(const WatchHandle&) = delete;
    ~WatchHandle() {
      if (queue_ == nullptr) return;
      MutexLock lock(queue_->mu_);
      auto& wakers = queue_->wakers_;
      wakers.erase(std::find(wakers.begin(), wakers.end(), waker_));
    }

   private:
    Queue* queue_;
    Waker* waker_;
  };
  [[nodiscard]] WatchHandle Watch(Waker& waker) {
    MutexLock lock(mu_);
    wakers_.push_back(&waker);
    return WatchHandle(this, &waker);
  }

 private:
  struct Item {
    uint64_t ticket;
    T value;
  };

  static bool Ended(const ScopePtr& scope) { return scope && scope->Done(); }

  CallbackHandle WakeOnEnd(const ScopePtr& scope) {
    if (!scope) return {};
    return scope->OnDone([this] {
      { MutexLock lock(mu_); }  // orders the wake-up after a waiter's predicate check
      cv_.notify_all();
    });
  }

  uint64_t Push(T value) REQUIRES(mu_) {
    const uint64_t ticket = ++last_put_;
    items_.push_back(Item{ticket, std::move(value)});
    NotifyLocked();
    return ticket;
  }

  void Retract(uint64_t ticket) REQUIRES(mu_) {
    auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return i.ticket == ticket; });
    if (it != items_.end()) items_.erase(it);
  }

  std::optional<T> PopLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    last_taken_ = std::max(last_taken_, item.ticket);
    cv_.notify_all();  // a hand-over putter or a putter waiting for room
    return std::optional<T>(std::move(item.value));
  }

  void NotifyLocked() REQUIRES(mu_) {
    cv_.notify_all();
    for (Waker* waker : wakers_) waker->Notify();
  }

  // Constant after construction.
  const size_t capacity_;
  std::condition_variable cv_;

  // Guarded by mu_.
  mutable Mutex mu_;
  std::deque<Item> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t last_put_ GUARDED_BY(mu_) = 0;    // ticket of the latest put
  uint64_t last_taken_ GUARDED_BY(mu_) = 0;  // highest ticket taken (puts are taken in order)
  size_t waiting_takers_ GUARDED_BY(mu_) = 0;
  std::vector<Waker*> wakers_ GUARDED_BY(mu_);
};

}  // namespace agentkit::runtime

#endif  // AGENTKIT_RUNTIME_QUEUE_H_

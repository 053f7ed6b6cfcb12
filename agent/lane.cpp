#include "agent/lane.h"

#include <optional>
#include <utility>

namespace agent {

using agentkit::runtime::MutexLock;

Lane::Lane(device::coap::EventLoop& loop, size_t capacity) : loop_(loop), capacity_(capacity) {}

Lane::Pushed Lane::Push(Step step, bool bounded) {
  MutexLock lock(mu_);
  if (end_ != End::kNone) return Pushed::kEnded;
  if (bounded && bounded_ >= capacity_) return Pushed::kFull;
  waiting_.push_back({std::move(step), bounded});
  if (bounded) ++bounded_;
  if (!busy_) Post();
  return Pushed::kQueued;
}

void Lane::Finish(End why) {
  MutexLock lock(mu_);
  if (end_ != End::kNone) return;
  end_ = why;
  if (!busy_ && !waiting_.empty()) Post();
}

bool Lane::Idle() const {
  MutexLock lock(mu_);
  return !busy_ && waiting_.empty();
}

Lane::End Lane::Ended() const {
  MutexLock lock(mu_);
  return end_;
}

void Lane::Post() {
  busy_ = true;
  loop_.Post([self = shared_from_this()] { self->RunNext(); });
}

void Lane::RunNext() {
  for (;;) {
    std::optional<Waiting> next;
    End end = End::kNone;
    {
      MutexLock lock(mu_);
      if (waiting_.empty()) {
        busy_ = false;
        return;
      }
      next.emplace(std::move(waiting_.front()));
      waiting_.pop_front();
      if (next->bounded) --bounded_;
      end = end_;
    }
    if (end != End::kNone) {
      if (next->step.dropped) next->step.dropped(end);
      continue;
    }
    // The next step is posted rather than started from inside `done`: a step that ends at once
    // does not deepen the stack, and a step never starts inside another's completion.
    next->step.run([self = shared_from_this()] {
      MutexLock lock(self->mu_);
      if (self->waiting_.empty()) {
        self->busy_ = false;
        return;
      }
      self->Post();
    });
    return;
  }
}

}  // namespace agent

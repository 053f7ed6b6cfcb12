/*
 * Ends trees of scopes and runs their callbacks. A child hooks itself to its parent through
 * OnDone, so ending one scope reaches its descendants by the same path that outside code uses. A
 * passed deadline is noticed by a timer or by Done, and both lead to CancelWith, where the first
 * caller fixes the reason. Callbacks then move from callbacks_ to firing_ and run one at a time
 * with mu_ released, so Unregister can still withdraw those not started.
 */
#include "agentkit/runtime/scope.h"

#include <algorithm>

#include "agentkit/runtime/thread_annotations.h"

namespace agentkit::runtime {

const Error ErrCanceled = Error::WithCode(Code::kCancelled, "context canceled");
const Error ErrDeadlineExceeded = Error::WithCode(Code::kDeadlineExceeded, "context deadline exceeded");

namespace {

const std::shared_ptr<const Metadata>& NoMetadata() {
  static const auto* none = new std::shared_ptr<const Metadata>(std::make_shared<const Metadata>());
  return *none;
}

}  // namespace

CallbackHandle::CallbackHandle(CallbackHandle&& other) noexcept
    : scope_(std::move(other.scope_)), id_(std::exchange(other.id_, 0)) {}

CallbackHandle& CallbackHandle::operator=(CallbackHandle&& other) noexcept {
  if (this != &other) {
    // The old callback must go before its id is overwritten, or no handle could unregister it any
    // more.
    Reset();
    scope_ = std::move(other.scope_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CallbackHandle::Reset() {
  if (id_ == 0) return;
  if (ScopePtr scope = scope_.lock()) scope->Unregister(id_);
  scope_.reset();
  id_ = 0;
}

Scope::Scope(Private, const TimeSource& time, ScopePtr parent, std::optional<Clock::time_point> deadline,
             std::shared_ptr<const Metadata> metadata)
    : time_(time), parent_(std::move(parent)), deadline_(deadline), metadata_(std::move(metadata)) {}

Scope::~Scope() {
  if (deadlineTimer_) time_.Cancel(deadlineTimer_);
}

ScopePtr Scope::Root(const TimeSource& time) {
  return std::make_shared<Scope>(Private{}, time, nullptr, std::nullopt, NoMetadata());
}

ScopePtr Scope::MakeChild(const ScopePtr& parent, std::optional<Clock::time_point> deadline,
                          std::shared_ptr<const Metadata> metadata) {
  std::optional<Clock::time_point> effective = parent->deadline_;
  bool own_deadline = false;
  // Only a strictly earlier deadline is the child's own. Under a parent that ends at 10 s, a child
  // given 15 s keeps 10 s and gets no timer, as the parent's end reaches it; given 5 s, it gets 5
  // s and a timer.
  if (deadline && (!effective || *deadline < *effective)) {
    effective = deadline;
    own_deadline = true;
  }
  auto child = std::make_shared<Scope>(Private{}, parent->time_, parent, effective, std::move(metadata));
  std::weak_ptr<Scope> weak_child = child;
  Scope* raw_parent = parent.get();
  // The raw pointer stays valid because a live child holds parent_. A strong pointer to the child
  // would make a cycle. If the parent has already ended, the callback runs inside this call and
  // the child is returned ended.
  child->parent_link_ = parent->OnDone([weak_child, raw_parent] {
    if (ScopePtr live = weak_child.lock()) live->CancelWith(raw_parent->Err());
  });
  // Ends the scope when its deadline passes while nobody looks at it, so that its callbacks run
  // on time. The clock's timer holds it only weakly, and goes with it.
  if (own_deadline && !child->Done()) {
    child->deadlineTimer_ = child->time_.At(*effective, [weak_child] {
      if (ScopePtr live = weak_child.lock()) live->CancelWith(ErrDeadlineExceeded);
    });
  }
  return child;
}

ScopePtr Scope::WithCancel(const ScopePtr& parent) { return MakeChild(parent, std::nullopt, parent->metadata_); }

ScopePtr Scope::WithTimeout(const ScopePtr& parent, Clock::duration timeout) {
  const Clock::time_point now = parent->time_.Now();
  // A timeout beyond the clock's range sets no deadline.
  if (timeout >= Clock::time_point::max() - now) return WithCancel(parent);
  return WithDeadline(parent, now + timeout);
}

ScopePtr Scope::WithDeadline(const ScopePtr& parent, Clock::time_point deadline) {
  return MakeChild(parent, deadline, parent->metadata_);
}

ScopePtr Scope::WithMetadata(const ScopePtr& parent, Metadata metadata) {
  return MakeChild(parent, std::nullopt, std::make_shared<const Metadata>(std::move(metadata)));
}

bool Scope::DeadlinePassedLocked() const { return deadline_ && time_.Now() >= *deadline_; }

void Scope::CancelWith(Error reason) {
  {
    MutexLock lock(mu_);
    if (done_) return;
    done_ = true;
    // An empty reason is replaced, since an empty Err means that the scope still runs.
    err_ = reason ? std::move(reason) : ErrCanceled;
    firing_ = std::move(callbacks_);
    callbacks_.clear();
  }
  // Waiters wake before the callbacks run, so a slow callback does not hold them up.
  cv_.notify_all();
  MutexLock lock(mu_);
  while (!firing_.empty()) {
    // The lowest id goes first, which is the order of registration. Once extracted, the callback
    // is out of Unregister's reach, which must then go by running_id_.
    auto node = firing_.extract(firing_.begin());
    running_id_ = node.key();
    running_thread_ = std::this_thread::get_id();
    lock.Unlock();
    node.mapped()();
    node.mapped() = nullptr;  // destroy captures outside the lock
    lock.Lock();
    // Cleared only after the captures are gone, so whoever waits in Unregister may then free what
    // they refer to.
    running_id_ = 0;
    cv_.notify_all();
  }
}

bool Scope::Done() {
  bool expired;
  {
    MutexLock lock(mu_);
    if (done_) return true;
    expired = DeadlinePassedLocked();
  }
  // CancelWith takes mu_ itself, so it is called after the lock is released. If another thread
  // ends the scope in between, its reason stands.
  if (expired) CancelWith(ErrDeadlineExceeded);
  return expired;
}

Error Scope::Err() {
  if (!Done()) return {};
  MutexLock lock(mu_);
  return err_;
}

bool Scope::WaitUntil(Clock::time_point limit) {
  // Waking at the scope's own deadline lets Done below turn it into the end of the scope.
  if (deadline_ && *deadline_ < limit) limit = *deadline_;
  {
    MutexLock lock(mu_);
    time_.WaitUntil(lock, cv_, limit, [&]() REQUIRES(mu_) { return done_; });
  }
  return Done();
}

bool Scope::WaitFor(Clock::duration limit) {
  const auto now = time_.Now();
  // Clamp so that a very long limit cannot overflow the clock.
  const auto latest = Clock::time_point::max() - now;
  return WaitUntil(limit >= latest ? Clock::time_point::max() : now + limit);
}

bool Scope::WaitFor(Clock::duration limit, const TimeSource& time) {
  if (&time == &time_) return WaitFor(limit);
  {
    MutexLock lock(mu_);
    // The limit runs on the caller's clock, while Done below still checks the deadline on the
    // scope's own.
    time.WaitFor(lock, cv_, limit, [&]() REQUIRES(mu_) { return done_; });
  }
  return Done();
}

void Scope::Wait() {
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

CallbackHandle Scope::OnDone(std::function<void()> callback) {
  {
    MutexLock lock(mu_);
    if (!done_ && !DeadlinePassedLocked()) {
      const uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(callback));
      return CallbackHandle(weak_from_this(), id);
    }
  }
  Done();  // fires the scope if only its deadline had passed
  callback();
  return {};
}

void Scope::Unregister(uint64_t id) {
  std::function<void()> dropped;  // destroyed after the lock is released
  MutexLock lock(mu_);
  if (auto it = callbacks_.find(id); it != callbacks_.end()) {
    dropped = std::move(it->second);
    callbacks_.erase(it);
    return;
  }
  // A callback whose turn has not come can still be withdrawn while the scope is ending.
  if (auto it = firing_.find(id); it != firing_.end()) {
    dropped = std::move(it->second);
    firing_.erase(it);
    return;
  }
  // A callback that resets its own handle must not wait for itself; other threads wait until it
  // has returned.
  if (running_id_ == id && running_thread_ != std::this_thread::get_id()) {
    lock.Wait(cv_, [&]() REQUIRES(mu_) { return running_id_ != id; });
  }
}

}  // namespace agentkit::runtime

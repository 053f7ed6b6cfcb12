#include "agentkit/runtime/scope.h"

#include <algorithm>

#include "agentkit/runtime/thread.h"
#include "agentkit/runtime/thread_annotations.h"

namespace agentkit::runtime {

const Error ErrCanceled = Error::WithCode(Code::kCancelled, "context canceled");
const Error ErrDeadlineExceeded = Error::WithCode(Code::kDeadlineExceeded, "context deadline exceeded");

namespace {

// Ends scopes whose deadline passes while nobody looks at them, so that their callbacks run
// on time. One thread for the process, started with the first deadline and joined when the
// program's statics are destroyed. It holds scopes only weakly.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer timer;
    return timer;
  }

  void Add(Scope::Clock::time_point when, std::weak_ptr<Scope> scope) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (!thread_.joinable()) {
        thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
      }
      entries_.emplace(when, std::move(scope));
      if (entries_.size() > prune_at_) Prune();
    }
    cv_.notify_one();
  }

  ~DeadlineTimer() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
  }  // thread_ joins here

 private:
  DeadlineTimer() = default;

  void Loop(std::stop_token) EXCLUDES(mu_) {
    SetCurrentThreadName("scope-deadline");
    MutexLock lock(mu_);
    while (!stopping_) {
      if (entries_.empty()) {
        lock.Wait(cv_);
        continue;
      }
      const auto when = entries_.begin()->first;
      if (Scope::Clock::now() < when) {
        lock.WaitUntil(cv_, when);
        continue;
      }
      std::weak_ptr<Scope> weak = std::move(entries_.begin()->second);
      entries_.erase(entries_.begin());
      lock.Unlock();
      if (ScopePtr scope = weak.lock()) scope->CancelWith(ErrDeadlineExceeded);
      lock.Lock();
    }
  }

  // Drops entries whose scope is gone, keeping the table proportional to live scopes.
  void Prune() REQUIRES(mu_) {
    std::erase_if(entries_, [](const auto& entry) { return entry.second.expired(); });
    prune_at_ = std::max<size_t>(1024, entries_.size() * 2);
  }

  std::condition_variable cv_;

  // Guarded by mu_.
  Mutex mu_;
  std::multimap<Scope::Clock::time_point, std::weak_ptr<Scope>> entries_ GUARDED_BY(mu_);
  size_t prune_at_ GUARDED_BY(mu_) = 1024;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::jthread thread_;  // started under mu_, joined by the destructor
};

const std::shared_ptr<const Metadata>& NoMetadata() {
  static const auto* none = new std::shared_ptr<const Metadata>(std::make_shared<const Metadata>());
  return *none;
}

}  // namespace

CallbackHandle::CallbackHandle(CallbackHandle&& other) noexcept
    : scope_(std::move(other.scope_)), id_(std::exchange(other.id_, 0)) {}

CallbackHandle& CallbackHandle::operator=(CallbackHandle&& other) noexcept {
  if (this != &other) {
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

Scope::Scope(Private, ScopePtr parent, std::optional<Clock::time_point> deadline,
             std::shared_ptr<const Metadata> metadata)
    : parent_(std::move(parent)), deadline_(deadline), metadata_(std::move(metadata)) {}

Scope::~Scope() = default;

ScopePtr Scope::Root() { return std::make_shared<Scope>(Private{}, nullptr, std::nullopt, NoMetadata()); }

ScopePtr Scope::MakeChild(const ScopePtr& parent, std::optional<Clock::time_point> deadline,
                          std::shared_ptr<const Metadata> metadata) {
  std::optional<Clock::time_point> effective = parent->deadline_;
  bool own_deadline = false;
  if (deadline && (!effective || *deadline < *effective)) {
    effective = deadline;
    own_deadline = true;
  }
  auto child = std::make_shared<Scope>(Private{}, parent, effective, std::move(metadata));
  std::weak_ptr<Scope> weak_child = child;
  Scope* raw_parent = parent.get();
  child->parent_link_ = parent->OnDone([weak_child, raw_parent] {
    if (ScopePtr live = weak_child.lock()) live->CancelWith(raw_parent->Err());
  });
  if (own_deadline && !child->Done()) DeadlineTimer::Instance().Add(*effective, child);
  return child;
}

ScopePtr Scope::WithCancel(const ScopePtr& parent) { return MakeChild(parent, std::nullopt, parent->metadata_); }

ScopePtr Scope::WithTimeout(const ScopePtr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

ScopePtr Scope::WithDeadline(const ScopePtr& parent, Clock::time_point deadline) {
  return MakeChild(parent, deadline, parent->metadata_);
}

ScopePtr Scope::WithMetadata(const ScopePtr& parent, Metadata metadata) {
  return MakeChild(parent, std::nullopt, std::make_shared<const Metadata>(std::move(metadata)));
}

bool Scope::DeadlinePassedLocked() const { return deadline_ && Clock::now() >= *deadline_; }

void Scope::CancelWith(Error reason) {
  {
    MutexLock lock(mu_);
    if (done_) return;
    done_ = true;
    err_ = reason ? std::move(reason) : ErrCanceled;
    firing_ = std::move(callbacks_);
    callbacks_.clear();
  }
  cv_.notify_all();
  MutexLock lock(mu_);
  while (!firing_.empty()) {
    auto node = firing_.extract(firing_.begin());
    running_id_ = node.key();
    running_thread_ = std::this_thread::get_id();
    lock.Unlock();
    node.mapped()();
    node.mapped() = nullptr;  // destroy captures outside the lock
    lock.Lock();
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
  if (expired) CancelWith(ErrDeadlineExceeded);
  return expired;
}

Error Scope::Err() {
  if (!Done()) return {};
  MutexLock lock(mu_);
  return err_;
}

bool Scope::WaitUntil(Clock::time_point limit) {
  if (deadline_ && *deadline_ < limit) limit = *deadline_;
  {
    MutexLock lock(mu_);
    lock.WaitUntil(cv_, limit, [&]() REQUIRES(mu_) { return done_; });
  }
  return Done();
}

bool Scope::WaitFor(Clock::duration limit) {
  const auto now = Clock::now();
  // Clamp so that a very long limit cannot overflow the clock.
  const auto latest = Clock::time_point::max() - now;
  return WaitUntil(limit >= latest ? Clock::time_point::max() : now + limit);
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
  if (auto it = firing_.find(id); it != firing_.end()) {
    dropped = std::move(it->second);
    firing_.erase(it);
    return;
  }
  if (running_id_ == id && running_thread_ != std::this_thread::get_id()) {
    lock.Wait(cv_, [&]() REQUIRES(mu_) { return running_id_ != id; });
  }
}

}  // namespace agentkit::runtime

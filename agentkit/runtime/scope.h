// Cancellation scopes: a tree of "this work may go on" signals.
//
// A scope ends once, by Cancel/CancelWith or when its deadline passes, counted on the clock of
// its root (the steady clock unless the root was made on another); a child ends when its parent
// ends. Waiters can wait on a scope with a time limit, and code that blocks elsewhere
// (a gRPC call, a CoAP exchange, a queue) registers a callback with OnDone to be woken.
// Scopes are shared (ScopePtr): a child keeps its parent alive, a parent only knows its live
// children through callbacks that each child unregisters when it is destroyed, so a
// long-lived scope does not grow with the short-lived scopes made under it.
#ifndef AGENTKIT_RUNTIME_SCOPE_H_
#define AGENTKIT_RUNTIME_SCOPE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agentkit/errors/error.h"
#include "agentkit/runtime/thread_annotations.h"
#include "agentkit/runtime/time_source.h"

namespace agentkit::runtime {

// The end reasons of a scope ("context canceled" carries gRPC code CANCELLED, "context
// deadline exceeded" DEADLINE_EXCEEDED).
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

// Outgoing call metadata, key/value pairs in order.
using Metadata = std::vector<std::pair<std::string, std::string>>;

class Scope;
using ScopePtr = std::shared_ptr<Scope>;

// Unregisters an OnDone callback when destroyed (or on Reset). After it returns, the callback
// is not running and will not run, unless Reset is called from inside that callback. Never
// destroy a handle while holding a lock that the callback takes.
class CallbackHandle {
 public:
  CallbackHandle() = default;
  CallbackHandle(std::weak_ptr<Scope> scope, uint64_t id) : scope_(std::move(scope)), id_(id) {}
  CallbackHandle(CallbackHandle&& other) noexcept;
  CallbackHandle& operator=(CallbackHandle&& other) noexcept;
  CallbackHandle(const CallbackHandle&) = delete;
  CallbackHandle& operator=(const CallbackHandle&) = delete;
  ~CallbackHandle() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<Scope> scope_;
  uint64_t id_ = 0;
};

class Scope : public std::enable_shared_from_this<Scope> {
 public:
  using Clock = SteadyClock;

  // A new root scope; it ends only when cancelled. Its descendants' deadlines and waits are
  // counted on `time`, which must outlive them.
  static ScopePtr Root(const TimeSource& time = SteadyTime());
  static ScopePtr WithCancel(const ScopePtr& parent);
  static ScopePtr WithTimeout(const ScopePtr& parent, Clock::duration timeout);
  static ScopePtr WithDeadline(const ScopePtr& parent, Clock::time_point deadline);
  // A cancellable child whose outgoing metadata is `metadata`, replacing the parent's.
  static ScopePtr WithMetadata(const ScopePtr& parent, Metadata metadata);

  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope();

  // Ends the scope with ErrCanceled; a scope that has already ended keeps its first reason.
  void Cancel() { CancelWith(ErrCanceled); }
  void CancelWith(Error reason) EXCLUDES(mu_);

  bool Done() EXCLUDES(mu_);
  // Why the scope ended; empty while it runs.
  Error Err() EXCLUDES(mu_);
  // Waits until the scope ends or `limit` passes on the scope's clock (or on `time`, for a
  // caller that counts on a clock of its own); true when it has ended.
  bool WaitFor(Clock::duration limit);
  bool WaitFor(Clock::duration limit, const TimeSource& time) EXCLUDES(mu_);
  bool WaitUntil(Clock::time_point limit) EXCLUDES(mu_);
  // Waits until the scope ends (use only where the scope itself is the bound).
  void Wait();

  // The earliest deadline of this scope and its ancestors.
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  const TimeSource& Time() const { return time_; }
  const Metadata& OutgoingMetadata() const { return *metadata_; }

  // Registers `callback` to run once when the scope ends, on the thread that ends it. When
  // the scope has already ended the callback runs at once on the caller's thread and the
  // returned handle is empty. Callbacks must be short and must not block.
  [[nodiscard]] CallbackHandle OnDone(std::function<void()> callback) EXCLUDES(mu_);

 private:
  friend class CallbackHandle;
  struct Private {};

 public:
  Scope(Private, const TimeSource& time, ScopePtr parent, std::optional<Clock::time_point> deadline,
        std::shared_ptr<const Metadata> metadata);

 private:
  static ScopePtr MakeChild(const ScopePtr& parent, std::optional<Clock::time_point> deadline,
                            std::shared_ptr<const Metadata> metadata);
  void Unregister(uint64_t id) EXCLUDES(mu_);
  bool DeadlinePassedLocked() const;

  // Constant after construction.
  const TimeSource& time_;
  const ScopePtr parent_;  // keeps the ancestors alive; declared before parent_link_
  const std::optional<Clock::time_point> deadline_;
  const std::shared_ptr<const Metadata> metadata_;

  std::condition_variable cv_;

  // Guarded by mu_.
  Mutex mu_;
  bool done_ GUARDED_BY(mu_) = false;
  Error err_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::function<void()>> callbacks_ GUARDED_BY(mu_);  // not yet fired
  std::map<uint64_t, std::function<void()>> firing_ GUARDED_BY(mu_);     // being fired
  uint64_t running_id_ GUARDED_BY(mu_) = 0;
  std::thread::id running_thread_ GUARDED_BY(mu_);

  uint64_t deadlineTimer_ = 0;  // set once, right after construction
  CallbackHandle parent_link_;  // unregistered first on destruction
};

}  // namespace agentkit::runtime

#endif  // AGENTKIT_RUNTIME_SCOPE_H_

// A thing's lane: the one ordered queue of the work that touches its device (its actions, the
// reconnect after a configuration change, a write), so that no asynchronous step lets a later
// command of the thing overtake an earlier one. A lane is a queue, not a thread.
#ifndef AGENT_LANE_H_
#define AGENT_LANE_H_

#include <cstddef>
#include <functional>
#include <list>
#include <memory>

#include "agentkit/runtime/thread_annotations.h"
#include "device/coap/clock.h"

namespace agent {

// Steps run one at a time, in the order pushed, on the event loop (`loop`), and never block it;
// a step ends when it calls its `done` (at once, or later from the loop), and only then does the
// next one start. Thread-safe: Push and End may be called from any thread and do not wait.
class Lane : public std::enable_shared_from_this<Lane> {
 public:
  // Why a lane ended.
  enum class End { kNone, kThingDeleted, kConnectionEnded };
  using Done = std::function<void()>;
  struct Step {
    // Runs on the loop; calls `done` exactly once.
    std::function<void(Done done)> run;
    // Runs on the loop instead of `run` for a step the lane ended before it started.
    std::function<void(End why)> dropped;
  };
  enum class Pushed { kQueued, kFull, kEnded };

  // At most `capacity` bounded steps wait behind the running one.
  Lane(device::coap::EventLoop& loop, size_t capacity);

  // Queues `step` behind every step pushed before it. A `bounded` step is refused (kFull) when
  // `capacity` steps already wait; any step is refused (kEnded) once the lane has ended. A
  // refused step is dropped here, unrun.
  Pushed Push(Step step, bool bounded = true) EXCLUDES(mu_);
  // Ends the lane: nothing more is queued, the steps still waiting are dropped in order (after
  // the running one, if any, has ended), and the running step learns it from Ended(). Only the
  // first call counts.
  void Finish(End why) EXCLUDES(mu_);
  End Ended() const EXCLUDES(mu_);
  // Nothing runs or waits in the lane now. Only a thread that pushes the thing's steps can rely
  // on it staying so.
  bool Idle() const EXCLUDES(mu_);

 private:
  // On the loop: starts the next step, or drops it once the lane has ended.
  void RunNext() EXCLUDES(mu_);
  void Post() REQUIRES(mu_);

  device::coap::EventLoop& loop_;
  const size_t capacity_;

  mutable agentkit::runtime::Mutex mu_;
  struct Waiting {
    Step step;
    bool bounded;
  };
  // Not a deque: an empty std::deque allocates, and every thing has a lane.
  std::list<Waiting> waiting_ GUARDED_BY(mu_);
  size_t bounded_ GUARDED_BY(mu_) = 0;  // how many of `waiting_` were pushed bounded
  bool busy_ GUARDED_BY(mu_) = false;  // a step runs, or RunNext is posted
  End end_ GUARDED_BY(mu_) = End::kNone;
};

}  // namespace agent

#endif  // AGENT_LANE_H_

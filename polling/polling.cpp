#include "polling/polling.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "agentkit/runtime/reaper.h"
#include "agentkit/runtime/thread.h"
#include "agentkit/runtime/thread_annotations.h"

namespace polling {
namespace {

using agentkit::runtime::MutexLock;
using Clock = std::chrono::steady_clock;

// What the subscription object and its thread share. The thread holds its own reference, so
// it never depends on the subscription object, whose last owner may let go of it on any
// thread (even on the polling thread itself, from inside ReadAll).
struct PollingState {
  PollingState(std::chrono::nanoseconds rate, Fetcher& f) : pollingRate(rate), fetcher(f) {}

  const std::chrono::nanoseconds pollingRate;
  Fetcher& fetcher;
  // Unbounded: the loop never waits for the reader. This stands for a hand-over queue fed
  // from a private pending list; the reader sees the same thing (every result, in fetch
  // order, none while none was fetched), and closing with CloseAndDiscard drops what was
  // still pending just as ending the loop would.
  UpdateQueue updates{agentkit::runtime::kUnbounded};

  std::condition_variable closeRequested;  // notified when `closing` is set

  // Guarded by mu.
  agentkit::runtime::Mutex mu;
  bool closing GUARDED_BY(mu) = false;
};

Clock::time_point afterRate(Clock::time_point now, std::chrono::nanoseconds rate) {
  if (rate <= std::chrono::nanoseconds::zero()) return now;
  if (rate >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(rate);
}

// Waits until `next` or a close request, whichever comes first; false on a close request.
// The close request is tested before every fetch, so a rate of zero still lets it through.
bool waitForNextFetch(PollingState& state, Clock::time_point next) EXCLUDES(state.mu) {
  MutexLock lock(state.mu);
  for (;;) {
    if (state.closing) return false;
    const Clock::time_point now = Clock::now();
    if (now >= next) return true;
    // In slices of at most an hour, so that no far-away deadline reaches the system call.
    lock.WaitUntil(state.closeRequested, std::min(next, now + std::chrono::hours(1)));
  }
}

void pollingLoop(std::shared_ptr<PollingState> state) {
  agentkit::runtime::SetCurrentThreadName("polling");
  Clock::time_point next = Clock::time_point::min();  // the first fetch is due at once
  while (waitForNextFetch(*state, next)) {
    Reading reading = state->fetcher.ReadAll();
    next = afterRate(Clock::now(), state->pollingRate);
    // Fails only once Close has closed the queue; the result is then dropped. No in-flight
    // ticket: this loop does not wait for deliveries.
    state->updates.Offer(
        std::make_shared<Update>(Update{std::move(reading.Values), std::move(reading.Error), nullptr}));
  }
}

class Polling final : public Subscription {
 public:
  Polling(std::chrono::nanoseconds rate, Fetcher& fetcher)
      : state_(std::make_shared<PollingState>(rate, fetcher)), thread_(pollingLoop, state_) {}

  ~Polling() override { Close(); }

  void Close() override {
    if (closed_.exchange(true)) return;  // a second call neither waits nor fails
    {
      MutexLock lock(state_->mu);
      state_->closing = true;
    }
    state_->closeRequested.notify_all();
    // Waits for at most the running fetch. Called on the polling thread itself (from inside
    // ReadAll) it cannot wait; the loop then ends as soon as that ReadAll returns.
    agentkit::runtime::JoinOrReap(thread_);
    state_->updates.CloseAndDiscard();
  }

  UpdateQueue& Updates() override { return state_->updates; }

 private:
  const std::shared_ptr<PollingState> state_;
  std::atomic<bool> closed_{false};
  std::thread thread_;  // joined (or handed to the reaper) by the first Close
};

}  // namespace

std::shared_ptr<Subscription> NewPollingSubscription(std::chrono::nanoseconds rate, Fetcher& fetcher) {
  return std::make_shared<Polling>(rate, fetcher);
}

}  // namespace polling

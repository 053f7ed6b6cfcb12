#include "agentkit/rpc/outbound.h"

#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>

#include "agentkit/runtime/reaper.h"
#include "agentkit/runtime/thread.h"
#include "agentkit/runtime/thread_annotations.h"

namespace agentkit::rpc {

namespace {

using runtime::MutexLock;

// Calls started and not yet completed at most; the others wait their turn in order. A call only
// takes gRPC's memory for its message and transport state once started, so a gateway that
// falls behind costs little more than the requests themselves.
constexpr size_t kMaxLive = 1000;
}  // namespace

struct Outbound::State {
  grpc::CompletionQueue cq;

  // Guarded by mu.
  runtime::Mutex mu;
  grpc::Alarm wake GUARDED_BY(mu);  // set only while no wake-up is pending
  bool wakePending GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;
  std::deque<std::shared_ptr<Call>> posted GUARDED_BY(mu);

  std::map<void*, std::shared_ptr<Call>> live;  // outbound thread only
  std::deque<std::shared_ptr<Call>> waiting;    // outbound thread only: posted, not started
  bool cancelling = false;                      // outbound thread only: stopping was seen

  // Starts waiting calls while fewer than kMaxLive are in flight (all of them once stopping:
  // they were cancelled and complete at once).
  void StartWaiting() {
    while (!waiting.empty() && (live.size() < kMaxLive || cancelling)) {
      std::shared_ptr<Call> call = std::move(waiting.front());
      waiting.pop_front();
      void* key = call.get();
      live.emplace(key, call);
      if (cancelling) call->Cancel();
      call->Start(&cq, key);
    }
  }

  void WakeLocked() REQUIRES(mu) {
    if (wakePending) return;
    wakePending = true;
    // An alarm whose deadline has passed is delivered at once, from this call, and only wakes
    // the thread. The deadline must be plainly past: gRPC rounds a deadline up to the next
    // millisecond, so "now" would become a real timer that its timer thread fires a
    // millisecond later, costing that thread a wake-up per post and every call that delay.
    wake.Set(&cq, gpr_inf_past(GPR_CLOCK_MONOTONIC), &wake);
  }
};

Outbound::Call::~Call() = default;

Outbound::Outbound() : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_] { Loop(state); });
}

Outbound::~Outbound() {
  {
    MutexLock lock(state_->mu);
    state_->stopping = true;
    state_->WakeLocked();
  }
  runtime::JoinOrReap(thread_);
}

bool Outbound::Post(std::shared_ptr<Call> call) {
  MutexLock lock(state_->mu);
  if (state_->stopping) return false;
  state_->posted.push_back(std::move(call));
  state_->WakeLocked();
  return true;
}

void Outbound::Loop(const std::shared_ptr<State>& state) {
  runtime::SetCurrentThreadName("outbound");
  bool shutdown = false;
  void* tag = nullptr;
  bool ok = false;
  while (state->cq.Next(&tag, &ok)) {
    if (tag == &state->wake) {
      std::deque<std::shared_ptr<Call>> posted;
      bool stopping = false;
      {
        MutexLock lock(state->mu);
        state->wakePending = false;
        posted.swap(state->posted);
        stopping = state->stopping;
      }
      for (auto& call : posted) state->waiting.push_back(std::move(call));
      if (stopping && !state->cancelling) {
        state->cancelling = true;
        for (auto& [key, call] : state->live) call->Cancel();
      }
      state->StartWaiting();
    } else if (auto it = state->live.find(tag); it != state->live.end()) {
      std::shared_ptr<Call> call = std::move(it->second);
      state->live.erase(it);
      call->Complete();
      state->StartWaiting();
    }
    if (!shutdown && state->live.empty() && state->waiting.empty()) {
      MutexLock lock(state->mu);
      // Nothing in flight, nothing posted, no wake-up pending: the queue may close.
      if (state->stopping && state->posted.empty() && !state->wakePending) {
        state->cq.Shutdown();
        shutdown = true;
      }
    }
  }
}

}  // namespace agentkit::rpc

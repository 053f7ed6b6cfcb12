#include "agentkit/rpc/outbound.h"

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>

#include "agentkit/runtime/reaper.h"
#include "agentkit/runtime/thread.h"

namespace agentkit::rpc {

struct Outbound::State {
  grpc::CompletionQueue cq;
  std::mutex mu;
  grpc::Alarm wake;                           // set under mu, only while no wake-up is pending
  bool wakePending = false;                   // guarded by mu
  bool stopping = false;                      // guarded by mu
  std::deque<std::shared_ptr<Call>> posted;   // guarded by mu
  std::map<void*, std::shared_ptr<Call>> live;  // outbound thread only

  void WakeLocked() {
    if (wakePending) return;
    wakePending = true;
    // An alarm in the past fires at once: it only wakes the thread.
    wake.Set(&cq, std::chrono::system_clock::now(), &wake);
  }
};

Outbound::Call::~Call() = default;

Outbound::Outbound() : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_] { Loop(state); });
}

Outbound::~Outbound() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->WakeLocked();
  }
  runtime::JoinOrReap(thread_);
}

bool Outbound::Post(std::shared_ptr<Call> call) {
  std::lock_guard lock(state_->mu);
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
        std::lock_guard lock(state->mu);
        state->wakePending = false;
        posted.swap(state->posted);
        stopping = state->stopping;
      }
      for (auto& call : posted) {
        void* key = call.get();
        state->live.emplace(key, call);
        call->Start(&state->cq, key);
      }
      if (stopping) {
        for (auto& [key, call] : state->live) call->Cancel();
      }
    } else if (auto it = state->live.find(tag); it != state->live.end()) {
      std::shared_ptr<Call> call = std::move(it->second);
      state->live.erase(it);
      call->Complete();
    }
    if (!shutdown && state->live.empty()) {
      std::lock_guard lock(state->mu);
      // Nothing in flight, nothing posted, no wake-up pending: the queue may close.
      if (state->stopping && state->posted.empty() && !state->wakePending) {
        state->cq.Shutdown();
        shutdown = true;
      }
    }
  }
}

}  // namespace agentkit::rpc

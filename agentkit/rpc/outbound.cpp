#include "agentkit/rpc/outbound.h"

#include <chrono>
#include <utility>

#include "agentkit/runtime/thread.h"

namespace agentkit::rpc {

Outbound::Call::~Call() = default;

Outbound::Outbound() {
  thread_ = std::thread([this] { Loop(); });
}

Outbound::~Outbound() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    WakeLocked();
  }
  thread_.join();
}

void Outbound::WakeLocked() {
  if (wakePending_) return;
  wakePending_ = true;
  // An alarm in the past fires at once: it only wakes the thread.
  wake_.Set(&cq_, std::chrono::system_clock::now(), &wake_);
}

bool Outbound::Post(std::shared_ptr<Call> call) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  posted_.push_back(std::move(call));
  WakeLocked();
  return true;
}

void Outbound::Loop() {
  runtime::SetCurrentThreadName("outbound");
  bool shutdown = false;
  void* tag = nullptr;
  bool ok = false;
  while (cq_.Next(&tag, &ok)) {
    bool stopping = false;
    if (tag == &wake_) {
      std::deque<std::shared_ptr<Call>> posted;
      {
        std::lock_guard lock(mu_);
        wakePending_ = false;
        posted.swap(posted_);
        stopping = stopping_;
      }
      for (auto& call : posted) {
        void* key = call.get();
        live_.emplace(key, call);
        call->Start(&cq_, key);
      }
      if (stopping) {
        for (auto& [key, call] : live_) call->Cancel();
      }
    } else if (auto it = live_.find(tag); it != live_.end()) {
      std::shared_ptr<Call> call = std::move(it->second);
      live_.erase(it);
      call->Complete();
    }
    if (!shutdown && live_.empty()) {
      std::lock_guard lock(mu_);
      // Nothing in flight, nothing posted, no wake-up pending: the queue may close.
      if (stopping_ && posted_.empty() && !wakePending_) {
        cq_.Shutdown();
        shutdown = true;
      }
    }
  }
}

}  // namespace agentkit::rpc

/*
 * Counts undelivered readings and hands free places to queued callbacks in order. Delivered and
 * Resumed give up a place, then WakeWhileFree promises it to the next callback before running it,
 * so that no newcomer takes it.
 */
#include "agentkit/runtime/uplink_window.h"

#include <utility>

namespace agentkit::runtime {


bool UplinkWindow::Admit(std::function<bool()> resume) {
  MutexLock lock(mu_);
  // With a limit of 3, two undelivered and one promised leave no place.
  if (waiting_.empty() && undelivered_ + promised_ < limit_) return true;
  waiting_.push_back(std::move(resume));
  return false;
}

void UplinkWindow::Resumed() {
  {
    MutexLock lock(mu_);
    if (promised_ > 0) --promised_;
    if (waiting_.empty()) return;
  }
  WakeWhileFree();
}

void UplinkWindow::Added() {
  MutexLock lock(mu_);
  ++undelivered_;
}

void UplinkWindow::Delivered() {
  {
    MutexLock lock(mu_);
    if (undelivered_ > 0) --undelivered_;
    if (waiting_.empty()) return;  // the usual case: one lock per delivery
  }
  WakeWhileFree();
}

void UplinkWindow::WakeWhileFree() {
  while (true) {
    std::function<bool()> next;
    {
      MutexLock lock(mu_);
      if (waiting_.empty() || undelivered_ + promised_ >= limit_) return;
      next = std::move(waiting_.front());
      waiting_.pop_front();
      ++promised_;
    }
    // True keeps the promise until Resumed; false takes it back below and offers the place to the
    // next in line.
    if (next()) continue;
    MutexLock lock(mu_);
    --promised_;
  }
}

size_t UplinkWindow::WaitingForTesting() const {
  MutexLock lock(mu_);
  return waiting_.size();
}

}  // namespace agentkit::runtime

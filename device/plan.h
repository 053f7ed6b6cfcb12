// A device's read plan: how each of its properties is read, prepared once when the property is
// stored and shared by the device's poller and observer.
#ifndef DEVICE_PLAN_H_
#define DEVICE_PLAN_H_

#include <memory>
#include <string>
#include <vector>

#include "agentkit/errors/error.h"
#include "agentkit/runtime/thread_annotations.h"
#include "device/encoding/converter.h"

namespace device {

// One property: its path and decoder, or the error its attributes give (then it is not
// requested). An observed property is read by the device's Observer unless the device does not
// offer observation of it, when the observer hands it back to the Poller.
struct PlannedRead {
  std::string name;
  std::string path;
  encoding::FromBytesFunc decode;
  agentkit::Error error;
  bool observe = false;
};
using PollPlan = std::vector<PlannedRead>;

// The current plan of a device, replaced by the device when its properties change and read by
// its poller at the start of each poll. Thread-safe.
class PlanHolder {
 public:
  std::shared_ptr<const PollPlan> Get() const EXCLUDES(mu_) {
    agentkit::runtime::MutexLock lock(mu_);
    return plan_;
  }
  void Set(std::shared_ptr<const PollPlan> plan) EXCLUDES(mu_) {
    agentkit::runtime::MutexLock lock(mu_);
    plan_ = std::move(plan);
  }

 private:
  mutable agentkit::runtime::Mutex mu_;
  std::shared_ptr<const PollPlan> plan_ GUARDED_BY(mu_);  // null: no properties
};

}  // namespace device

#endif  // DEVICE_PLAN_H_

// Records the readings a device hands on, for the tests of its poller and its observer.
#ifndef TESTS_SUPPORT_READING_RECEIVER_H_
#define TESTS_SUPPORT_READING_RECEIVER_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "device/reading.h"

namespace tests::support {

// Records the deliveries and keeps their in-flight tickets until told to let them go.
class Receiver {
 public:
  void Take(device::Reading reading, std::shared_ptr<const void> inFlight) {
    std::lock_guard lock(mu_);
    readings_.push_back(std::move(reading));
    held_.push_back(std::move(inFlight));
    cv_.notify_all();
  }
  bool WaitFor(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return readings_.size() >= count; });
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return readings_.size();
  }
  void ReleaseOne() {
    std::shared_ptr<const void> released;
    std::lock_guard lock(mu_);
    if (!held_.empty()) {
      released = std::move(held_.front());
      held_.erase(held_.begin());
    }
  }
  void ReleaseAll() {
    std::vector<std::shared_ptr<const void>> released;
    std::lock_guard lock(mu_);
    released.swap(held_);
  }
  device::Reading At(size_t i) {
    std::lock_guard lock(mu_);
    return readings_.at(i);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<device::Reading> readings_;
  std::vector<std::shared_ptr<const void>> held_;
};

}  // namespace tests::support

#endif  // TESTS_SUPPORT_READING_RECEIVER_H_

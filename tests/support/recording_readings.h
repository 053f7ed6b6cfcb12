// The readings a device hands on, recorded for tests of the device model.
#ifndef TESTS_SUPPORT_RECORDING_READINGS_H_
#define TESTS_SUPPORT_RECORDING_READINGS_H_

#include <chrono>
#include <functional>
#include <memory>

#include "agentkit/runtime/queue.h"
#include "agentkit/runtime/scope.h"
#include "device/device.h"
#include "device/reading.h"

namespace tests::support {

// Records every reading; `onReading` runs first, on the loop thread. The handler holds the
// recorder, so a reading still being handled when a test ends finds it alive.
class RecordingReadings : public std::enable_shared_from_this<RecordingReadings> {
 public:
  std::function<void(device::Device&, const device::Reading&)> onReading;

  device::ReadingHandler Handler() {
    return [self = shared_from_this()](device::Device& device, device::Reading reading,
                                       std::shared_ptr<const void>) {
      if (self->onReading) self->onReading(device, reading);
      self->results.Put(std::make_shared<device::Reading>(std::move(reading)));
    };
  }

  std::shared_ptr<device::Reading> Next(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto next = results.Take(agentkit::runtime::Scope::WithTimeout(agentkit::runtime::Scope::Root(), limit));
    return next ? *next : nullptr;
  }
  // Waits for the first reading that `match` accepts.
  std::shared_ptr<device::Reading> NextWhere(const std::function<bool(const device::Reading&)>& match,
                                             std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto next = Next(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      if (next && match(*next)) return next;
    }
    return nullptr;
  }
  void Drain() {
    while (results.TryTake()) {
    }
  }

  agentkit::runtime::Queue<std::shared_ptr<device::Reading>> results{agentkit::runtime::kUnbounded};
};

}  // namespace tests::support

#endif  // TESTS_SUPPORT_RECORDING_READINGS_H_

// Polling one connected device without a thread of its own: a small state machine on the
// device's I/O shard that reads every property in turn through the device's connection,
// hands the reading on, and arms the next poll `rate` after this one ended, less however late
// the shard started this one: a busy moment of the shard does not move the device's place in
// the cycle, so devices that fell due in it do not go on polling in one clump. Polls start on
// a grid of a few milliseconds (kSlot), so the devices due in one slot start together.
#ifndef DEVICE_POLLER_H_
#define DEVICE_POLLER_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agentkit/errors/error.h"
#include "agentkit/logger/logger.h"
#include "agentkit/runtime/thread_annotations.h"
#include "device/coap/connection.h"
#include "device/coap/io_shard.h"
#include "device/encoding/converter.h"
#include "device/reading.h"
#include "device/uplink_window.h"

namespace device {

// How one property is read, prepared once when the property is stored: its path and decoder,
// or the error its attributes give (then it is not requested). An observed property is left to
// the device's Observer.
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

// Reads a device's properties every `rate` on its connection's shard and passes each reading to
// `deliver`, on the shard thread, in poll order: the values with the collected errors, or
// (absent, the error) when a request failed with code Unavailable. `deliver` must not block.
// Polls of one device never overlap; the first starts at Start.
//
// A slow gateway (or an agent short of CPU): each reading carries an in-flight ticket that the
// receiver holds until the reading has reached the gateway. A poll that falls due while the
// device's last reading is still undelivered, or while `window` is full, waits and starts as
// soon as it may: devices are polled more slowly rather than their readings queueing, so a
// value reaches the gateway fresh and no reading is dropped. The waits are counted in the
// metrics and reported by at most one warning a minute (through `logger`) for all pollers.
class Poller : public std::enable_shared_from_this<Poller> {
 public:
  using Deliver = std::function<void(Reading, std::shared_ptr<const void> inFlight)>;
  static constexpr int kMaxUndelivered = 1;
  // Polls start on a grid of kSlot (at rates from kSlottedRate up, where a slot is under 2 % of
  // the rate).
  static constexpr std::chrono::milliseconds kSlot{4};
  static constexpr std::chrono::milliseconds kSlottedRate{256};
  static constexpr std::chrono::minutes kWarningInterval{1};

  // `window` may be null: only the device's own readings hold its polls.
  Poller(std::shared_ptr<coap::Connection> connection, std::chrono::nanoseconds rate,
         std::shared_ptr<const PlanHolder> plan, Deliver deliver, std::shared_ptr<UplinkWindow> window = nullptr,
         agentkit::logger::Logger logger = {});

  void Start();
  // The plan changed: a poller left idle by a plan with nothing to poll (every property
  // observed) polls again. Any thread; does not wait.
  void Wake();
  // After Stop returns, `deliver` is not called again. From the shard thread (inside `deliver`)
  // it returns at once; from another thread it waits for the shard (microseconds).
  void Stop();

 private:
  struct Round;
  enum class Wait { kNone, kReading, kWindow };
  // `admitted`: the window gave this poll its turn.
  void Poll(bool admitted = false) REQUIRES(shard_.Thread());
  void Step(const std::shared_ptr<Round>& round) REQUIRES(shard_.Thread());
  void OnRead(const std::shared_ptr<Round>& round, coap::RequestResult result) REQUIRES(shard_.Thread());
  void Complete(Reading reading) REQUIRES(shard_.Thread());
  void Schedule() REQUIRES(shard_.Thread());
  void Delivered();
  // The poll that fell due waits, for the device's last reading or for a place in the window.
  void Hold(Wait reason) REQUIRES(shard_.Thread());
  std::function<bool()> ResumeFromWindow();

  const std::shared_ptr<coap::Connection> connection_;
  coap::IoShard& shard_;
  const std::chrono::nanoseconds rate_;
  const std::shared_ptr<const PlanHolder> plan_;
  const Deliver deliver_;
  const std::shared_ptr<UplinkWindow> window_;
  const agentkit::logger::Logger logger_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> undelivered_{0};
  // A due poll waits for the last reading's delivery, which then wakes it. Without it a
  // delivery costs the shard no task.
  std::atomic<bool> awaitsDelivery_{false};

  coap::IoShard::TimerId timer_ GUARDED_BY(shard_.Thread()) = 0;
  Wait waiting_ GUARDED_BY(shard_.Thread()) = Wait::kNone;  // why a due poll has not started
  bool counted_ GUARDED_BY(shard_.Thread()) = false;        // this wait is in the metrics
  bool idle_ GUARDED_BY(shard_.Thread()) = false;           // nothing to poll: no poll is armed
  coap::TimePoint lastPoll_ GUARDED_BY(shard_.Thread()){};  // start of the last poll
  // When the armed poll is due; empty while none is armed or a due poll waits.
  coap::TimePoint due_ GUARDED_BY(shard_.Thread()){};
  // How late the shard started the last poll after it fell due; the next one is armed that
  // much earlier (by half the rate at most).
  coap::Clock::duration late_ GUARDED_BY(shard_.Thread()){};
};

}  // namespace device

#endif  // DEVICE_POLLER_H_

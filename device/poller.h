// Polling one connected device without a thread of its own: a small state machine on the
// device's event loop that reads every property in turn through the device's connection, hands
// the reading on and arms the next poll. A busy moment of the loop does not move the device's
// place in the cycle, so devices that fell due in it do not go on polling in one clump, and
// polls start on a grid of a few milliseconds, so the devices due in one slot start together.
#ifndef DEVICE_POLLER_H_
#define DEVICE_POLLER_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "agentkit/errors/error.h"
#include "agentkit/logger/logger.h"
#include "agentkit/runtime/thread_annotations.h"
#include "device/coap/connection.h"
#include "device/coap/clock.h"
#include "device/outlet.h"
#include "device/plan.h"
#include "device/reading.h"

namespace device {

// Reads a device's properties on its connection's loop and hands each reading on through
// `outlet`, in poll order: the values with the collected errors, or (absent, the error) when a
// request said the device is gone (DeviceGone). Polls of one device never overlap; the first
// starts at Start. Observed properties are left to the device's Observer, unless it hands one
// back (Adopt).
//
// Cadence: the next poll falls due `rate` after the previous one ended, less how late the loop
// started that one (at most rate / 2), and from kSlottedRate up it starts at the end of the
// kSlot it falls due in; a poll that waited for the gateway is not made up for. At rate 0 the
// next poll is posted behind whatever else the loop has to do.
//
// A slow gateway (or an agent short of CPU): a poll that falls due while the device's last
// reading is still undelivered, or while the uplink window is full, waits for its turn in the
// outlet and starts as soon as it comes: devices are polled more slowly rather than their
// readings queueing, so a value reaches the gateway fresh and no reading is dropped. The waits
// are counted in the metrics and reported by at most one warning a minute (through `logger`)
// for all pollers.
class Poller : public std::enable_shared_from_this<Poller> {
 public:
  static constexpr std::chrono::milliseconds kSlot{4};
  static constexpr std::chrono::milliseconds kSlottedRate{256};
  static constexpr std::chrono::minutes kWarningInterval{1};

  Poller(std::shared_ptr<coap::Connection> connection, std::chrono::nanoseconds rate,
         std::shared_ptr<const PlanHolder> plan, std::shared_ptr<const Outlet> outlet,
         agentkit::logger::Logger logger = {});

  void Start();
  // The plan changed: a poller left idle by a plan with nothing to poll (every property
  // observed) polls again. Any thread; does not wait.
  void Wake();
  // An observed property the device does not offer observation of is polled from now on
  // (`polled`), or no more. On the loop thread only (checked in debug builds).
  void Adopt(const std::string& name, bool polled);
  // After Stop returns, nothing is handed on any more. From the loop thread (inside the
  // receiver) it returns at once; from another thread it waits for the loop (microseconds).
  void Stop();

 private:
  struct Round;
  // The timer fired: the poll starts when the outlet gives its turn.
  void Due() REQUIRES(loop_.Thread());
  void Poll() REQUIRES(loop_.Thread());
  void Step(const std::shared_ptr<Round>& round) REQUIRES(loop_.Thread());
  void OnRead(const std::shared_ptr<Round>& round, coap::RequestResult result) REQUIRES(loop_.Thread());
  void Complete(Reading reading) REQUIRES(loop_.Thread());
  void Schedule() REQUIRES(loop_.Thread());
  // The poll that fell due waits for its turn.
  void Hold() REQUIRES(loop_.Thread());

  const std::shared_ptr<coap::Connection> connection_;
  coap::EventLoop& loop_;
  const std::chrono::nanoseconds rate_;
  const std::shared_ptr<const PlanHolder> plan_;
  const std::shared_ptr<Outlet::Source> source_;
  const agentkit::logger::Logger logger_;
  std::atomic<bool> stopped_{false};

  coap::EventLoop::TimerId timer_ GUARDED_BY(loop_.Thread()) = 0;
  bool counted_ GUARDED_BY(loop_.Thread()) = false;  // this poll's wait is in the metrics
  bool idle_ GUARDED_BY(loop_.Thread()) = false;     // nothing to poll: no poll is armed
  coap::TimePoint lastPoll_ GUARDED_BY(loop_.Thread()){};  // start of the last poll
  // When the armed poll is due; empty while none is armed or a due poll waits.
  coap::TimePoint due_ GUARDED_BY(loop_.Thread()){};
  // How late the loop started the last poll after it fell due; the next one is armed that
  // much earlier (by half the rate at most).
  coap::Clock::duration late_ GUARDED_BY(loop_.Thread()){};
  // Observed properties handed back by the observer: polled like the others.
  std::set<std::string> adopted_ GUARDED_BY(loop_.Thread());
};

}  // namespace device

#endif  // DEVICE_POLLER_H_

// Where a device's readings leave for the agent, polled or observed alike: each reading is
// counted, takes a place in the uplink window (shared by every device) and travels with an
// in-flight ticket that the receiver holds until the reading has reached the gateway.
#ifndef DEVICE_OUTLET_H_
#define DEVICE_OUTLET_H_

#include <atomic>
#include <functional>
#include <memory>

#include "agentkit/errors/result.h"
#include "agentkit/protoutils/native_value.h"
#include "agentkit/runtime/thread_annotations.h"
#include "device/coap/clock.h"
#include "device/coap/response.h"
#include "device/plan.h"
#include "device/reading.h"
#include "agentkit/runtime/uplink_window.h"

namespace device {

// The value one request gave for `read`, or its error; a failure is counted by its cause.
agentkit::Result<agentkit::protoutils::NativeValue> TakeRead(const PlannedRead& read, const coap::RequestResult& result);

class Outlet : public std::enable_shared_from_this<Outlet> {
 public:
  using Deliver = std::function<void(Reading reading, std::shared_ptr<const void> inFlight)>;
  // Why a source's turn did not come at once.
  enum class Wait { kNone, kReading, kWindow };

  // One source of readings: a device's poller, or one observed property. At most one reading of
  // a source is with the receiver at a time; a source that has another asks for its turn first
  // and hands it on when the turn comes. What waits meanwhile is the source's own rule: a poll
  // waits to start (so that its values are fresh), a notification waits as the latest.
  // Everything runs on the loop; the ticket is released on any thread.
  class Source : public std::enable_shared_from_this<Source> {
   public:
    explicit Source(std::shared_ptr<const Outlet> outlet);

    // `go` runs once the source may hand a reading on: its last reading has been delivered and
    // the window has a place (first come, first served). Runs it at once and returns kNone
    // when it may now; otherwise it runs later, posted on the loop, and the result says what
    // it waits for. A turn asked while another waits replaces its `go`.
    Wait Turn(std::function<void()> go) REQUIRES(loop_.Thread());
    // Counts `reading` and hands it to the receiver with its ticket.
    void Hand(Reading reading) REQUIRES(loop_.Thread());
    // No turn is given any more; one that waits is dropped (its place in the window passes on).
    void Stop() REQUIRES(loop_.Thread());
    // For an owner that is on its own loop, which is the source's.
    void AssertOnLoop() const ASSERT_CAPABILITY(loop_.Thread()) { loop_.AssertOnThread(); }

   private:
    Wait AskWindow() REQUIRES(loop_.Thread());
    void Go() REQUIRES(loop_.Thread());
    void Delivered();

    const std::shared_ptr<const Outlet> outlet_;
    coap::EventLoop& loop_;
    std::atomic<bool> inFlight_{false};
    // A turn waits for the last reading's delivery, which then wakes it. Raised before the
    // in-flight flag is read again, so that neither side misses the other; without it a
    // delivery costs the loop no task.
    std::atomic<bool> awaitsDelivery_{false};
    std::atomic<bool> stopped_{false};
    std::function<void()> pending_ GUARDED_BY(loop_.Thread());  // the turn that waits
    bool inWindowQueue_ GUARDED_BY(loop_.Thread()) = false;
  };

  // `window` may be null: only each source's own reading holds it.
  Outlet(coap::EventLoop& loop, Deliver deliver, std::shared_ptr<agentkit::runtime::UplinkWindow> window);
  std::shared_ptr<Source> NewSource() const;

 private:
  coap::EventLoop& loop_;
  const Deliver deliver_;
  const std::shared_ptr<agentkit::runtime::UplinkWindow> window_;
};

}  // namespace device

#endif  // DEVICE_OUTLET_H_

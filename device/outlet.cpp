/*
 * Hands readings to the receiver, making a source wait for its own last delivery first and then
 * for a place in the shared uplink window. Turn keeps the callback in pending_, AskWindow asks for
 * the place, and Go runs the callback, which may then call Hand. Releasing the ticket Hand made
 * leads to Delivered, which posts another AskWindow on the loop when a turn is waiting.
 */
#include "device/outlet.h"

#include <utility>

#include "device/metrics.h"
#include "device/property/property_io.h"
#include "device/read_failure.h"

namespace device {

// The cause is taken from the request result, not from the value's error: a Content response whose
// body the decoder refused counts as kDecode.
agentkit::Result<agentkit::protoutils::NativeValue> TakeRead(const PlannedRead& read, const coap::RequestResult& result) {
  agentkit::Result<agentkit::protoutils::NativeValue> value = property::InterpretRead(read.path, result, read.decode);
  if (!value.ok()) device::Metrics().ReadFailed(FailureOf(result));
  return value;
}

Outlet::Outlet(coap::EventLoop& loop, Deliver deliver, std::shared_ptr<agentkit::runtime::UplinkWindow> window)
    : loop_(loop), deliver_(std::move(deliver)), window_(std::move(window)) {}

std::shared_ptr<Outlet::Source> Outlet::NewSource() const { return std::make_shared<Source>(shared_from_this()); }

// loop_ is read through outlet_, not the moved-from parameter, so outlet_ must stay declared
// before loop_.
Outlet::Source::Source(std::shared_ptr<const Outlet> outlet) : outlet_(std::move(outlet)), loop_(outlet_->loop_) {}

Outlet::Wait Outlet::Source::Turn(std::function<void()> go) {
  if (stopped_) return Wait::kReading;
  pending_ = std::move(go);
  if (inWindowQueue_) return Wait::kWindow;
  if (inFlight_.load()) {
    awaitsDelivery_.store(true);
    if (inFlight_.load()) return Wait::kReading;
    awaitsDelivery_.store(false);
  }
  return AskWindow();
}

Outlet::Wait Outlet::Source::AskWindow() {
  const std::shared_ptr<agentkit::runtime::UplinkWindow>& window = outlet_->window_;
  if (!window) {
    Go();
    return Wait::kNone;
  }
  auto resume = [weak = weak_from_this()] {
    auto self = weak.lock();
    // False tells the window that the place was not taken; this may run off the loop, so it reads
    // only the atomic stopped_ and posts the rest.
    if (!self || self->stopped_) return false;
    // The place is released once the turn has run, or when the loop drops the task unrun.
    struct Promise {
      std::shared_ptr<agentkit::runtime::UplinkWindow> window;
      ~Promise() { window->Resumed(); }
    };
    auto promise = std::make_shared<Promise>();
    promise->window = self->outlet_->window_;
    self->loop_.Post([self, promise] {
      self->loop_.AssertOnThread();
      self->inWindowQueue_ = false;
      self->Go();
    });
    return true;
  };
  if (window->Admit(std::move(resume))) {
    Go();
    return Wait::kNone;
  }
  inWindowQueue_ = true;
  return Wait::kWindow;
}

void Outlet::Source::Go() {
  if (stopped_) return;
  std::function<void()> go = std::exchange(pending_, nullptr);
  if (go) go();
}

void Outlet::Source::Hand(Reading reading) {
  // Values count once they are handed on.
  if (reading.values) device::Metrics().readings.Add(reading.values->size());
  // Set before deliver_ runs, since the receiver may drop the ticket inside that call; setting it
  // afterwards would leave the source in flight for good.
  inFlight_.store(true);
  const std::shared_ptr<agentkit::runtime::UplinkWindow>& window = outlet_->window_;
  if (window) window->Added();
  // Released by the receiver once the reading has reached the gateway (or was dropped), on
  // any thread.
  struct Ticket {
    std::weak_ptr<Source> source;
    std::shared_ptr<agentkit::runtime::UplinkWindow> window;
    ~Ticket() {
      if (auto self = source.lock()) self->Delivered();
      if (window) window->Delivered();
    }
  };
  auto ticket = std::make_shared<Ticket>();
  ticket->source = weak_from_this();
  ticket->window = window;
  outlet_->deliver_(std::move(reading), std::move(ticket));
}

void Outlet::Source::Delivered() {
  inFlight_.store(false);
  if (!awaitsDelivery_.exchange(false)) return;
  loop_.Post([self = shared_from_this()] {
    self->loop_.AssertOnThread();
    // The turn may have been run, dropped or queued at the window since this was posted, so asking
    // again could queue it twice.
    if (self->stopped_ || !self->pending_ || self->inWindowQueue_) return;
    self->AskWindow();
  });
}

void Outlet::Source::Stop() {
  stopped_ = true;
  pending_ = nullptr;
}

}  // namespace device

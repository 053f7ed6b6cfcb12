#include "device/poller.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <utility>

#include "device/metrics.h"
#include "agentkit/utils/multierror.h"
#include "device/coap/response.h"
#include "device/property/property_io.h"
#include "device/errors.h"

namespace device {

using agentkit::Error;
using device::ReadFailure;


// One poll in progress: the plan it started with, the property being read, what was read.
struct Poller::Round {
  std::shared_ptr<const PollPlan> plan;
  size_t next = 0;
  ValueMap values;
  agentkit::utils::MultiError errors;
  coap::TimePoint sent{};  // when the current request was submitted
  size_t observed = 0;     // properties of the plan left to the observer
};

Poller::Poller(std::shared_ptr<coap::Connection> connection, std::chrono::nanoseconds rate,
               std::shared_ptr<const PlanHolder> plan, std::shared_ptr<const Outlet> outlet,
               agentkit::logger::Logger logger)
    : connection_(std::move(connection)),
      loop_(connection_->Loop()),
      rate_(rate),
      plan_(std::move(plan)),
      source_(outlet->NewSource()),
      logger_(std::move(logger)) {}

void Poller::Start() {
  loop_.Post([self = shared_from_this()] {
    self->loop_.AssertOnThread();
    self->Due();
  });
}

void Poller::Wake() {
  loop_.Post([self = shared_from_this()] {
    self->loop_.AssertOnThread();
    if (!self->idle_ || self->stopped_) return;
    self->idle_ = false;
    self->lastPoll_ = {};  // the idle time is no poll interval
    self->Due();
  });
}

void Poller::Adopt(const std::string& name, bool polled) {
  loop_.AssertOnThread();
  if (polled) {
    adopted_.insert(name);
  } else {
    adopted_.erase(name);
  }
  if (!idle_ || stopped_) return;
  idle_ = false;
  lastPoll_ = {};
  Due();
}

void Poller::Stop() {
  stopped_ = true;
  // Waiting for the loop means a delivery in progress there has returned.
  loop_.Run([this] {
    loop_.AssertOnThread();
    if (timer_) loop_.CancelTimer(timer_);
    timer_ = 0;
    // A place the window gives this poller later is passed on.
    source_->AssertOnLoop();
    source_->Stop();
    if (std::exchange(counted_, false)) device::Metrics().pollsWaitingForGateway.Add(-1);
  });
}

void Poller::Due() {
  timer_ = 0;
  if (stopped_) return;
  source_->AssertOnLoop();
  const Outlet::Wait wait = source_->Turn([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->loop_.AssertOnThread();
      self->Poll();
    }
  });
  if (wait == Outlet::Wait::kNone) return;
  // At rate 0 the next poll is asked for as soon as a reading is handed over: following its
  // delivery is the rate, not a sign of a slow link.
  if (rate_ <= std::chrono::nanoseconds::zero() && wait == Outlet::Wait::kReading && !counted_) {
    due_ = {};
    return;
  }
  Hold();
}

void Poller::Poll() {
  if (stopped_) return;
  if (std::exchange(counted_, false)) device::Metrics().pollsWaitingForGateway.Add(-1);
  const coap::TimePoint now = loop_.Now();
  late_ = due_ != coap::TimePoint{} ? now - due_ : coap::Clock::duration{};
  due_ = {};
  if (lastPoll_ != coap::TimePoint{}) device::Metrics().pollInterval.Observe(now - lastPoll_);
  lastPoll_ = now;
  auto round = std::make_shared<Round>();
  round->plan = plan_->Get();
  Step(round);
}

void Poller::Step(const std::shared_ptr<Round>& round) {
  const PollPlan* plan = round->plan.get();
  while (plan && round->next < plan->size()) {
    const PlannedRead& read = (*plan)[round->next];
    if (read.observe && !adopted_.contains(read.name)) {
      // Read by the device's observer, which hands its readings on itself.
      ++round->next;
      ++round->observed;
      continue;
    }
    if (read.error) {
      // A property whose attributes cannot be used fails alone; the others are read.
      device::Metrics().ReadFailed(ReadFailure::kProperty);
      round->errors.Append(read.error);
      ++round->next;
      continue;
    }
    round->sent = loop_.Now();
    connection_->Submit(property::ReadRequest(read.path), [self = shared_from_this(), round](coap::RequestResult result) {
      self->loop_.AssertOnThread();
      self->OnRead(round, std::move(result));
    });
    return;
  }
  if (plan && round->observed == plan->size()) {
    idle_ = true;  // nothing of this device is polled until the plan changes (Wake)
    return;
  }
  Complete({std::move(round->values), round->errors.Return()});
}

void Poller::OnRead(const std::shared_ptr<Round>& round, coap::RequestResult result) {
  // A poll cut short by a disconnect says nothing about the device.
  if (stopped_) return;
  if (result.ok()) device::Metrics().deviceRoundTrip.Observe(loop_.Now() - round->sent);
  const PlannedRead& planned = (*round->plan)[round->next];
  agentkit::Result<agentkit::protoutils::NativeValue> read = TakeRead(planned, result);
  if (!read.ok()) {
    if (DeviceGone(read.error())) {
      Complete({std::nullopt, read.error()});
      return;
    }
    round->errors.Append(read.error());
  } else {
    round->values[planned.name] = std::move(read).value();
  }
  ++round->next;
  Step(round);
}

void Poller::Complete(Reading reading) {
  if (stopped_) return;
  source_->AssertOnLoop();
  source_->Hand(std::move(reading));
  if (stopped_) return;  // stopped from inside the receiver
  Schedule();
}

void Poller::Hold() {
  due_ = {};  // a poll held for the gateway is slowed down on purpose
  if (counted_) return;  // one wait, counted once, whatever it waits for next
  counted_ = true;
  DeviceMetrics& metrics = Metrics();
  metrics.pollsWaitingForGateway.Add(1);
  metrics.pollsHeld.Add();
  // One warning a minute for the whole process, however many devices wait.
  static std::atomic<int64_t> lastWarning{std::numeric_limits<int64_t>::min()};
  const int64_t now = loop_.Now().time_since_epoch().count();
  int64_t last = lastWarning.load(std::memory_order_relaxed);
  const int64_t interval = std::chrono::duration_cast<coap::Clock::duration>(kWarningInterval).count();
  if ((last == std::numeric_limits<int64_t>::min() || now - last >= interval) &&
      lastWarning.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    logger_.Warn("Polls wait for the gateway: readings are not delivered as fast as the devices are polled",
                 agentkit::logger::Int("waiting-things", metrics.pollsWaitingForGateway.Value()),
                 agentkit::logger::Uint("held-polls", metrics.pollsHeld.Value()));
  }
}

void Poller::Schedule() {
  std::weak_ptr<Poller> weak = weak_from_this();
  auto due = [weak] {
    if (auto self = weak.lock()) {
      self->loop_.AssertOnThread();
      self->Due();
    }
  };
  if (rate_ <= std::chrono::nanoseconds::zero()) {
    loop_.Post(std::move(due));
    return;
  }
  // Rates are capped far beyond any real one (~292 years) so the deadline cannot overflow.
  const auto wait = std::min<std::chrono::nanoseconds>(rate_, std::chrono::hours(24 * 365 * 100));
  const auto period = std::chrono::duration_cast<coap::Clock::duration>(wait);
  // After a long stall the device still gets at least half the rate between two polls.
  due_ = loop_.Now() + period - std::min<coap::Clock::duration>(late_, period / 2);
  // The poll starts at the end of the slot it falls due in: the devices due within one slot
  // start together, so the loop, the gateway client and the link wake once a slot instead of
  // once a poll; the wait for the slot counts as lateness, so each device keeps its place and
  // the groups do not merge.
  coap::TimePoint fire = due_;
  if (rate_ >= kSlottedRate) {
    const coap::Clock::duration slot = kSlot;
    fire = coap::TimePoint((due_.time_since_epoch() + slot - coap::Clock::duration(1)) / slot * slot);
  }
  timer_ = loop_.At(fire, std::move(due));
}

}  // namespace device

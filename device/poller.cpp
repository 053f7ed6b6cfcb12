#include "device/poller.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <utility>

#include "agentkit/metrics/metrics.h"
#include "agentkit/utils/multierror.h"
#include "device/coap/response.h"
#include "device/property/property_io.h"
#include "device/errors.h"
#include "device/read_failure.h"

namespace device {

using agentkit::Error;
using agentkit::metrics::ReadFailure;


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
               std::shared_ptr<const PlanHolder> plan, Deliver deliver, std::shared_ptr<UplinkWindow> window,
               agentkit::logger::Logger logger)
    : connection_(std::move(connection)),
      shard_(connection_->Shard()),
      rate_(rate),
      plan_(std::move(plan)),
      deliver_(std::move(deliver)),
      window_(std::move(window)),
      logger_(std::move(logger)) {}

void Poller::Start() {
  shard_.Post([self = shared_from_this()] {
    self->shard_.AssertOnThread();
    self->Poll();
  });
}

void Poller::Wake() {
  shard_.Post([self = shared_from_this()] {
    self->shard_.AssertOnThread();
    if (!self->idle_ || self->stopped_) return;
    self->idle_ = false;
    self->lastPoll_ = {};  // the idle time is no poll interval
    self->Poll();
  });
}

void Poller::Stop() {
  stopped_ = true;
  // Waiting for the shard means a delivery in progress there has returned.
  shard_.Run([this] {
    shard_.AssertOnThread();
    if (timer_) shard_.CancelTimer(timer_);
    timer_ = 0;
    // A place the window gives this poller later is passed on (see ResumeFromWindow).
    if (std::exchange(counted_, false)) agentkit::metrics::Global().pollsWaitingForGateway.Add(-1);
    waiting_ = Wait::kNone;
  });
}

void Poller::Poll(bool admitted) {
  timer_ = 0;
  if (stopped_) return;
  // The flag goes up before the count is read again: a delivery in between is either seen
  // here or sees the flag and wakes this poll.
  if (undelivered_.load() >= kMaxUndelivered) awaitsDelivery_.store(true);
  if (undelivered_.load() < kMaxUndelivered) {
    awaitsDelivery_.store(false);
  } else {
    // At rate 0 the next poll is asked for as soon as a reading is handed over: following
    // its delivery is the rate, not a sign of a slow link.
    if (rate_ <= std::chrono::nanoseconds::zero() && waiting_ == Wait::kNone) {
      waiting_ = Wait::kReading;
      return;
    }
    Hold(Wait::kReading);
    return;
  }
  if (!admitted && window_ && !window_->Admit(ResumeFromWindow())) {
    Hold(Wait::kWindow);
    return;
  }
  if (std::exchange(counted_, false)) agentkit::metrics::Global().pollsWaitingForGateway.Add(-1);
  waiting_ = Wait::kNone;
  const coap::TimePoint now = shard_.Now();
  late_ = due_ != coap::TimePoint{} ? now - due_ : coap::Clock::duration{};
  due_ = {};
  if (lastPoll_ != coap::TimePoint{}) agentkit::metrics::Global().pollInterval.Observe(now - lastPoll_);
  lastPoll_ = now;
  auto round = std::make_shared<Round>();
  round->plan = plan_->Get();
  Step(round);
}

void Poller::Step(const std::shared_ptr<Round>& round) {
  const PollPlan* plan = round->plan.get();
  while (plan && round->next < plan->size()) {
    const PlannedRead& read = (*plan)[round->next];
    if (read.observe) {
      // Read by the device's observer, which hands its readings on itself.
      ++round->next;
      ++round->observed;
      continue;
    }
    if (read.error) {
      // A property whose attributes cannot be used fails alone; the others are read.
      agentkit::metrics::Global().ReadFailed(ReadFailure::kProperty);
      round->errors.Append(read.error);
      ++round->next;
      continue;
    }
    round->sent = shard_.Now();
    connection_->Submit(property::ReadRequest(read.path), [self = shared_from_this(), round](coap::RequestResult result) {
      self->shard_.AssertOnThread();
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
  agentkit::metrics::AgentMetrics& metrics = agentkit::metrics::Global();
  if (result.ok()) metrics.deviceRoundTrip.Observe(shard_.Now() - round->sent);
  const PlannedRead& planned = (*round->plan)[round->next];
  agentkit::Result<agentkit::protoutils::NativeValue> read = property::InterpretRead(planned.path, result, planned.decode);
  if (!read.ok()) {
    metrics.ReadFailed(FailureOf(result));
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
  // Values count once they are handed on.
  if (reading.values) agentkit::metrics::Global().readings.Add(reading.values->size());
  undelivered_.fetch_add(1);
  if (window_) window_->Added();
  // Released by the receiver once the reading is delivered (or dropped), on any thread.
  struct Ticket {
    std::weak_ptr<Poller> poller;
    std::shared_ptr<UplinkWindow> window;
    ~Ticket() {
      if (auto self = poller.lock()) self->Delivered();
      if (window) window->Delivered();
    }
  };
  auto ticket = std::make_shared<Ticket>();
  ticket->poller = weak_from_this();
  ticket->window = window_;
  deliver_(std::move(reading), std::move(ticket));
  if (stopped_) return;  // stopped from inside deliver
  Schedule();
}

void Poller::Hold(Wait reason) {
  waiting_ = reason;
  due_ = {};  // a poll held for the gateway is slowed down on purpose
  if (counted_) return;  // one wait, counted once, whatever it waits for next
  counted_ = true;
  agentkit::metrics::AgentMetrics& metrics = agentkit::metrics::Global();
  metrics.pollsWaitingForGateway.Add(1);
  metrics.pollsHeld.Add();
  // One warning a minute for the whole process, however many devices wait.
  static std::atomic<int64_t> lastWarning{std::numeric_limits<int64_t>::min()};
  const int64_t now = shard_.Now().time_since_epoch().count();
  int64_t last = lastWarning.load(std::memory_order_relaxed);
  const int64_t interval = std::chrono::duration_cast<coap::Clock::duration>(kWarningInterval).count();
  if ((last == std::numeric_limits<int64_t>::min() || now - last >= interval) &&
      lastWarning.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    logger_.Warn("Polls wait for the gateway: readings are not delivered as fast as the devices are polled",
                 agentkit::logger::Int("waiting-things", metrics.pollsWaitingForGateway.Value()),
                 agentkit::logger::Uint("held-polls", metrics.pollsHeld.Value()));
  }
}

void Poller::Delivered() {
  if (undelivered_.fetch_sub(1) != kMaxUndelivered || !awaitsDelivery_.exchange(false)) return;
  shard_.Post([self = shared_from_this()] {
    self->shard_.AssertOnThread();
    if (self->waiting_ != Wait::kReading || self->stopped_) return;
    self->Poll();
  });
}

std::function<bool()> Poller::ResumeFromWindow() {
  return [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->stopped_) return false;
    // Resumed once the poll has started, or when the shard drops the task unrun.
    struct Turn {
      std::shared_ptr<UplinkWindow> window;
      ~Turn() { window->Resumed(); }
    };
    auto turn = std::make_shared<Turn>();
    turn->window = self->window_;
    self->shard_.Post([self, turn] {
      self->shard_.AssertOnThread();
      if (self->waiting_ == Wait::kWindow) self->Poll(/*admitted=*/true);
    });
    return true;
  };
}

void Poller::Schedule() {
  // The next poll starts `rate` after this one ended, less the lateness of this one's start
  // (a poll held for the gateway has none: that wait is meant), at most half the rate; at rate
  // 0 it goes behind whatever else the shard has to do, so other devices still get their turn.
  std::weak_ptr<Poller> weak = weak_from_this();
  auto poll = [weak] {
    if (auto self = weak.lock()) {
      self->shard_.AssertOnThread();
      self->Poll();
    }
  };
  if (rate_ <= std::chrono::nanoseconds::zero()) {
    shard_.Post(std::move(poll));
    return;
  }
  // Rates are capped far beyond any real one (~292 years) so the deadline cannot overflow.
  const auto wait = std::min<std::chrono::nanoseconds>(rate_, std::chrono::hours(24 * 365 * 100));
  const auto period = std::chrono::duration_cast<coap::Clock::duration>(wait);
  // After a long stall the device still gets at least half the rate between two polls.
  due_ = shard_.Now() + period - std::min<coap::Clock::duration>(late_, period / 2);
  // The poll starts at the end of the slot it falls due in: the devices due within one slot
  // start together, so the loop, the gateway client and the link wake once a slot instead of
  // once a poll; the wait for the slot counts as lateness, so each device keeps its place and
  // the groups do not merge.
  coap::TimePoint fire = due_;
  if (rate_ >= kSlottedRate) {
    const coap::Clock::duration slot = kSlot;
    fire = coap::TimePoint((due_.time_since_epoch() + slot - coap::Clock::duration(1)) / slot * slot);
  }
  timer_ = shard_.At(fire, std::move(poll));
}

}  // namespace device

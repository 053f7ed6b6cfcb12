#include "device/poller.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "agentkit/metrics/metrics.h"
#include "agentkit/protoutils/convert.h"
#include "device/coap/exchange.h"
#include "device/coap/response.h"
#include "device/service/errors.h"
#include "device/service/property_service.h"

namespace device {

using agentkit::Error;
using agentkit::metrics::ReadFailure;

namespace {

// Why a read gave no value: `readError` is what the read made of the connection's result
// (code Unavailable for a lost device), `transport` that result's error and `code` its response
// code when it had a response.
ReadFailure FailureOf(const Error& readError, const Error& transport, uint8_t code) {
  if (agentkit::CodeOf(readError) == agentkit::Code::kUnavailable) return ReadFailure::kUnreachable;
  if (transport) {
    // The exchange's two time limits: "request timed out..." and "block-wise transfer timed out".
    return transport.Text().find("timed out") != std::string::npos ? ReadFailure::kTimeout : ReadFailure::kOther;
  }
  return code == coap::codes::kContent ? ReadFailure::kDecode : ReadFailure::kResponse;
}

}  // namespace

// One poll in progress: the plan it started with, the property being read, what was read.
struct Poller::Round {
  std::shared_ptr<const PollPlan> plan;
  size_t next = 0;
  polling::ValueMap values;
  agentkit::utils::MultiError errors;
  Done done;  // a PollOnce caller; empty for scheduled polls
  coap::TimePoint sent{};  // when the current request was submitted
};

Poller::Poller(std::shared_ptr<coap::Connection> connection, std::chrono::nanoseconds rate,
               std::shared_ptr<const PlanHolder> plan, Deliver deliver)
    : connection_(std::move(connection)), rate_(rate), plan_(std::move(plan)), deliver_(std::move(deliver)) {}

void Poller::Start() {
  connection_->Shard().Post([self = shared_from_this()] { self->Poll(); });
}

void Poller::Stop() {
  stopped_ = true;
  // Waiting for the shard means a delivery in progress there has returned.
  connection_->Shard().Run([this] {
    if (timer_) connection_->Shard().CancelTimer(timer_);
    timer_ = 0;
  });
}

void Poller::PollOnce(Done done) {
  connection_->Shard().Post([self = shared_from_this(), done = std::move(done)]() mutable {
    if (self->stopped_) {
      done({std::nullopt, service::ErrPollAborted});
      return;
    }
    auto round = std::make_shared<Round>();
    round->plan = self->plan_->Get();
    round->done = std::move(done);
    self->Step(round);
  });
}

void Poller::Poll() {
  timer_ = 0;
  if (stopped_) return;
  const coap::TimePoint now = connection_->Shard().Now();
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
    if (read.error) {
      // A property whose attributes cannot be used fails alone; the others are read.
      agentkit::metrics::Global().ReadFailed(ReadFailure::kProperty);
      round->errors.Append(read.error);
      ++round->next;
      continue;
    }
    coap::Request request;
    request.method = coap::Request::Method::kGet;
    request.path = read.path;
    round->sent = connection_->Shard().Now();
    connection_->Submit(std::move(request), [self = shared_from_this(), round](coap::RequestResult result) {
      self->OnRead(round, std::move(result));
    });
    return;
  }
  Complete(round, {std::move(round->values), round->errors.Return()});
}

void Poller::OnRead(const std::shared_ptr<Round>& round, coap::RequestResult result) {
  if (stopped_) {
    // The device was disconnected: the failure says nothing about it.
    if (round->done) round->done({std::nullopt, service::ErrPollAborted});
    return;
  }
  agentkit::metrics::AgentMetrics& metrics = agentkit::metrics::Global();
  if (result.ok()) metrics.deviceRoundTrip.Observe(connection_->Shard().Now() - round->sent);
  const Error transport = result.ok() ? Error() : result.error();
  const uint8_t code = result.ok() ? result->code : 0;
  const PlannedRead& planned = (*round->plan)[round->next];
  service::ReadResult read = service::InterpretRead(planned.path, std::move(result), planned.decode);
  if (read.error) {
    metrics.ReadFailed(FailureOf(read.error, transport, code));
    if (agentkit::CodeOf(read.error) == agentkit::Code::kUnavailable) {
      Complete(round, {std::nullopt, read.error});
      return;
    }
    round->errors.Append(read.error);
  } else {
    round->values[planned.name] =
        read.value ? agentkit::protoutils::FromValue(*read.value) : agentkit::protoutils::NativeValue();
  }
  ++round->next;
  Step(round);
}

void Poller::Complete(const std::shared_ptr<Round>& round, polling::Reading reading) {
  // Values count once they are handed on: a poll cut short by a disconnect reports nothing.
  if (reading.Values && (round->done || !stopped_)) agentkit::metrics::Global().readings.Add(reading.Values->size());
  if (round->done) {
    round->done(std::move(reading));
    return;
  }
  if (stopped_) return;
  undelivered_.fetch_add(1);
  // Released by the receiver once the reading is delivered (or dropped), on any thread.
  struct Ticket {
    std::weak_ptr<Poller> poller;
    ~Ticket() {
      if (auto self = poller.lock()) self->Delivered();
    }
  };
  auto ticket = std::make_shared<Ticket>();
  ticket->poller = weak_from_this();
  std::shared_ptr<const void> inFlight = std::move(ticket);
  deliver_(std::move(reading), std::move(inFlight));
  if (stopped_) return;  // stopped from inside deliver
  if (undelivered_.load() >= kMaxUndelivered) {
    held_ = true;
    return;
  }
  Schedule();
}

void Poller::Delivered() {
  if (undelivered_.fetch_sub(1) != kMaxUndelivered) return;
  connection_->Shard().Post([self = shared_from_this()] {
    if (!self->held_ || self->stopped_) return;
    self->held_ = false;
    self->Schedule();
  });
}

void Poller::Schedule() {
  // The next poll starts `rate` after this one ended; at rate 0 it goes behind whatever else
  // the shard has to do, so other devices still get their turn.
  std::weak_ptr<Poller> weak = weak_from_this();
  if (rate_ <= std::chrono::nanoseconds::zero()) {
    connection_->Shard().Post([weak] {
      if (auto self = weak.lock()) self->Poll();
    });
    return;
  }
  // Rates are capped far beyond any real one (~292 years) so the deadline cannot overflow.
  const auto wait = std::min<std::chrono::nanoseconds>(rate_, std::chrono::hours(24 * 365 * 100));
  const auto when = connection_->Shard().Now() + std::chrono::duration_cast<coap::Clock::duration>(wait);
  timer_ = connection_->Shard().At(when, [weak] {
    if (auto self = weak.lock()) self->Poll();
  });
}

}  // namespace device

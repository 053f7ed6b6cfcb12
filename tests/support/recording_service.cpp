/*
 * Each call from the agent is turned into a plain record under the mutex, then the waiters are
 * woken, and the caller gets a token that is already finished. Calls that tests do not inspect,
 * such as events and command requests, leave no record. Tests read the records as copies, so a
 * list they hold does not change while the agent goes on sending.
 */
#include "tests/support/recording_service.h"

#include "agentkit/token/token.h"

namespace tests::support {

using agentkit::baseagent::PropertyDelta;
using agentkit::baseagent::TokenPtr;

TokenPtr RecordingService::Completed() const {
  // The token is finished before it is returned, so the agent never waits on an answer from this
  // service.
  auto token = std::make_shared<agentkit::token::Token>();
  api::Ack ack;
  ack.set_status(api::SUCCESS);
  token->Done(ack, agentkit::Error());
  return token;
}

// Called after the recording lock is released, so a woken waiter can take the mutex straight away.
void RecordingService::Notify() { cv_.notify_all(); }

TokenPtr RecordingService::ASynchronousRequestCommand(const gateway::CommandRequest&) { return Completed(); }

TokenPtr RecordingService::ConfirmPropertyWrite(uint64_t thingId, std::vector<PropertyDelta> deltas) {
  {
    std::lock_guard lock(mu_);
    writes_.push_back({thingId, std::move(deltas)});
  }
  Notify();
  return Completed();
}

TokenPtr RecordingService::ResponseToAction(const gateway::ActionResponse& response) {
  Response recorded{response.id().thingid(), response.id().name(), {}};
  // The executed action arrives as serialized bytes inside the response; decoding it here lets
  // tests compare its fields.
  recorded.executed.ParseFromString(response.actionexecuted());
  {
    std::lock_guard lock(mu_);
    responses_.push_back(std::move(recorded));
  }
  Notify();
  return Completed();
}

agentkit::Result<std::vector<gateway::AgentCommand>> RecordingService::SynchronousRequestCommand(
    const gateway::CommandRequest&, std::chrono::nanoseconds) {
  // A successful but empty list: a synchronous request brings the agent no commands.
  return std::vector<gateway::AgentCommand>{};
}

TokenPtr RecordingService::TriggerEvent(uint64_t, const std::string&, const agentkit::protoutils::NativeValue&) {
  return Completed();
}

TokenPtr RecordingService::UpdatePropertyValue(uint64_t thingId, std::vector<PropertyDelta> deltas) {
  {
    std::lock_guard lock(mu_);
    reads_.push_back({thingId, std::move(deltas)});
  }
  Notify();
  return Completed();
}

TokenPtr RecordingService::UpdateThingState(uint64_t thingId, agentkit::thingstate::ThingStatus status,
                                            std::vector<agentkit::thingstate::StateOption> options) {
  agentkit::thingstate::StateUpdate update{status, "", 0};
  // Options are functions that edit the update. Applying them in order to one with an empty reason
  // records the final status and reason, not the options.
  for (const auto& option : options) option(update);
  {
    std::lock_guard lock(mu_);
    states_.push_back({thingId, update.Status.String(), update.Reason});
  }
  Notify();
  return Completed();
}

TokenPtr RecordingService::UpdateValue(const gateway::Update&) { return Completed(); }

std::vector<RecordingService::State> RecordingService::States() const {
  std::lock_guard lock(mu_);
  return states_;
}

std::vector<RecordingService::Deltas> RecordingService::Reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

std::vector<RecordingService::Deltas> RecordingService::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

std::vector<RecordingService::Response> RecordingService::Responses() const {
  std::lock_guard lock(mu_);
  return responses_;
}

void RecordingService::Clear() {
  std::lock_guard lock(mu_);
  states_.clear();
  reads_.clear();
  writes_.clear();
  responses_.clear();
}

bool RecordingService::WaitFor(const std::function<bool(const RecordingService&)>& predicate,
                               std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The predicate runs unlocked because the accessors it calls lock mu_ themselves, and a
  // std::mutex cannot be locked twice by one thread.
  while (!predicate(*this)) {
    std::unique_lock lock(mu_);
    // Re-checked at least every 10 ms: the predicate reads the records without the lock held.
    if (cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      // Released for the same reason before the last check, which still catches a record that
      // arrived just at the deadline.
      lock.unlock();
      return predicate(*this);
    }
  }
  return true;
}

}  // namespace tests::support

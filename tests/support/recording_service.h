// A gateway Service for tests of the agent: it records what the agent sends (status reports
// with their reasons applied, value deltas, write confirmations, action responses) and
// completes every token at once with SUCCESS. Thread-safe; every wait takes a time limit.
#ifndef TESTS_SUPPORT_RECORDING_SERVICE_H_
#define TESTS_SUPPORT_RECORDING_SERVICE_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "agentkit/baseagent/service.h"
#include "common.pb.h"
#include "gateway/gateway.pb.h"

namespace tests::support {

class RecordingService final : public agentkit::baseagent::Service {
 public:
  struct State {
    uint64_t thingId;
    std::string status;
    std::string reason;
    friend bool operator==(const State&, const State&) = default;
  };
  struct Deltas {
    uint64_t thingId;
    std::vector<agentkit::baseagent::PropertyDelta> deltas;
  };
  struct Response {
    uint64_t thingId;
    std::string action;
    api::ActionExecuted executed;
  };

  agentkit::baseagent::TokenPtr ASynchronousRequestCommand(const gateway::CommandRequest& request) override;
  agentkit::baseagent::TokenPtr ConfirmPropertyWrite(uint64_t thingId,
                                                     std::vector<agentkit::baseagent::PropertyDelta> deltas) override;
  agentkit::baseagent::TokenPtr ResponseToAction(const gateway::ActionResponse& response) override;
  agentkit::Result<std::vector<gateway::AgentCommand>> SynchronousRequestCommand(
      const gateway::CommandRequest& request, std::chrono::nanoseconds timeout) override;
  agentkit::baseagent::TokenPtr TriggerEvent(uint64_t thingId, const std::string& eventName,
                                             const agentkit::protoutils::NativeValue& value) override;
  agentkit::baseagent::TokenPtr UpdatePropertyValue(uint64_t thingId,
                                                    std::vector<agentkit::baseagent::PropertyDelta> deltas) override;
  agentkit::baseagent::TokenPtr UpdateThingState(uint64_t thingId, agentkit::thingstate::ThingStatus status,
                                                 std::vector<agentkit::thingstate::StateOption> options) override;
  agentkit::baseagent::TokenPtr UpdateValue(const gateway::Update& update) override;

  std::vector<State> States() const;
  std::vector<Deltas> Reads() const;   // UpdatePropertyValue calls, empty ones included
  std::vector<Deltas> Writes() const;  // ConfirmPropertyWrite calls
  std::vector<Response> Responses() const;
  void Clear();

  // Waits until `predicate` holds over the recorded data (re-checked on every new record).
  bool WaitFor(const std::function<bool(const RecordingService&)>& predicate, std::chrono::milliseconds limit) const;

 private:
  agentkit::baseagent::TokenPtr Completed() const;
  void Notify();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<State> states_;        // guarded by mu_
  std::vector<Deltas> reads_;        // guarded by mu_
  std::vector<Deltas> writes_;       // guarded by mu_
  std::vector<Response> responses_;  // guarded by mu_
};

}  // namespace tests::support

#endif  // TESTS_SUPPORT_RECORDING_SERVICE_H_

// Service: the gateway as the agent calls it.
//
// Every operation but SynchronousRequestCommand returns a completion token at once and makes
// its gateway call without blocking the caller; nothing is retried, and a failed call ends
// the gateway connection (the agent gets back in step by reconnecting). Safe to call from any
// thread. The token's Wait(limit) gives the gateway's acknowledgement, or one made locally
// (REJECTED for an update without deltas, FAILURE with the error's text for a failed or timed
// out call).
#ifndef AGENTKIT_BASEAGENT_SERVICE_H_
#define AGENTKIT_BASEAGENT_SERVICE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agentkit/baseagent/property_delta.h"
#include "agentkit/errors/error.h"
#include "agentkit/errors/result.h"
#include "agentkit/protoutils/native_value.h"
#include "agentkit/thingstate/state_update.h"
#include "agentkit/thingstate/thing_status.h"

namespace gateway {
class ActionResponse;
class AgentCommand;
class CommandRequest;
class Update;
}  // namespace gateway

namespace agentkit::token {
class WaitToken;
}

namespace agentkit::baseagent {

using TokenPtr = std::shared_ptr<token::WaitToken>;

class Service {
 public:
  virtual ~Service();

  // Sends `request` unchanged (SendAsyncCommandRequest).
  virtual TokenPtr ASynchronousRequestCommand(const gateway::CommandRequest& request) = 0;
  // Sends the deltas as one update of type WROTE.
  virtual TokenPtr ConfirmPropertyWrite(uint64_t thingId, std::vector<PropertyDelta> deltas) = 0;
  // Sends `response` unchanged (SendActionResponse).
  virtual TokenPtr ResponseToAction(const gateway::ActionResponse& response) = 0;
  // Sends `request` and collects the commands the gateway streams back until it ends the
  // stream; blocks the caller, at most `timeout` (no limit of its own when not positive).
  virtual Result<std::vector<gateway::AgentCommand>> SynchronousRequestCommand(
      const gateway::CommandRequest& request, std::chrono::nanoseconds timeout) = 0;
  // Raises the event `eventName` of the thing with `value`, stamped now.
  virtual TokenPtr TriggerEvent(uint64_t thingId, const std::string& eventName,
                                const protoutils::NativeValue& value) = 0;
  // Sends the deltas as one update of type READ.
  virtual TokenPtr UpdatePropertyValue(uint64_t thingId, std::vector<PropertyDelta> deltas) = 0;
  // Sends the thing's status as its "state" event; the options shape the report in order.
  virtual TokenPtr UpdateThingState(uint64_t thingId, thingstate::ThingStatus status,
                                    std::vector<thingstate::StateOption> options) = 0;
  // Sends `update` unchanged (SendValueUpdate); an update without deltas is not sent.
  virtual TokenPtr UpdateValue(const gateway::Update& update) = 0;
};

}  // namespace agentkit::baseagent

#endif  // AGENTKIT_BASEAGENT_SERVICE_H_

#include "agentkit/protoutils/action_response.h"

#include <optional>
#include <utility>

#include "agentkit/protoutils/convert.h"
#include "agentkit/utils/clock.h"

namespace agentkit::protoutils {

gateway::ActionResponse ActionResponse(uint64_t thingId, const std::string& actionId,
                                       const std::string& action, api::ResponseStatus status,
                                       const NativeValue& value) {
  api::ActionExecuted executed;
  executed.set_action_id(actionId);
  executed.set_timestamp(utils::UnixMilli());
  executed.set_status(status);
  if (std::optional<google::protobuf::Value> output = ToValue(value)) {
    *executed.mutable_output() = std::move(*output);
  }

  gateway::ActionResponse response;
  response.mutable_id()->set_thingid(thingId);
  response.mutable_id()->set_name(action);
  // Serializing a message of this size cannot fail; the only failure protobuf knows is a
  // message beyond 2 GiB.
  executed.SerializeToString(response.mutable_actionexecuted());
  return response;
}

}  // namespace agentkit::protoutils

// The actions a gateway can run on a thing, as a table from name to function.
#ifndef AGENT_ACTIONS_H_
#define AGENT_ACTIONS_H_

#include <functional>
#include <map>
#include <string>

#include "agentkit/protoutils/native_value.h"
#include "common.pb.h"

namespace google::protobuf {
class Value;
}
namespace device {
class Device;
}

namespace agent {

class coapAgent;

// What an action gives back: its outcome and a response value (text for the default actions).
struct ActionResult {
  api::ResponseStatus Status = api::UNKNOWN;
  agentkit::protoutils::NativeValue Response;
};

// An action function: the agent, the thing's device and the request's input (nullptr when the
// command carries no request or no input).
using ActionFunc = std::function<ActionResult(coapAgent&, device::Device&, const google::protobuf::Value* input)>;
using ActionMapping = std::map<std::string, ActionFunc>;

// "connect" and "ping": REJECTED "already connected" on a connected device; otherwise the
// device's Connect: FAILURE with its error text, or SUCCESS "successfully connected".
ActionResult Connect(coapAgent& agent, device::Device& device, const google::protobuf::Value* input);
// "disconnect": REJECTED "not connected" on a device that is not connected; otherwise the
// device's Disconnect: FAILURE with its error text, or SUCCESS "successfully disconnected".
ActionResult Disconnect(coapAgent& agent, device::Device& device, const google::protobuf::Value* input);

// "connect" → Connect, "disconnect" → Disconnect, "ping" → Connect.
const ActionMapping& defaultActions();

}  // namespace agent

#endif  // AGENT_ACTIONS_H_

// The actions a gateway can run on a thing, as a table from name to function.
#ifndef AGENT_ACTIONS_H_
#define AGENT_ACTIONS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "agentkit/errors/error.h"
#include "agentkit/protoutils/native_value.h"
#include "agentkit/thingstate/thing_status.h"
#include "common.pb.h"

namespace google::protobuf {
class Value;
}
namespace device {
class Device;
}

namespace agent {

// What an action may ask of the agent that runs it, besides acting on the device.
class ActionContext {
 public:
  virtual ~ActionContext() = default;
  // Reports (status, reason) for the thing to the gateway unless it is exactly the last report
  // sent for it.
  virtual void ReportStatus(uint64_t thingId, const agentkit::thingstate::ThingStatus& status,
                            const std::string& reason) = 0;
};

// What an action gives back: its outcome and a response value (text for the default actions).
struct ActionResult {
  api::ResponseStatus Status = api::UNKNOWN;
  agentkit::protoutils::NativeValue Response;
};

// Receives an action's result, once.
using ActionDone = std::function<void(ActionResult result)>;
// An action function: the agent's context, the thing's device, the request's input (nullptr when
// the command carries no request or no input; valid until `done`) and where its result goes. It
// runs on the event loop, in the thing's lane, and must not block: what takes time (a connect's
// handshake) hands its result to `done` later.
using ActionFunc = std::function<void(ActionContext&, device::Device&, const google::protobuf::Value* input,
                                      ActionDone done)>;
using ActionMapping = std::map<std::string, ActionFunc>;

// "connect" and "ping": REJECTED "already connected" on a connected device; otherwise the
// device's Connect: FAILURE with its error text, or SUCCESS "successfully connected".
void Connect(ActionContext& context, device::Device& device, const google::protobuf::Value* input, ActionDone done);
inline constexpr const char* kAlreadyConnected = "already connected";
// "disconnect": REJECTED "not connected" on a device that is not connected; otherwise the
// device's Disconnect: FAILURE with its error text, or SUCCESS "successfully disconnected".
void Disconnect(ActionContext& context, device::Device& device, const google::protobuf::Value* input, ActionDone done);

// "connect" → Connect, "disconnect" → Disconnect, "ping" → Connect.
const ActionMapping& DefaultActions();

}  // namespace agent

#endif  // AGENT_ACTIONS_H_

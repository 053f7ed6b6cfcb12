#include "agent/actions.h"

#include "agent/agent.h"
#include "agentkit/constants/errors.h"
#include "agentkit/protoutils/action_response.h"
#include "agentkit/protoutils/convert.h"
#include "device/device.h"

namespace agent {

using agentkit::Error;
using agentkit::logger::Logger;
using agentkit::logger::String;
using agentkit::protoutils::NativeValue;

ActionResult Connect(coapAgent&, device::Device& device, const google::protobuf::Value*) {
  if (device.IsConnected()) return {api::REJECTED, "already connected"};
  if (Error err = device.Connect()) return {api::FAILURE, err.Text()};
  return {api::SUCCESS, "successfully connected"};
}

ActionResult Disconnect(coapAgent&, device::Device& device, const google::protobuf::Value*) {
  if (!device.IsConnected()) return {api::REJECTED, "not connected"};
  if (Error err = device.Disconnect()) return {api::FAILURE, err.Text()};
  return {api::SUCCESS, "successfully disconnected"};
}

const ActionMapping& defaultActions() {
  static const auto* actions = new ActionMapping{
      {"connect", Connect},
      {"disconnect", Disconnect},
      {"ping", Connect},
  };
  return *actions;
}

Error coapAgent::HandleWrite(const gateway::Write& write) {
  if (!write.has_id()) return agentkit::constants::ErrIdNotFound;
  const uint64_t thingId = write.id().thingid();
  const std::string& name = write.id().name();
  const Logger log = newLogger("write", thingId);
  log.Debug("WriteProperty property", String("property", name));

  auto found = getDevice(thingId);
  if (found.error) return ErrDeviceNotFound;
  device::Device& dev = *found.device;

  if (Error err = dev.WriteProperty(write)) {
    log.Warn("Error writing property", String("property", name), agentkit::logger::NamedError("err", err));
    reportState(dev.ThingId(), agentkit::thingstate::ThingStatus(agentkit::thingstate::kWarning),
                fmt::format("write request error; {}", err.Text()));
    return err;
  }
  // The requested value is confirmed: nothing is read back from the device.
  NativeValue written;
  if (write.has_value()) written = NativeValue(std::make_shared<const google::protobuf::Value>(write.value()));
  else written = NativeValue(agentkit::protoutils::ProtoValue());
  if (auto gateway = service()) gateway->ConfirmPropertyWrite(dev.ThingId(), {{name, std::move(written), 0}});
  log.Debug("WriteProperty complete", String("property", name));
  return {};
}

Error coapAgent::HandleAction(const gateway::Action& action) {
  if (!action.has_id()) return agentkit::constants::ErrIdNotFound;
  const uint64_t thingId = action.id().thingid();
  const std::string& name = action.id().name();
  const Logger log = newLogger("action", thingId).With({String("action", name)});
  log.Debug("Handling action request");

  auto found = getDevice(thingId);
  if (found.error) {
    log.Debug("Device not found");
    sendActionResponse(action, api::REJECTED, "thing not found");
    return ErrDeviceNotFound;
  }
  device::Device& dev = *found.device;

  ActionResult result;
  Error err;
  if (auto it = actions_.find(name); it != actions_.end()) {
    log.Debug("Executing action");
    const google::protobuf::Value* input =
        action.has_request() && action.request().has_input() ? &action.request().input() : nullptr;
    result = it->second(*this, dev, input);
  } else {
    log.Debug("Unknown action");
    result = {api::REJECTED, "action not supported"};
    err = ErrActionNotSupported;
  }

  // After "connect" the device's first reading, which follows at once, reports the status.
  if (result.Status != api::REJECTED && name != "connect") {
    const std::string* text = result.Response.As<std::string>();
    HandleStatusUpdate(thingId, dev.Status(), text ? *text : agentkit::protoutils::Describe(result.Response));
  }
  sendActionResponse(action, result.Status, result.Response);
  return err;
}

void coapAgent::sendActionResponse(const gateway::Action& action, api::ResponseStatus status,
                                   const NativeValue& response) {
  auto gateway = service();
  if (!gateway) return;
  const std::string& actionId = action.has_request() ? action.request().action_id() : std::string();
  gateway->ResponseToAction(
      agentkit::protoutils::ActionResponse(action.id().thingid(), actionId, action.id().name(), status, response));
}

}  // namespace agent

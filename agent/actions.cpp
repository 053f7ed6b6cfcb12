#include "agent/actions.h"

#include "device/device.h"

namespace agent {

using agentkit::Error;

ActionResult Connect(ActionContext&, device::Device& device, const google::protobuf::Value*) {
  if (device.IsConnected()) return {api::REJECTED, kAlreadyConnected};
  return ConnectOutcome(device.Connect());
}

ActionResult ConnectOutcome(const Error& err) {
  if (err) return {api::FAILURE, err.Text()};
  return {api::SUCCESS, "successfully connected"};
}

ActionResult Disconnect(ActionContext&, device::Device& device, const google::protobuf::Value*) {
  if (!device.IsConnected()) return {api::REJECTED, "not connected"};
  if (Error err = device.Disconnect()) return {api::FAILURE, err.Text()};
  return {api::SUCCESS, "successfully disconnected"};
}

const ActionMapping& DefaultActions() {
  static const auto* actions = new ActionMapping{
      {"connect", Connect},
      {"disconnect", Disconnect},
      {"ping", Connect},
  };
  return *actions;
}

}  // namespace agent

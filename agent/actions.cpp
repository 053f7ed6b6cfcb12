/*
 * Runs the built-in actions against a device and hands each outcome to `done`: refusals and
 * disconnects before the function returns, a connect's result from the device's callback.
 */
#include "agent/actions.h"

#include "device/device.h"

namespace agent {

using agentkit::Error;

void Connect(ActionContext&, device::Device& device, const google::protobuf::Value*, ActionDone done) {
  if (device.IsConnected()) return done({api::REJECTED, kAlreadyConnected});
  // The callback takes over `done`, so nothing after this statement may call it.
  device.Connect([done = std::move(done)](const Error& err) {
    if (err) return done({api::FAILURE, err.Text()});
    done({api::SUCCESS, "successfully connected"});
  });
}

void Disconnect(ActionContext&, device::Device& device, const google::protobuf::Value*, ActionDone done) {
  if (!device.IsConnected()) return done({api::REJECTED, "not connected"});
  if (Error err = device.Disconnect()) return done({api::FAILURE, err.Text()});
  done({api::SUCCESS, "successfully disconnected"});
}

const ActionMapping& DefaultActions() {
  // Built once, on first use, and never destroyed, so the returned reference stays valid even
  // during static destruction.
  static const auto* actions = new ActionMapping{
      {"connect", Connect},
      {"disconnect", Disconnect},
      {"ping", Connect},
  };
  return *actions;
}

}  // namespace agent

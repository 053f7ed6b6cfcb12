// The agent's view of one CoAP thing.
#ifndef DEVICE_DEVICE_H_
#define DEVICE_DEVICE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <google/protobuf/struct.pb.h>

#include "agentkit/errors/error.h"
#include "agentkit/thingstate/thing_status.h"
#include "gateway/gateway.pb.h"

namespace device {

// Every operation may be called from any thread. Connect looks the device's host up and opens
// its socket; WriteProperty on a connected device waits for its PUT, bounded by the CoAP
// settings and ended at once by Disconnect; the other operations do not wait for the device.
class Device {
 public:
  // The item type's name in the agent's thing cache (every cached Device is a CoapDevice).
  static constexpr std::string_view kCacheTypeName = "device.coapDevice";

  virtual ~Device() = default;

  virtual agentkit::Error Connect() = 0;
  // Connect's work without waiting for the device's DTLS handshake: `done` gets what Connect
  // would return, perhaps later and on another thread. Until it has, the device's Connect,
  // ConnectThen and AwaitConnect wait for it, so one thing's actions keep their order;
  // Disconnect cancels it.
  virtual void ConnectThen(std::function<void(agentkit::Error)> done) { done(Connect()); }
  // Returns once a ConnectThen in progress has handed its result on.
  virtual void AwaitConnect() {}
  virtual agentkit::Error DeleteProperty(const std::string& name) = 0;
  virtual agentkit::Error Disconnect() = 0;
  virtual bool IsConnected() = 0;
  // The Save and Update operations always succeed; they say whether the stored state changed.
  virtual bool SaveConfiguration(const gateway::Config& config) = 0;
  virtual bool SaveProperty(const gateway::Property& property) = 0;
  virtual agentkit::thingstate::ThingStatus Status() = 0;
  virtual uint64_t ThingId() = 0;
  // `attributes` may be absent (nullptr).
  virtual bool UpdateAttributes(const google::protobuf::Struct* attributes) = 0;
  virtual agentkit::Error WriteProperty(const gateway::Write& write) = 0;
};

}  // namespace device

#endif  // DEVICE_DEVICE_H_

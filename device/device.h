// The agent's view of one CoAP thing.
#ifndef DEVICE_DEVICE_H_
#define DEVICE_DEVICE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <google/protobuf/struct.pb.h>

#include "agentkit/errors/error.h"
#include "agentkit/thingstate/thing_status.h"
#include "gateway/gateway.pb.h"

namespace device {

// Every operation may be called from any thread, and none waits for the device: Connect and
// WriteProperty run on the device's event loop (called elsewhere, they are posted there) and
// hand their outcome to a callback, which runs there too and must not block.
class Device {
 public:
  // The item type's name in the agent's thing cache (every cached Device is a CoapDevice).
  static constexpr std::string_view kCacheTypeName = "device.coapDevice";
  using Callback = std::function<void(const agentkit::Error& err)>;

  virtual ~Device() = default;

  // Connects the device. `opened`, when given, learns first whether the connection opened (the
  // address resolved, the socket made) and whether a handshake follows; `done` gets the outcome
  // of the whole connect. A Disconnect before `done` cancels the connect.
  using Opened = std::function<void(const agentkit::Error& err, bool handshake)>;
  virtual void Connect(Callback done, Opened opened = nullptr) = 0;
  virtual agentkit::Error DeleteProperty(const std::string& name) = 0;
  virtual agentkit::Error Disconnect() = 0;
  virtual bool IsConnected() = 0;
  // The Save and Update operations always succeed; they say whether the stored state changed.
  virtual bool SaveConfiguration(const gateway::Config& config) = 0;
  virtual bool SaveProperty(const gateway::Property& property) = 0;
  virtual agentkit::thingstate::ThingStatus Status() = 0;
  // The polling rate of its configuration (zero before one is saved).
  virtual std::chrono::nanoseconds PollingRate() = 0;
  virtual uint64_t ThingId() = 0;
  // `attributes` may be absent (nullptr).
  virtual bool UpdateAttributes(const google::protobuf::Struct* attributes) = 0;
  // Stores the written value and, when connected, sends it; `done` gets the outcome.
  virtual void WriteProperty(const gateway::Write& write, Callback done) = 0;
};

}  // namespace device

#endif  // DEVICE_DEVICE_H_

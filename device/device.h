// The agent's view of one CoAP thing.
#ifndef DEVICE_DEVICE_H_
#define DEVICE_DEVICE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/struct.pb.h>

#include "agentkit/constants/error.h"
#include "agentkit/constants/result.h"
#include "agentkit/thingstate/thing_status.h"
#include "gateway/gateway.pb.h"
#include "polling/fetcher.h"

namespace device {

// (property record or absent, error) of FindProperty. The record is a snapshot: the device
// replaces its stored records instead of changing them, so a returned record never changes.
struct PropertyResult {
  std::shared_ptr<const gateway::Property> property;
  agentkit::Error error;
};

// Every operation may be called from any thread. The operations that make CoAP requests
// (FindProperty on a connected device, WriteProperty, DeleteProperty, ReadAll) block for as
// long as those take, bounded by the CoAP client's settings and ended at once by Disconnect.
class Device : public polling::Fetcher {
 public:
  // The item type's name in the agent's thing cache (every cached Device is a CoapDevice).
  static constexpr std::string_view kCacheTypeName = "device.coapDevice";

  ~Device() override = default;

  virtual bool AutoReconnect() = 0;
  // ErrConfigNotFound before a configuration is saved; ErrConfigEmpty for one without members.
  virtual agentkit::Result<google::protobuf::Struct> ConfigurationValue() = 0;
  virtual agentkit::Error Connect() = 0;
  virtual agentkit::Error DeleteProperty(const std::string& name) = 0;
  virtual agentkit::Error Disconnect() = 0;
  virtual void EnableAutoReconnect(bool enable) = 0;
  virtual PropertyResult FindProperty(const std::string& name) = 0;
  virtual bool IsConnected() = 0;
  polling::Reading ReadAll() override = 0;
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

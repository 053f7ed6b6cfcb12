// One reading of a device's properties as it reaches the agent: a poll of its polled properties,
// or one notification (or registration answer) of an observed property.
#ifndef DEVICE_READING_H_
#define DEVICE_READING_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agentkit/errors/error.h"
#include "agentkit/protoutils/native_value.h"

namespace device {

class Device;

// Property name to the value decoded from its payload.
using ValueMap = std::map<std::string, agentkit::protoutils::NativeValue>;

// `values` is absent when the reading failed as a whole (the device is unreachable); `error`
// is empty when every property was read. A partial failure has both.
struct Reading {
  std::optional<ValueMap> values;
  agentkit::Error error;
};

// Receives a device's readings, polled and observed, on the event loop thread, each source's in
// order; it must not block. The device is valid for the call (it cannot finish disconnecting
// while its reading is handled). `inFlight` is held until the reading has reached the gateway
// (or was dropped): until then the source's next reading waits (see device/outlet.h).
using ReadingHandler = std::function<void(Device& device, Reading reading, std::shared_ptr<const void> inFlight)>;

}  // namespace device

#endif  // DEVICE_READING_H_

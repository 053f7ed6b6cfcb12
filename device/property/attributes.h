// What a property's attributes yield for reading and writing it over CoAP.
#ifndef DEVICE_PROPERTY_ATTRIBUTES_H_
#define DEVICE_PROPERTY_ATTRIBUTES_H_

#include <optional>
#include <string>

#include "agentkit/errors/error.h"
#include "agentkit/errors/result.h"
#include "device/encoding/converter.h"
#include "gateway/gateway.pb.h"

namespace device::property {

struct Attributes {
  std::string Path;                     // the CoAP resource path
  encoding::FromBytesFunc FromBytes;    // decoder of the property's data type
  encoding::ToBytesFunc ToBytes;        // encoder of the property's data type
  // "observe" when it is a boolean: true observes instead of polling, false polls; absent (or
  // any other value) leaves it to the device's discovery, when enabled, and polls otherwise.
  std::optional<bool> Observe;
};

// ErrAttributesMissing when the property has no attributes struct or an empty one;
// ErrPathAttributeMissing when "path" is absent, not a text, or the empty text. Otherwise the
// path, the codec pair of the property's data type code, and "observe" when it is a boolean.
// No other attribute is read: every write carries content format 0.
agentkit::Result<Attributes> ExtractServiceAttributes(const gateway::Property& property);

}  // namespace device::property

#endif  // DEVICE_PROPERTY_ATTRIBUTES_H_

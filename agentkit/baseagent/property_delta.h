// One property change handed to the outbound service.
#ifndef AGENTKIT_BASEAGENT_PROPERTY_DELTA_H_
#define AGENTKIT_BASEAGENT_PROPERTY_DELTA_H_

#include <cstdint>
#include <string>

#include "agentkit/protoutils/native_value.h"

namespace agentkit::baseagent {

struct PropertyDelta {
  std::string Name;              // a delta with an empty name is dropped
  protoutils::NativeValue Value; // a protocol value is passed through unchanged
  int64_t Timestamp = 0;         // ms since the Unix epoch; 0 or less: when the update is built
};

}  // namespace agentkit::baseagent

#endif  // AGENTKIT_BASEAGENT_PROPERTY_DELTA_H_

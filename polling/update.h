// One reading of all of a device's property values, as the polling subscription hands it on.
#ifndef POLLING_UPDATE_H_
#define POLLING_UPDATE_H_

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agentkit/constants/error.h"
#include "agentkit/protoutils/native_value.h"

namespace polling {

// Property name to value.
using ValueMap = std::map<std::string, agentkit::protoutils::NativeValue>;

// `Values` is absent when the reading failed as a whole; `Error` is empty when every
// property was read (a partial failure has both). One Update is made per fetch and handed
// on as std::shared_ptr<Update>; after hand-over the reader owns it.
struct Update {
  std::optional<ValueMap> Values;
  agentkit::Error Error;
  // Held by whoever passes the reading on until it has been delivered (the gateway call has
  // completed); its release lets a device that reached its bound of undelivered readings poll
  // again. May be null.
  std::shared_ptr<const void> InFlight;
};

}  // namespace polling

#endif  // POLLING_UPDATE_H_

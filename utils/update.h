// One reading of all of a device's property values, as the polling subscription hands it on.
#ifndef UTILS_RESULT_H_
#define UTILS_RESULT_H_

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agentkit/constants/error.h"
#include "agentkit/protoutils/native_value.h"

namespace utils {

// Property name to value.
using ValueMap = std::map<std::string, agentkit::protoutils::NativeValue>;

// `Values` is absent when the reading failed as a whole; `Error` is empty when every
// property was read (a partial failure has both). One Result is made per fetch and handed
// on as std::shared_ptr<Result>; after hand-over the reader owns it.
struct Result {
  std::optional<ValueMap> Values;
  agentkit::Error Error;
  // Held by whoever passes the reading on until it has been delivered (the gateway call has
  // completed); its release lets a device that reached its bound of undelivered readings poll
  // again. May be null.
  std::shared_ptr<const void> InFlight;
};

}  // namespace utils

#endif  // UTILS_RESULT_H_

// The one wall clock of the gateway wire's timestamps.
#ifndef AGENTKIT_UTILS_CLOCK_H_
#define AGENTKIT_UTILS_CLOCK_H_

#include <cstdint>

namespace agentkit::utils {

// The wall-clock time in whole milliseconds since the Unix epoch, truncated toward zero.
// Every timestamp on the gateway wire comes from here.
int64_t UnixMilli();

}  // namespace agentkit::utils

#endif  // AGENTKIT_UTILS_CLOCK_H_

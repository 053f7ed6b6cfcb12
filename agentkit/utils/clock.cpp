/*
 * Reads the system clock, which can jump when the host's time is set.
 */
#include "agentkit/utils/clock.h"

#include <chrono>

namespace agentkit::utils {

int64_t UnixMilli() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace agentkit::utils

// The record of what the agent last told the gateway about a thing's status.
#ifndef AGENT_STATUS_REPORT_H_
#define AGENT_STATUS_REPORT_H_

#include <cstdint>
#include <string>

#include "agentkit/thingstate/thing_status.h"

namespace agent {

// The last status report sent to the gateway for one thing.
struct StatusReport {
  agentkit::thingstate::ThingStatus Status;
  std::string Reason;
  friend bool operator==(const StatusReport&, const StatusReport&) = default;
};

}  // namespace agent

#endif  // AGENT_STATUS_REPORT_H_

// The record of what the agent last told the gateway about a thing's status.
#ifndef AGENT_STATE_UPDATES_H_
#define AGENT_STATE_UPDATES_H_

#include <cstdint>
#include <map>
#include <string>

#include "agentkit/thingstate/thing_status.h"

namespace agent {

// The last status report sent to the gateway for one thing.
struct StateUpdate {
  agentkit::thingstate::ThingStatus Status;
  std::string Reason;
  friend bool operator==(const StateUpdate&, const StateUpdate&) = default;
};

// Thing id to its last report. Entries are added or replaced, never removed: they outlive the
// deletion of their thing and the end of a gateway connection.
using StateUpdates = std::map<uint64_t, StateUpdate>;

}  // namespace agent

#endif  // AGENT_STATE_UPDATES_H_

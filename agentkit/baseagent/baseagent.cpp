// The interfaces' out-of-line destructors, which anchor their vtables here.
#include "agentkit/baseagent/base_agent.h"
#include "agentkit/baseagent/service.h"

namespace agentkit::baseagent {

BaseAgent::~BaseAgent() = default;
Service::~Service() = default;

}  // namespace agentkit::baseagent

// BaseAgent: the agent as the gateway link drives it.
//
// The gateway link calls Initialize once at the start of each gateway connection, then the
// handlers one at a time from the connection's stream thread, then Close once after the
// connection's threads have all been joined. A handler's error becomes the FAILURE text of the
// command's acknowledgement. HandleAction queues the action and returns at once: the agent
// answers it itself when it has run (held-back actions are handed over on READY this way, and
// READY is acknowledged once they are). Implementations must not throw.
#ifndef AGENTKIT_BASEAGENT_BASE_AGENT_H_
#define AGENTKIT_BASEAGENT_BASE_AGENT_H_

#include <memory>

#include "agentkit/errors/error.h"
#include "agentkit/runtime/scope.h"

namespace gateway {
class Action;
class ComState;
class Config;
class Delete;
class Property;
class Thing;
class Write;
}  // namespace gateway

namespace agentkit::baseagent {

class Service;

class BaseAgent {
 public:
  virtual ~BaseAgent();

  // The connection has ended: release everything the connection gave the agent.
  virtual Error Close() = 0;
  virtual Error HandleAction(const gateway::Action& action) = 0;
  virtual Error HandleComState(const gateway::ComState& state) = 0;
  virtual Error HandleConfiguration(const gateway::Config& config) = 0;
  virtual Error HandleDelete(const gateway::Delete& del) = 0;
  virtual Error HandleProperty(const gateway::Property& property) = 0;
  virtual Error HandleThing(const gateway::Thing& thing) = 0;
  virtual Error HandleWrite(const gateway::Write& write) = 0;
  // A connection starts. `scope` ends with the connection. `service` reaches the gateway; it
  // is bound to the new connection only after Initialize returns, so Initialize must not
  // send through it.
  virtual Error Initialize(runtime::ScopePtr scope, std::shared_ptr<Service> service) = 0;
};

}  // namespace agentkit::baseagent

#endif  // AGENTKIT_BASEAGENT_BASE_AGENT_H_

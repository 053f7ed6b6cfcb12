/*
 * Forwards each non-null polling update to the agent, which the lock keeps alive meanwhile.
 */
#include "agent/subscriber.h"

#include "agent/agent.h"

namespace agent {

void Subscriber::Notify(std::shared_ptr<polling::Update> update) {
  if (!update) return;
  if (auto agent = agent_.lock()) agent->HandleMultiRead(thingId_, update->Values, update->Error, update->InFlight);
}

}  // namespace agent

// Subscriber: the bridge from one device's readings to the agent that reports them.
#ifndef AGENT_SUBSCRIBER_H_
#define AGENT_SUBSCRIBER_H_

#include <cstdint>
#include <memory>

#include "polling/subscriber.h"

namespace agent {

class CoapAgent;

// The agent's receiver of one thing's polling results, handed to the thing's device. It holds
// the agent weakly: a result that arrives after the agent is gone is dropped.
class Subscriber final : public polling::Subscriber {
 public:
  Subscriber(uint64_t thingId, std::weak_ptr<CoapAgent> agent) : thingId_(thingId), agent_(std::move(agent)) {}
  // Hands the result to the agent's HandleMultiRead.
  void Notify(std::shared_ptr<polling::Update> update) override;

 private:
  const uint64_t thingId_;
  const std::weak_ptr<CoapAgent> agent_;
};

}  // namespace agent

#endif  // AGENT_SUBSCRIBER_H_

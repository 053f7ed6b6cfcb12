// A running source of polling results.
#ifndef POLLING_SUBSCRIPTION_H_
#define POLLING_SUBSCRIPTION_H_

#include <memory>

#include "agentkit/runtime/queue.h"
#include "polling/update.h"

namespace polling {

using UpdateQueue = agentkit::runtime::Queue<std::shared_ptr<Update>>;

class Subscription {
 public:
  virtual ~Subscription() = default;
  // Stops the subscription and returns once it has stopped; Updates() then shows its end.
  virtual void Close() = 0;
  // The receiving end of the results, in fetch order; only taking from it is meant. Valid
  // as long as the subscription object lives.
  virtual UpdateQueue& Updates() = 0;
};

}  // namespace polling

#endif  // POLLING_SUBSCRIPTION_H_

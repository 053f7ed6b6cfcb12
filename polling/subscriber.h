// The receiver of polling results.
#ifndef POLLING_SUBSCRIBER_H_
#define POLLING_SUBSCRIBER_H_

#include <memory>

#include "polling/update.h"

namespace polling {

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Takes one result; called for each result in fetch order, one at a time.
  virtual void Notify(std::shared_ptr<Update> result) = 0;
};

}  // namespace polling

#endif  // POLLING_SUBSCRIBER_H_

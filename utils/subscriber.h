// The receiver of polling results.
#ifndef UTILS_SUBSCRIBER_H_
#define UTILS_SUBSCRIBER_H_

#include <memory>

#include "utils/update.h"

namespace utils {

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Takes one result; called for each result in fetch order, one at a time.
  virtual void Notify(std::shared_ptr<Update> result) = 0;
};

}  // namespace utils

#endif  // UTILS_SUBSCRIBER_H_

// The side of a device that the polling subscription reads from.
#ifndef POLLING_FETCHER_H_
#define POLLING_FETCHER_H_

#include <optional>

#include "agentkit/constants/error.h"
#include "polling/update.h"

namespace polling {

// What one ReadAll returns: the values (absent when nothing could be read) and the error.
struct Reading {
  std::optional<ValueMap> Values;
  agentkit::Error Error;
};

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // Reads every property once. Called on the polling thread, one call at a time; it may
  // block for as long as its requests take (which delays Close by as much), and it must not
  // throw.
  virtual Reading ReadAll() = 0;
};

}  // namespace polling

#endif  // POLLING_FETCHER_H_

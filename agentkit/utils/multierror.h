// MultiError collects the failures of the steps of one operation: every step is attempted,
// each result is appended (successes vanish), and Return() gives the operation's result.
#ifndef AGENTKIT_UTILS_MULTIERROR_H_
#define AGENTKIT_UTILS_MULTIERROR_H_

#include <initializer_list>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agentkit/errors/error.h"
#include "agentkit/runtime/thread_annotations.h"

namespace agentkit::utils {

// Renders a list of errors: "" for none, the error's own text for one, otherwise
// "%d Errors:" followed by "\n%2.d: %s" per error, sorted by text byte-wise.
std::string RenderErrors(const std::vector<agentkit::Error>& errors);

// Thread-safe: Append excludes every other operation; the readers may run together.
class MultiError {
 public:
  MultiError() = default;
  MultiError(const MultiError&) = delete;
  MultiError& operator=(const MultiError&) = delete;

  // Appends each present error in the order given; absent errors are skipped.
  void Append(std::initializer_list<agentkit::Error> errors);
  void Append(const agentkit::Error& error) { Append({error}); }
  bool Empty() const;
  // Absent when nothing was collected; otherwise a snapshot error holding a copy of the list
  // (later appends do not change it) whose text is the rendering.
  agentkit::Error Return() const;
  // The rendered text of what has been collected so far.
  std::string Error() const;

 private:
  // Guarded by mu_.
  mutable runtime::SharedMutex mu_;
  std::vector<agentkit::Error> errors_ GUARDED_BY(mu_);
};

}  // namespace agentkit::utils

#endif  // AGENTKIT_UTILS_MULTIERROR_H_

// Delivery of termination signals to a queue.
//
// main blocks the signals before any thread exists, so every thread (gRPC's, libcoap's, the
// tests') inherits the mask and none of them is interrupted; one named thread then takes the
// signals with sigtimedwait and offers each to a queue.
#ifndef AGENTKIT_RUNTIME_SIGNALS_H_
#define AGENTKIT_RUNTIME_SIGNALS_H_

#include <memory>
#include <thread>
#include <vector>

#include "agentkit/runtime/queue.h"

namespace agentkit::runtime {

// Interrupt, termination, hang-up, quit and abort, in that order. (The kill signal cannot be
// caught and ends the process at once.)
const std::vector<int>& TerminationSignals();

// Blocks the termination signals in the calling thread and in the threads it starts later.
void BlockTerminationSignals();

// While alive, offers every termination signal that reaches the process to `out`. A signal
// that finds the queue full is dropped: a second signal during shutdown has no further
// effect. The destructor stops and joins the thread (within about 100 ms).
class SignalNotifier {
 public:
  explicit SignalNotifier(std::shared_ptr<Queue<int>> out);
  ~SignalNotifier();
  SignalNotifier(const SignalNotifier&) = delete;
  SignalNotifier& operator=(const SignalNotifier&) = delete;

 private:
  std::shared_ptr<Queue<int>> out_;
  std::jthread thread_;
};

}  // namespace agentkit::runtime

#endif  // AGENTKIT_RUNTIME_SIGNALS_H_

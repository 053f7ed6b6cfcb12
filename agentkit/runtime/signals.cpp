/*
 * Turns termination signals into queue entries. One list fills both the blocked mask and the set
 * waited for, so the two agree. BlockTerminationSignals has to run before other threads start,
 * since a thread that leaves a signal unblocked could receive it instead of the notifier's.
 */
#include "agentkit/runtime/signals.h"

#include <pthread.h>
#include <signal.h>

#include <ctime>

#include "agentkit/runtime/thread.h"

namespace agentkit::runtime {
namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : TerminationSignals()) sigaddset(&set, signal);
  return set;
}

}  // namespace

const std::vector<int>& TerminationSignals() {
  static const auto* signals = new std::vector<int>{SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT};
  return *signals;
}

void BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalNotifier::SignalNotifier(std::shared_ptr<Queue<int>> out) : out_(std::move(out)) {
  thread_ = std::jthread([queue = out_](std::stop_token stop) {
    SetCurrentThreadName("signals");
    const sigset_t set = TerminationSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // sigtimedwait takes only blocked signals
    const timespec slice{0, 100 * 1000 * 1000};
    while (!stop.stop_requested()) {
      // Returns -1 when the 100 ms slice ends without a signal, and the loop then checks for a
      // stop request.
      const int signal = sigtimedwait(&set, nullptr, &slice);
      if (signal > 0) queue->Offer(signal);
    }
  });
}

SignalNotifier::~SignalNotifier() {
  thread_.request_stop();
}  // thread_ joins here

}  // namespace agentkit::runtime

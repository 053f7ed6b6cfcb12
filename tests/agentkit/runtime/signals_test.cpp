#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agentkit/runtime/signals.h"
#include "tests/support/poll_until.h"

namespace agentkit::runtime {
namespace {

using namespace std::chrono_literals;

// Blocks the signals before main starts any thread, as the agent's main does.
const bool blocked = [] {
  BlockTerminationSignals();
  return true;
}();

// Whether `signal` waits to be taken (it is blocked everywhere, so it stays pending until the
// notifier's thread takes it).
bool Pending(int signal) {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, signal) == 1;
}

TEST(SignalsTest, TerminationSignalsReachTheQueueAndASecondIsDropped) {
  ASSERT_TRUE(blocked);
  auto queue = std::make_shared<Queue<int>>(1);
  {
    SignalNotifier notifier(queue);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    auto scope = Scope::WithTimeout(Scope::Root(), 5s);
    EXPECT_EQ(queue->Take(scope), SIGTERM);
    ASSERT_EQ(kill(getpid(), SIGHUP), 0);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    // Both taken by the notifier: the first is in the queue, the second found it full.
    EXPECT_TRUE(tests::support::PollUntil(
        [&] { return queue->Size() == 1 && !Pending(SIGHUP) && !Pending(SIGINT); }, 5s));
  }  // the notifier stops and joins
  EXPECT_EQ(queue->Size(), 1u);
  EXPECT_EQ(queue->TryTake(), SIGHUP);
}

}  // namespace
}  // namespace agentkit::runtime

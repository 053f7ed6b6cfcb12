#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agentkit/runtime/signals.h"

namespace agentkit::runtime {
namespace {

using namespace std::chrono_literals;

// Blocks the signals before main starts any thread, as the agent's main does.
const bool blocked = [] {
  BlockTerminationSignals();
  return true;
}();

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
    std::this_thread::sleep_for(300ms);
  }  // the notifier stops and joins
  EXPECT_EQ(queue->Size(), 1u);
}

}  // namespace
}  // namespace agentkit::runtime

/*
 * Checks a retry policy with growing waits and a limited budget, first step by step and then
 * through Until, which drives the attempts. Retry spends one unit of the budget and doubles the
 * wait up to a cap, while a long enough pause or Reset starts the sequence again. The step-by-step
 * tests run on a manual clock, so waits of seconds take no real time. Until ends on success, a
 * spent budget or the end of its scope.
 */
#include "agentkit/utils/retry.h"

#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace agentkit::utils {
namespace {

using namespace std::chrono_literals;
using runtime::ManualTime;

TEST(RetryHandler, QuickBreaksDoubleUpToTheCapUntilTheBudgetIsSpent) {
  ManualTime clock;
  // The arguments are the retry budget, the cap on the wait, the first wait and the clock.
  RetryHandler h = NewRetryHandler(10, 60s, 1s, clock);
  EXPECT_EQ(h.WaitTime(), 1s);
  EXPECT_EQ(h.Retries(), 0u);
  // The first wait of 1s is seen before any Retry, so the list starts at its double. After 32s the
  // next double would be 64s, which the cap cuts to 60s.
  const std::vector<std::chrono::seconds> want = {2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s, 60s};
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_FALSE(h.Retry()) << i;
    EXPECT_EQ(h.WaitTime(), want[i]) << i;
    EXPECT_EQ(h.Retries(), i + 1);
  }
  // The eleventh call exceeds the budget of ten.
  Error spent = h.Retry();
  EXPECT_EQ(spent, ErrMaxRetries);
  EXPECT_EQ(spent.Text(), "max retries reached");
  // A failed Retry changes nothing.
  EXPECT_EQ(h.WaitTime(), 60s);
  EXPECT_EQ(h.Retries(), 10u);
}

TEST(RetryHandler, AQuietPeriodLongerThanTheWaitRestartsTheSequence) {
  ManualTime clock;
  RetryHandler h = NewRetryHandler(10, 60s, 1s, clock);
  ASSERT_FALSE(h.Retry());  // 2 s
  ASSERT_FALSE(h.Retry());  // 4 s
  EXPECT_EQ(h.WaitTime(), 4s);
  h.Update();
  clock.Advance(4s);  // exactly the wait: not longer, no reset
  ASSERT_FALSE(h.Retry());
  EXPECT_EQ(h.WaitTime(), 8s);
  EXPECT_EQ(h.Retries(), 3u);

  h.Update();
  // One nanosecond beyond the wait of 8s is enough to restart.
  clock.Advance(8s + 1ns);
  ASSERT_FALSE(h.Retry());
  EXPECT_EQ(h.WaitTime(), 1s);
  // The Retry that notices the pause counts as the first of the new sequence, but it leaves the
  // wait at 1s. On a new handler the first Retry already doubles it to 2s.
  EXPECT_EQ(h.Retries(), 1u);
  ASSERT_FALSE(h.Retry());
  EXPECT_EQ(h.WaitTime(), 2s);
  EXPECT_EQ(h.Retries(), 2u);
}

TEST(RetryHandler, ResetRestoresTheNewState) {
  ManualTime clock;
  RetryHandler h = NewRetryHandler(3, 10s, 4s, clock);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(h.Retry());
  EXPECT_EQ(h.Retry(), ErrMaxRetries);
  // Much shorter than the current wait of 10s, so the restart below comes from Reset and not from
  // a quiet period.
  clock.Advance(1s);
  h.Reset();
  EXPECT_EQ(h.Retries(), 0u);
  EXPECT_EQ(h.WaitTime(), 4s);
  ASSERT_FALSE(h.Retry());
  EXPECT_EQ(h.WaitTime(), 8s);  // twice the first wait
  ASSERT_FALSE(h.Retry());
  EXPECT_EQ(h.WaitTime(), 10s);  // capped
}

// Until waits on the handler's clock: the steady one here, for waits of milliseconds.
TEST(RetryHandler, UntilRetriesWithWaitsAndStopsOnSuccess) {
  RetryHandler h = NewRetryHandler(5, 8ms, 1ms);
  int calls = 0;
  std::vector<unsigned> preWaits;
  const Error failing = Error::New("not yet");
  Retry step;
  step.Context = runtime::Scope::Root();
  step.Execute = [&](const runtime::ScopePtr& scope) {
    EXPECT_EQ(scope, step.Context);
    // Fails on calls 1 and 2 and succeeds on call 3.
    return ++calls < 3 ? failing : Error{};
  };
  step.PreWait = [&](unsigned retries, const Error& err) {
    EXPECT_EQ(err, failing);
    preWaits.push_back(retries);
  };
  step.PreFail = [&](const Error&) { ADD_FAILURE() << "budget not spent"; };
  EXPECT_FALSE(h.Until(step));
  EXPECT_EQ(calls, 3);
  // PreWait gets the number of retries made before the wait, starting at 0. The successful third
  // attempt has no wait after it.
  EXPECT_EQ(preWaits, (std::vector<unsigned>{0, 1}));
}

TEST(RetryHandler, UntilReportsTheSpentBudget) {
  RetryHandler h = NewRetryHandler(2, 4ms, 1ms);
  int calls = 0;
  Error failed;
  Retry step;
  // Context is left unset here; Until runs without one.
  step.Execute = [&](const runtime::ScopePtr&) {
    ++calls;
    return Error::New("never");
  };
  step.PreFail = [&](const Error& err) { failed = err; };
  EXPECT_EQ(h.Until(step), ErrMaxRetries);
  // PreFail receives the budget error, not the "never" of the last attempt.
  EXPECT_EQ(failed, ErrMaxRetries);
  EXPECT_EQ(calls, 3);  // the first attempt and two retries
}

TEST(RetryHandler, UntilEndsWithTheScope) {
  RetryHandler h = NewRetryHandler(5, std::chrono::hours(1), std::chrono::hours(1));
  auto scope = runtime::Scope::Root();
  Retry step;
  step.Context = scope;
  step.Execute = [](const runtime::ScopePtr&) { return Error::New("down"); };
  // Cancelled once the first attempt has failed, so Until is at (or entering) its hour-long wait.
  std::promise<void> failedOnce;
  step.PreWait = [&](unsigned retries, const Error&) {
    // Only the first failure may signal, because a second set_value on the same promise throws.
    if (retries == 0) failedOnce.set_value();
  };
  std::thread canceller([&, failed = failedOnce.get_future()] {
    EXPECT_EQ(failed.wait_for(5s), std::future_status::ready);
    scope->Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  // The result is the scope's error and not the attempt's "down", so a caller can tell
  // cancellation from failure.
  EXPECT_EQ(h.Until(step), runtime::ErrCanceled);
  // The wait would last an hour, so returning within seconds shows that the cancel cut it short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  canceller.join();
}

}  // namespace
}  // namespace agentkit::utils

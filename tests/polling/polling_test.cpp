/*
 * Checks a polling subscription against a scripted fetcher: a loop calls ReadAll, queues each
 * result for Updates(), waits for the given rate and repeats until Close. The fetches run on
 * another thread than the test, so the tests control timing by blocking a chosen fetch, which
 * freezes the queue at a known length, or by checking a condition until a time limit. A blocked
 * fetch has to be released before the test's own thread calls Close, and the fetcher is declared
 * first so that it outlives the subscription that uses it.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "polling/polling.h"

namespace polling {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using agentkit::Error;

// Counts its fetches and returns the fetch number as the value "n". Fetch number `blockAt`
// (if any) waits until Release(); `duration` makes every fetch take that long.
class FakeFetcher : public Fetcher {
 public:
  // These settings are read by the polling thread without a lock, so set them before the
  // subscription is created.
  std::chrono::milliseconds duration{0};
  // Fetch numbers start at 1, so 0 blocks none.
  int blockAt = 0;
  Error failWith;
  std::function<void(int)> onFetch;  // runs inside the fetch

  Reading ReadAll() override {
    const Clock::time_point start = Clock::now();
    // Counted at the start, so Calls() includes a fetch that is still blocked or sleeping.
    const int n = ++calls_;
    if (onFetch) onFetch(n);
    if (n == blockAt) {
      std::unique_lock lock(mu_);
      blocked_ = true;
      cv_.notify_all();
      // The wait gives up mu_, which lets Release() take it. Since released_ is a flag that stays
      // set, a Release() that comes before the wait is not lost.
      cv_.wait(lock, [&] { return released_; });
    }
    if (duration > 0ms) std::this_thread::sleep_for(duration);
    {
      // Both times are stored together once the fetch is done, so Starts() and Ends() have equal
      // lengths and index i is the same fetch in each. A blocked fetch is in neither.
      std::lock_guard lock(mu_);
      starts_.push_back(start);
      ends_.push_back(Clock::now());
    }
    if (failWith) return {std::nullopt, failWith};
    return {ValueMap{{"n", n}}, {}};
  }

  int Calls() const { return calls_; }
  // Waits (at most 5 s) until the blocking fetch has started.
  bool WaitBlocked() {
    std::unique_lock lock(mu_);
    // Returns the flag's value when the time runs out, so false means the fetch was not reached.
    return cv_.wait_for(lock, 5s, [&] { return blocked_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<Clock::time_point> Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  std::vector<Clock::time_point> Ends() {
    std::lock_guard lock(mu_);
    return ends_;
  }

 private:
  // Atomic because tests read it without mu_ while the loop is fetching.
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool blocked_ = false;   // guarded by mu_
  bool released_ = false;  // guarded by mu_
  std::vector<Clock::time_point> starts_, ends_;  // guarded by mu_
};

// Returns the fetch number a result carries. A result without values fails the test and gives -1,
// which no fetch number equals.
int Number(const std::shared_ptr<Update>& result) {
  EXPECT_TRUE(result->Values.has_value());
  if (!result->Values) return -1;
  return *result->Values->at("n").As<int32_t>();
}

// Tests the condition before the clock, so it is evaluated at least once, then about every
// millisecond until the limit has passed.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const Clock::time_point end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Rounds down to whole milliseconds: 99.9 ms is reported as 99.
template <typename F>
std::chrono::milliseconds Timed(F&& f) {
  const Clock::time_point start = Clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(PollingTest, AFailingFetcherYieldsOneResultPerCycle) {
  const Error failure = Error::New("device unreachable");
  FakeFetcher fetcher;
  fetcher.failWith = failure;
  // The sixth fetch holds the loop, so exactly the results of fetches 1 to 5 are queued and the
  // size check does not race with new ones.
  fetcher.blockAt = 6;
  auto subscription = NewPollingSubscription(1ms, fetcher);
  ASSERT_TRUE(fetcher.WaitBlocked());
  // Five complete cycles, five results, each with the error and no values.
  ASSERT_EQ(subscription->Updates().Size(), 5u);
  for (int i = 0; i < 5; ++i) {
    auto result = subscription->Updates().TryTake();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE((*result)->Values.has_value());
    EXPECT_EQ((*result)->Error, failure);
  }
  // Close waits for a running fetch, so without this release it would not return.
  fetcher.Release();
  subscription->Close();
}

TEST(PollingTest, WithoutAReaderResultsAccumulateInFetchOrder) {
  FakeFetcher fetcher;
  // Fetches 1 to 20 complete and the 21st stops the loop, which would otherwise keep adding
  // results at rate zero.
  fetcher.blockAt = 21;
  auto subscription = NewPollingSubscription(0ms, fetcher);
  ASSERT_TRUE(fetcher.WaitBlocked());
  ASSERT_EQ(subscription->Updates().Size(), 20u);
  for (int n = 1; n <= 20; ++n) {
    auto result = subscription->Updates().TryTake();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(Number(*result), n);
    EXPECT_FALSE((*result)->Error);
  }
  fetcher.Release();
  subscription->Close();
}

TEST(PollingTest, CloseDuringAFetchReturnsOnlyAfterThatFetch) {
  FakeFetcher fetcher;
  fetcher.blockAt = 1;
  auto subscription = NewPollingSubscription(1ms, fetcher);
  ASSERT_TRUE(fetcher.WaitBlocked());
  std::atomic<bool> closed{false};
  Clock::time_point closeReturned;
  std::thread closer([&] {
    subscription->Close();
    closeReturned = Clock::now();
    closed = true;
  });
  // Gives the other thread time to enter Close. If it starts late, the check below proves less but
  // does not fail wrongly.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed) << "Close returned while the fetch was still running";
  fetcher.Release();
  // The join also makes closeReturned, which is not atomic, readable here.
  closer.join();
  ASSERT_EQ(fetcher.Ends().size(), 1u);
  EXPECT_LE(fetcher.Ends()[0], closeReturned);
  // No fetch after Close, and the fetch's result was not delivered since nobody took it.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fetcher.Calls(), 1);
  EXPECT_EQ(subscription->Updates().Take(), std::nullopt);
}

TEST(PollingTest, AfterCloseAReaderSeesTheEndAtOnceThoughResultsWerePending) {
  FakeFetcher fetcher;
  auto subscription = NewPollingSubscription(1ms, fetcher);
  ASSERT_TRUE(Eventually([&] { return subscription->Updates().Size() >= 3; }));
  subscription->Close();
  // Read after Close has returned, so a later increase can only come from a loop that is still
  // running.
  const int calls = fetcher.Calls();
  std::optional<std::shared_ptr<Update>> taken;
  EXPECT_LT(Timed([&] { taken = subscription->Updates().Take(); }), 100ms);
  EXPECT_EQ(taken, std::nullopt);
  EXPECT_TRUE(subscription->Updates().Drained());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fetcher.Calls(), calls);
}

TEST(PollingTest, AReaderBlockedInTakeIsWokenByClose) {
  FakeFetcher fetcher;
  auto subscription = NewPollingSubscription(1h, fetcher);
  // Empties the queue. The next fetch is an hour away, so the reader's Take has nothing to return
  // until Close.
  ASSERT_TRUE(subscription->Updates().Take().has_value());  // the first fetch, at once
  auto reader = std::async(std::launch::async, [&] { return subscription->Updates().Take(); });
  std::this_thread::sleep_for(20ms);
  // The loop waits for an hour; Close must not wait for that.
  EXPECT_LT(Timed([&] { subscription->Close(); }), 1s);
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reader.get(), std::nullopt);
  EXPECT_EQ(fetcher.Calls(), 1);
}

TEST(PollingTest, RateZeroStillDeliversAndCloses) {
  FakeFetcher fetcher;
  auto subscription = NewPollingSubscription(0ns, fetcher);
  // Every result, in order, none lost, while fetching runs back to back.
  for (int n = 1; n <= 200; ++n) {
    auto result = subscription->Updates().Take();
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(Number(*result), n);
  }
  // At rate zero the loop has no wait that Close could interrupt, so it has to notice the close
  // between fetches.
  EXPECT_LT(Timed([&] { subscription->Close(); }), 1s);
  EXPECT_EQ(subscription->Updates().Take(), std::nullopt);
}

TEST(PollingTest, ASlowReaderDoesNotSlowFetching) {
  FakeFetcher fetcher;
  auto subscription = NewPollingSubscription(2ms, fetcher);
  for (int n = 1; n <= 5; ++n) {
    auto result = subscription->Updates().Take();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(Number(*result), n);  // oldest first, none skipped
    std::this_thread::sleep_for(40ms);
  }
  // 200 ms of reading; at a 2 ms rate the fetcher ran far more often than five times.
  EXPECT_GT(fetcher.Calls(), 20);
  EXPECT_GT(subscription->Updates().Size(), 10u);
  subscription->Close();
}

TEST(PollingTest, FirstFetchAtOnceThenTheRateFromTheEndOfEachFetch) {
  FakeFetcher fetcher;
  fetcher.duration = 20ms;
  const Clock::time_point created = Clock::now();
  auto subscription = NewPollingSubscription(30ms, fetcher);
  // A reader that always waits gets a result about every fetch time plus rate.
  std::vector<Clock::time_point> arrivals;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(subscription->Updates().Take().has_value());
    arrivals.push_back(Clock::now());
  }
  subscription->Close();
  // Read after Close, when no fetch can add another entry between the two copies.
  const auto starts = fetcher.Starts();
  const auto ends = fetcher.Ends();
  ASSERT_GE(starts.size(), 4u);
  EXPECT_LT(starts[0] - created, 100ms);
  for (size_t i = 1; i < starts.size(); ++i) {
    // The end is stamped inside ReadAll, before the loop starts to wait, so the measured gap
    // cannot come out shorter than a correctly kept rate.
    EXPECT_GE(starts[i] - ends[i - 1], 30ms) << "fetch " << i;
    EXPECT_LT(starts[i] - ends[i - 1], 150ms) << "fetch " << i;
  }
  for (size_t i = 1; i < arrivals.size(); ++i) {
    // The expected gap is 20 ms of fetching plus 30 ms of rate. A late stamp on the previous
    // arrival shortens it, hence 45 rather than 50.
    EXPECT_GE(arrivals[i] - arrivals[i - 1], 45ms);
    EXPECT_LT(arrivals[i] - arrivals[i - 1], 250ms);
  }
}

TEST(PollingTest, TheReaderMayCloseFromItsOwnThreadWhileHandlingAResult) {
  FakeFetcher fetcher;
  auto subscription = NewPollingSubscription(1ms, fetcher);
  auto reader = std::async(std::launch::async, [&] {
    int handled = 0;
    while (auto result = subscription->Updates().Take()) {
      // Handling the third result decides to disconnect, as a lost device connection does.
      if (++handled == 3) subscription->Close();
    }
    return handled;
  });
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "Close from the reader deadlocked";
  EXPECT_EQ(reader.get(), 3);
}

TEST(PollingTest, CloseIsHarmlessTwiceAndDestructionCloses) {
  FakeFetcher fetcher;
  {
    auto subscription = NewPollingSubscription(1ms, fetcher);
    ASSERT_TRUE(Eventually([&] { return fetcher.Calls() >= 2; }));
    subscription->Close();
    subscription->Close();
    EXPECT_TRUE(subscription->Updates().Drained());
  }
  FakeFetcher other;
  {
    auto subscription = NewPollingSubscription(1ms, other);
    ASSERT_TRUE(Eventually([&] { return other.Calls() >= 2; }));
  }  // destroyed without Close: the loop has stopped when the destructor returns
  const int calls = other.Calls();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(other.Calls(), calls);
}

TEST(PollingTest, CloseFromInsideTheFetchDoesNotDeadlock) {
  FakeFetcher fetcher;
  std::shared_ptr<Subscription> subscription;
  std::mutex mu;
  // Runs on the polling thread, so Close is called by the very thread whose fetch it would
  // otherwise wait for.
  fetcher.onFetch = [&](int n) {
    if (n != 2) return;
    std::shared_ptr<Subscription> self;
    {
      // The second fetch may start before the assignment below is done. The test holds mu across
      // creation and assignment, so the callback waits here and never copies an empty pointer.
      std::lock_guard lock(mu);
      self = subscription;
    }
    self->Close();
  };
  {
    std::lock_guard lock(mu);
    subscription = NewPollingSubscription(1ms, fetcher);
  }
  // Drained although nobody took the first result: closing discards what is pending.
  ASSERT_TRUE(Eventually([&] { return subscription->Updates().Drained(); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fetcher.Calls(), 2);
}

}  // namespace
}  // namespace polling

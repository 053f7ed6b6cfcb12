// The notification task that Subscribe starts beside the polling subscription.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agentkit/logger/logger.h"
#include "agentkit/runtime/queue.h"
#include "agentkit/runtime/scope.h"
#include "device/service/errors.h"
#include "device/service/factory.h"

namespace device::service {
namespace {

using agentkit::Error;
using agentkit::runtime::Scope;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Returns the fetch number as the value "n"; the fetches listed in `aborted` fail with
// ErrPollAborted, every fetch when `failWith` is set fails with it.
class NumberFetcher : public polling::Fetcher {
 public:
  // The tests set this and failWith before Subscribe, as neither has a lock and the fetches then
  // run beside the test body.
  std::function<bool(int)> aborted = [](int) { return false; };
  Error failWith;

  polling::Reading ReadAll() override {
    // Counted before either check, so a failed or aborted fetch uses up a number too: with the odd
    // ones aborted, the values that come through are 2, 4, 6.
    const int n = ++calls_;
    if (aborted(n)) return {std::nullopt, ErrPollAborted};
    if (failWith) return {std::nullopt, failWith};
    return {polling::ValueMap{{"n", n}}, {}};
  }

 private:
  std::atomic<int> calls_{0};
};

class RecordingSubscriber : public polling::Subscriber {
 public:
  std::function<void(const std::shared_ptr<polling::Update>&)> onNotify;

  // The result is queued only after onNotify has returned, so Next cannot give out a result whose
  // callback is still running. The call itself is counted on entry, which lets a test see a Notify
  // that is still blocked.
  void Notify(std::shared_ptr<polling::Update> result) override {
    ++calls;
    if (onNotify) onNotify(result);
    results.Put(std::move(result));
  }

  // Gives null once `limit` has passed without a result, so a missing notification fails the
  // caller's assertion instead of hanging the test.
  std::shared_ptr<polling::Update> Next(std::chrono::milliseconds limit = 5s) {
    auto next = results.Take(Scope::WithTimeout(Scope::Root(), limit));
    return next ? *next : nullptr;
  }

  std::atomic<int> calls{0};
  agentkit::runtime::Queue<std::shared_ptr<polling::Update>> results{agentkit::runtime::kUnbounded};
};

// The fetch number of a result; -1 for a result without it.
int N(const polling::Update& result) {
  // Fetch numbers start at 1, so -1 can never equal an expected one.
  if (!result.Values || !result.Values->contains("n")) return -1;
  const auto* n = result.Values->at("n").As<int32_t>();
  return n ? *n : -1;
}

// NumberFetcher cannot be copied because of its atomic counter, so a subscription works on the
// test's own object. That object has to outlive the subscription, which holds here because the
// subscriptions are locals of the test bodies and go before the fixture's members.
class SubscribeTest : public ::testing::Test {
 protected:
  GenericServiceFactory factory_{agentkit::logger::Logger()};
  NumberFetcher fetcher_;
  std::shared_ptr<RecordingSubscriber> subscriber_ = std::make_shared<RecordingSubscriber>();
};

TEST_F(SubscribeTest, HandsEveryResultToTheSubscriberInFetchOrder) {
  auto subscription = factory_.Subscribe(1ms, fetcher_, subscriber_);
  // Five consecutive numbers show that no result was lost, repeated or reordered on the way.
  for (int want = 1; want <= 5; ++want) {
    auto result = subscriber_->Next();
    ASSERT_TRUE(result) << "result " << want;
    ASSERT_TRUE(result->Values.has_value());
    EXPECT_EQ(N(*result), want);
    EXPECT_FALSE(result->Error);
  }
  subscription->Close();
  // Polling went on during the loop, so the count may already be above 5. Only its change after
  // Close matters, and 30ms leaves room for many 1ms intervals.
  const int calls = subscriber_->calls;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(subscriber_->calls, calls) << "nothing is notified once Close has returned";
}

TEST_F(SubscribeTest, FailedPollsAreHandedOnButAbortedOnesAreDropped) {
  fetcher_.aborted = [](int n) { return n % 2 == 1; };
  auto subscription = factory_.Subscribe(0ms, fetcher_, subscriber_);
  // Fetch 1 is aborted, so the first result handed on is already number 2.
  for (int want = 2; want <= 8; want += 2) {
    auto result = subscriber_->Next();
    ASSERT_TRUE(result);
    EXPECT_EQ(N(*result), want) << "the aborted polls in between are not handed on";
  }
  subscription->Close();

  // Declared before `second`, so that it is destroyed after the subscription that fetches from it.
  NumberFetcher failing;
  const Error failure = Error::New("device gone");
  failing.failWith = failure;
  auto other = std::make_shared<RecordingSubscriber>();
  auto second = factory_.Subscribe(1ms, failing, other);
  auto result = other->Next();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->Values.has_value());
  EXPECT_EQ(result->Error, failure);
  second->Close();
}

TEST_F(SubscribeTest, CloseWaitsForTheNotifyInProgress) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  subscriber_->onNotify = [&](const std::shared_ptr<polling::Update>&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // Waiting gives up mu, which lets the test body lock it to look at `entered` and later to set
    // `release`.
    cv.wait(lock, [&] { return release; });
  };
  // With an hour between polls no second fetch falls within the test, so the final count of
  // exactly 1 holds. The first result still comes within the 5s wait below, as it does not wait
  // for the interval.
  auto subscription = factory_.Subscribe(1h, fetcher_, subscriber_);
  {
    std::unique_lock lock(mu);
    // Close may start only once Notify is known to be running; otherwise it could return early for
    // lack of anything to wait for.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
  }
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    subscription->Close();
    closed = true;
  });
  // Gives the closer time to reach Close. If it is slower than that, `closed` is still false and
  // the check passes, so a busy machine cannot fail the test here.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed) << "Close returned while Notify was still running";
  {
    // Set under mu so that the callback cannot miss the wake-up between testing `release` and
    // going to sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(subscriber_->calls, 1);
}

// The subscriber closes and drops its own subscription from inside Notify, as the agent does
// through the device's Disconnect after a lost connection: the notification thread neither
// waits for itself nor touches freed state, and it ends.
TEST_F(SubscribeTest, ClosingAndDroppingTheSubscriptionFromInsideNotify) {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<polling::Subscription> held;  // guarded by mu
  bool done = false;                          // guarded by mu
  subscriber_->onNotify = [&](const std::shared_ptr<polling::Update>&) {
    std::shared_ptr<polling::Subscription> mine;
    {
      std::lock_guard lock(mu);
      mine = std::move(held);
    }
    // Only the first call finds the subscription; a later one would find `held` empty and return,
    // but would still be counted.
    if (!mine) return;
    mine->Close();
    mine.reset();  // the last reference: destroyed on the notification thread
    // Reached only after Close and the destruction have returned, so `done` also proves that
    // neither waited for its own thread. The lock is kept across notify_all, so the test body
    // cannot leave and destroy cv while it is being signalled.
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  };
  {
    // Held until the subscription is stored. A first Notify that came sooner waits for mu; without
    // this it could find `held` empty, and the close would happen on a later call, making the
    // count more than 1.
    std::lock_guard lock(mu);
    held = factory_.Subscribe(1ms, fetcher_, subscriber_);
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return done; }));
  // Lets a stray Notify run through its callback during the sleep instead of blocking on mu.
  lock.unlock();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(subscriber_->calls, 1) << "no result is handed on after the subscription was closed";
}

TEST_F(SubscribeTest, DestroyingTheSubscriptionClosesIt) {
  auto subscription = factory_.Subscribe(1ms, fetcher_, subscriber_);
  // Shows that notification is under way before the subscription is dropped.
  ASSERT_TRUE(subscriber_->Next());
  subscription.reset();
  const int calls = subscriber_->calls;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(subscriber_->calls, calls);
}

}  // namespace
}  // namespace device::service

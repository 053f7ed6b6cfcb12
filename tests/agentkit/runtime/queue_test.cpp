#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "agentkit/runtime/queue.h"
#include "tests/support/poll_until.h"

namespace agentkit::runtime {
namespace {

using namespace std::chrono_literals;
using tests::support::PollUntil;

TEST(QueueTest, BufferedValuesComeOutInOrder) {
  Queue<int> q(3);
  EXPECT_FALSE(q.Put(1));
  EXPECT_FALSE(q.Put(2));
  EXPECT_TRUE(q.Offer(3));
  EXPECT_FALSE(q.Offer(4));  // full
  EXPECT_EQ(q.Take(), 1);
  EXPECT_EQ(q.Take(), 2);
  EXPECT_EQ(q.TryTake(), 3);
  EXPECT_EQ(q.TryTake(), std::nullopt);
}

TEST(QueueTest, HandOverReturnsOnlyWhenTaken) {
  Queue<int> q(0);
  Waker offered;
  auto watch = q.Watch(offered);
  std::atomic<bool> put_returned{false};
  std::jthread putter([&] {
    EXPECT_FALSE(q.Put(7));
    put_returned = true;
  });
  EXPECT_TRUE(offered.WaitFor(5s));  // the value is in the queue: Put is waiting for a taker
  // A quiet window: nothing marks that Put did not return, so give a wrong one the chance.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(put_returned);
  EXPECT_EQ(q.Take(), 7);
  putter.join();
  EXPECT_TRUE(put_returned);
}

TEST(QueueTest, HandOverOfferNeedsAWaitingTaker) {
  Queue<int> q(0);
  EXPECT_FALSE(q.Offer(1));
  std::jthread taker([&] { EXPECT_EQ(q.Take(), 2); });
  EXPECT_TRUE(PollUntil([&] { return q.TakersForTesting() == 1; }, 5s));
  EXPECT_TRUE(q.Offer(2));
  EXPECT_FALSE(q.Offer(3));  // the one taker has its value
  if (::testing::Test::HasFailure()) q.Close();  // lets the taker end
}

TEST(QueueTest, PutGivesUpWhenItsScopeEnds) {
  for (size_t capacity : {size_t{0}, size_t{1}}) {
    Queue<int> q(capacity);
    if (capacity == 1) {
      ASSERT_FALSE(q.Put(0));
    }
    auto scope = Scope::Root();
    Waker offered;
    auto watch = q.Watch(offered);
    std::jthread canceller([&] {
      // A hand-over Put shows that it waits (its value is offered); a Put waiting for room
      // shows nothing, and must give up alike whether the end comes before or during its wait.
      if (capacity == 0) {
        EXPECT_TRUE(offered.WaitFor(5s));
      }
      scope->Cancel();
    });
    EXPECT_EQ(q.Put(1, scope), ErrCanceled);
    // The value that was not accepted is not in the queue.
    EXPECT_EQ(q.Size(), capacity == 1 ? 1u : 0u);
  }
}

TEST(QueueTest, TakeGivesUpWhenItsScopeEnds) {
  Queue<int> q(1);
  auto scope = Scope::WithTimeout(Scope::Root(), 20ms);
  EXPECT_EQ(q.Take(scope), std::nullopt);
  EXPECT_TRUE(scope->Done());
}

TEST(QueueTest, CloseWakesEverybodyAndKeepsBufferedValues) {
  Queue<int> q(2);
  ASSERT_FALSE(q.Put(1));
  Queue<int> nothing_to_take(0), nobody_takes(0);
  Waker offered;
  auto watch = nobody_takes.Watch(offered);
  std::jthread taker([&] { EXPECT_EQ(nothing_to_take.Take(), std::nullopt); });
  std::jthread putter([&] { EXPECT_EQ(nobody_takes.Put(5), ErrQueueClosed); });
  // Both wait before the close: the taker counted in Take, the putter's value offered.
  EXPECT_TRUE(PollUntil([&] { return nothing_to_take.TakersForTesting() == 1; }, 5s));
  EXPECT_TRUE(offered.WaitFor(5s));
  nothing_to_take.Close();
  nobody_takes.Close();
  q.Close();
  EXPECT_EQ(q.Put(2), ErrQueueClosed);
  EXPECT_FALSE(q.Offer(2));
  EXPECT_EQ(q.Take(), 1);
  EXPECT_EQ(q.Take(), std::nullopt);
  EXPECT_TRUE(q.Closed());
}

TEST(QueueTest, WakerSeesPutsOnSeveralQueues) {
  Queue<int> a(1), b(1);
  Waker waker;
  auto wa = a.Watch(waker);
  auto wb = b.Watch(waker);
  // The put comes once the consumer has looked at both queues and found nothing, so the
  // waker is what tells it (a notification just before its wait is kept, not lost).
  std::atomic<bool> looked{false};
  std::jthread putter([&] {
    EXPECT_TRUE(PollUntil([&] { return looked.load(); }, 5s));
    ASSERT_FALSE(b.Put(9));
  });
  std::optional<int> got;
  while (!got) {
    if ((got = a.TryTake())) break;
    if ((got = b.TryTake())) break;
    looked = true;
    ASSERT_TRUE(waker.WaitFor(5s));
  }
  EXPECT_EQ(got, 9);
}

TEST(QueueTest, ManyProducersOneConsumer) {
  Queue<int> q(0);
  std::atomic<int> sum{0};
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&] {
        for (int i = 1; i <= 100; ++i) ASSERT_FALSE(q.Put(i));
      });
    }
    for (int i = 0; i < 400; ++i) sum += *q.Take();
  }
  EXPECT_EQ(sum, 4 * 5050);
}

}  // namespace
}  // namespace agentkit::runtime

// The event loop: timers, descriptors between timer batches, Run, and a manual clock that
// settles the loop as it moves.
#include "agentkit/runtime/event_loop.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace agentkit::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = SteadyClock;

TEST(EventLoopTest, TimersRunByTimeAndCancelledOnesNever) {
  EventLoop loop("test-io");
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> last;
  loop.Run([&] {
    loop.AssertOnThread();
    const auto now = Clock::now();
    loop.At(now + 30ms, [&] {
      std::lock_guard lock(mu);
      order.push_back(3);
      last.set_value();
    });
    loop.At(now + 10ms, [&] {
      std::lock_guard lock(mu);
      order.push_back(1);
    });
    const auto cancelled = loop.At(now + 20ms, [&] {
      std::lock_guard lock(mu);
      order.push_back(2);
    });
    loop.CancelTimer(cancelled);
  });
  ASSERT_EQ(last.get_future().wait_for(5s), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST(EventLoopTest, ABurstOfDueTimersLetsSocketsBeReadBetweenBatches) {
  EventLoop loop("test-io");
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  constexpr int kTimers = 500;
  std::vector<int> order;  // touched on the loop thread only
  std::promise<void> last;
  loop.Run([&] {
    loop.AssertOnThread();
    loop.Watch(fd, [&] {
      uint64_t count;
      if (::read(fd, &count, sizeof(count)) == sizeof(count)) order.push_back(-1);
    });
    const auto due = Clock::now();
    for (int i = 0; i < kTimers; ++i) {
      loop.At(due, [&, i] {
        order.push_back(i);
        if (i == 0) {
          const uint64_t one = 1;
          ASSERT_EQ(::write(fd, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
        }
        if (i == kTimers - 1) last.set_value();
      });
    }
  });
  ASSERT_EQ(last.get_future().wait_for(5s), std::future_status::ready);
  loop.Run([&] {
    loop.AssertOnThread();
    loop.Unwatch(fd);
  });
  ::close(fd);
  // Every timer ran, in the order they were set; the socket that became readable during the
  // burst was read before its end.
  std::vector<int> timers;
  for (int entry : order) if (entry >= 0) timers.push_back(entry);
  ASSERT_EQ(timers.size(), static_cast<size_t>(kTimers));
  EXPECT_TRUE(std::is_sorted(timers.begin(), timers.end()));
  const auto read_at = std::find(order.begin(), order.end(), -1);
  ASSERT_NE(read_at, order.end());
  EXPECT_LT(read_at - order.begin(), kTimers);
}

TEST(EventLoopTest, RunWaitsForTheLoopAndRunsInlineOnIt) {
  EventLoop loop("test-io");
  std::thread::id ran_on;
  ASSERT_TRUE(loop.Run([&] { ran_on = std::this_thread::get_id(); }));
  EXPECT_NE(ran_on, std::this_thread::get_id());
  bool inner = false;
  loop.Run([&] { loop.Run([&] { inner = loop.OnThread(); }); });
  EXPECT_TRUE(inner);
  loop.Stop();
  EXPECT_FALSE(loop.Run([] {}));
}

// On a manual clock, Advance returns once the loop has run what was posted before it, the
// timers the move made due and the tasks those posted: a test moves time without draining the
// loop by hand.
TEST(EventLoopTest, AManualAdvanceRunsWhatWasPostedAndWhatFellDue) {
  ManualTime time;
  EventLoop loop("test-io", time);
  std::vector<std::string> ran;  // touched on the loop thread only, read after Advance
  loop.Post([&] {
    loop.AssertOnThread();
    ran.push_back("posted");
    loop.At(time.Now() + 1s, [&] {
      ran.push_back("timer");
      loop.Post([&] { ran.push_back("posted by the timer"); });
    });
  });
  time.Advance(999ms);
  std::vector<std::string> seen;
  loop.Run([&] { seen = ran; });
  EXPECT_EQ(seen, std::vector<std::string>{"posted"});
  time.Advance(1ms);
  loop.Run([&] { seen = ran; });
  EXPECT_EQ(seen, (std::vector<std::string>{"posted", "timer", "posted by the timer"}));
}

}  // namespace
}  // namespace agentkit::runtime

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "agentkit/runtime/scope.h"

namespace agentkit::runtime {
namespace {

using agentkit::runtime::ManualTime;

using namespace std::chrono_literals;

TEST(ScopeTest, CancelEndsOnceWithFirstReason) {
  auto root = Scope::Root();
  EXPECT_FALSE(root->Done());
  EXPECT_FALSE(root->Err());
  const Error first = Error::New("first");
  root->CancelWith(first);
  root->Cancel();
  EXPECT_TRUE(root->Done());
  EXPECT_EQ(root->Err(), first);
}

TEST(ScopeTest, ChildEndsWithParentButNotTheOtherWay) {
  auto root = Scope::Root();
  auto child = Scope::WithCancel(root);
  auto grandchild = Scope::WithCancel(child);
  auto sibling = Scope::WithCancel(root);
  child->Cancel();
  EXPECT_TRUE(grandchild->Done());
  EXPECT_FALSE(root->Done());
  EXPECT_FALSE(sibling->Done());
  root->Cancel();
  EXPECT_TRUE(sibling->Done());
  EXPECT_EQ(sibling->Err(), ErrCanceled);
  EXPECT_EQ(CodeOf(sibling->Err()), Code::kCancelled);
}

TEST(ScopeTest, ChildOfEndedParentIsEndedAtOnce) {
  auto root = Scope::Root();
  root->Cancel();
  EXPECT_TRUE(Scope::WithCancel(root)->Done());
}

TEST(ScopeTest, DeadlineEndsScopeAndRunsCallbacksOnTime) {
  auto root = Scope::Root();
  const auto start = Scope::Clock::now();
  auto timed = Scope::WithTimeout(root, 50ms);
  auto child = Scope::WithCancel(timed);
  std::promise<void> fired;  // outlives the handle, which waits for a running callback
  auto handle = child->OnDone([&] { fired.set_value(); });
  // Nobody polls the scope: the callback must still run when the deadline passes.
  EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_GE(Scope::Clock::now() - start, 50ms);
  EXPECT_EQ(child->Err(), ErrDeadlineExceeded);
  EXPECT_FALSE(root->Done());
}

// On a manual clock a scope's deadline and its waits move with the clock alone: a deadline an
// hour away ends when a test advances the clock by an hour, at once and with no real wait.
TEST(ScopeTest, DeadlinesAndWaitsFollowTheirRootsClock) {
  ManualTime time;
  auto root = Scope::Root(time);
  const auto start = time.Now();
  auto timed = Scope::WithTimeout(root, 1h);
  std::promise<void> fired;  // outlives the handle
  auto handle = timed->OnDone([&] { fired.set_value(); });
  auto waited = std::async(std::launch::async, [&] { return root->WaitUntil(start + 30min); });
  time.Advance(59min);
  EXPECT_FALSE(timed->Done());
  EXPECT_EQ(waited.wait_for(5s), std::future_status::ready) << "the wait passed its time on the clock";
  EXPECT_FALSE(waited.get());
  time.Advance(1min);
  EXPECT_EQ(fired.get_future().wait_for(0s), std::future_status::ready) << "fired inside Advance";
  EXPECT_EQ(timed->Err(), ErrDeadlineExceeded);
  EXPECT_FALSE(root->Done());
}

TEST(ScopeTest, ChildKeepsTheEarlierDeadline) {
  auto root = Scope::Root();
  auto outer = Scope::WithTimeout(root, 1h);
  auto inner = Scope::WithTimeout(outer, 10ms);
  auto longer = Scope::WithTimeout(inner, 1h);
  EXPECT_EQ(longer->Deadline(), inner->Deadline());
  EXPECT_TRUE(longer->WaitFor(2s));
  EXPECT_FALSE(outer->Done());
}

TEST(ScopeTest, WaitForIsBounded) {
  auto root = Scope::Root();
  const auto start = Scope::Clock::now();
  EXPECT_FALSE(root->WaitFor(20ms));
  EXPECT_GE(Scope::Clock::now() - start, 20ms);
  // Nothing shows that the wait has begun; the cancel must end it whether it comes first or not.
  std::jthread canceller([&] { root->Cancel(); });
  EXPECT_TRUE(root->WaitFor(5s));
}

TEST(ScopeTest, CallbackOnEndedScopeRunsAtOnce) {
  auto root = Scope::Root();
  root->Cancel();
  bool ran = false;
  auto handle = root->OnDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(ScopeTest, UnregisteredCallbackNeverRuns) {
  auto root = Scope::Root();
  int runs = 0;
  {
    auto handle = root->OnDone([&] { ++runs; });
  }
  auto kept = root->OnDone([&] { ++runs; });
  root->Cancel();
  EXPECT_EQ(runs, 1);
}

TEST(ScopeTest, CallbackMayDropItsOwnHandle) {
  auto root = Scope::Root();
  CallbackHandle handle;
  handle = root->OnDone([&] { handle.Reset(); });
  root->Cancel();
  SUCCEED();
}

// Unregistering waits while the callback runs on another thread, so the callback's captures
// stay valid until the handle is gone.
TEST(ScopeTest, UnregisterWaitsForARunningCallback) {
  auto root = Scope::Root();
  std::atomic<bool> started{false}, finished{false};
  auto handle = root->OnDone([&] {
    started = true;
    // Still running when Reset is called, so that only a real wait sees `finished`. No event
    // can mark "Reset is blocked"; this only makes a Reset that does not wait show.
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  std::jthread canceller([&] { root->Cancel(); });
  // A tight (bounded) spin: a poll at intervals could see `started` only after the callback ended.
  const auto limit = Scope::Clock::now() + 5s;
  while (!started && Scope::Clock::now() < limit) std::this_thread::yield();
  ASSERT_TRUE(started);
  handle.Reset();
  EXPECT_TRUE(finished);
}

TEST(ScopeTest, ParentDoesNotGrowWithDestroyedChildren) {
  auto root = Scope::Root();
  for (int i = 0; i < 10000; ++i) {
    auto child = Scope::WithCancel(root);
    auto timed = Scope::WithTimeout(child, 1h);
  }
  int runs = 0;
  auto handle = root->OnDone([&] { ++runs; });
  root->Cancel();
  EXPECT_EQ(runs, 1);
}

TEST(ScopeTest, ConcurrentCancelAndDestroyOfChildren) {
  for (int round = 0; round < 20; ++round) {
    auto root = Scope::Root();
    std::vector<ScopePtr> children;
    for (int i = 0; i < 200; ++i) children.push_back(Scope::WithCancel(root));
    std::jthread canceller([&] { root->Cancel(); });
    std::jthread destroyer([&] { children.clear(); });
    std::jthread creator([&] {
      for (int i = 0; i < 200; ++i) {
        auto late = Scope::WithCancel(root);
        auto handle = late->OnDone([] {});
      }
    });
  }
  SUCCEED();
}

TEST(ScopeTest, MetadataIsReplacedAndInherited) {
  auto root = Scope::Root();
  EXPECT_TRUE(root->OutgoingMetadata().empty());
  auto with = Scope::WithMetadata(root, {{"id", "agent"}});
  auto again = Scope::WithMetadata(with, {{"token", "t"}});
  auto below = Scope::WithCancel(again);
  ASSERT_EQ(below->OutgoingMetadata().size(), 1u);
  EXPECT_EQ(below->OutgoingMetadata()[0].first, "token");
  EXPECT_EQ(with->OutgoingMetadata()[0].first, "id");
}

}  // namespace
}  // namespace agentkit::runtime

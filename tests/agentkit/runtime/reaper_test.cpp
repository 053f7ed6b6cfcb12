#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "agentkit/runtime/reaper.h"
#include "tests/support/poll_until.h"

namespace agentkit::runtime {
namespace {

using namespace std::chrono_literals;

// An owner whose thread may drop the last reference to it.
struct SelfEndingTask {
  std::thread thread;
  ~SelfEndingTask() { JoinOrReap(thread); }
};

TEST(ReaperTest, ThreadThatDestroysItsOwnOwnerIsJoinedLater) {
  std::atomic<bool> ran{false};
  std::promise<void> released;
  auto owner = std::make_shared<SelfEndingTask>();
  std::shared_ptr<SelfEndingTask>* slot = new std::shared_ptr<SelfEndingTask>(owner);
  owner->thread = std::thread([slot, &ran, ownerGone = released.get_future()] {
    EXPECT_EQ(ownerGone.wait_for(5s), std::future_status::ready);
    ran = true;
    delete slot;  // the last reference goes on this very thread
  });
  owner.reset();
  released.set_value();
  EXPECT_TRUE(tests::support::PollUntil([&] { return ran.load(); }, 5s));
}

TEST(ReaperTest, JoinOrReapJoinsFromAnotherThread) {
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    // Still running when JoinOrReap is called, so that only a real join sees `finished`. No
    // event can mark "the caller is blocked in the join"; this only makes a wrong one show.
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  JoinOrReap(worker);
  EXPECT_TRUE(finished);
  EXPECT_FALSE(worker.joinable());
}

}  // namespace
}  // namespace agentkit::runtime

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "agentkit/runtime/reaper.h"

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
  auto owner = std::make_shared<SelfEndingTask>();
  std::shared_ptr<SelfEndingTask>* slot = new std::shared_ptr<SelfEndingTask>(owner);
  owner->thread = std::thread([slot, &ran] {
    std::this_thread::sleep_for(10ms);
    ran = true;
    delete slot;  // the last reference goes on this very thread
  });
  owner.reset();
  while (!ran) std::this_thread::sleep_for(1ms);
  SUCCEED();
}

TEST(ReaperTest, JoinOrReapJoinsFromAnotherThread) {
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  JoinOrReap(worker);
  EXPECT_TRUE(finished);
  EXPECT_FALSE(worker.joinable());
}

}  // namespace
}  // namespace agentkit::runtime

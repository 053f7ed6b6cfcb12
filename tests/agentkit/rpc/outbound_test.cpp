// The outbound executor with calls that complete when the test says: the thread they run on,
// the bound on calls in flight and the order of the ones that wait, and stopping.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>
#include <gtest/gtest.h>

#include "agentkit/rpc/outbound.h"

namespace agentkit::rpc {
namespace {

using namespace std::chrono_literals;

// What the calls of one test did, in order.
struct Journal {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<int> started;
  std::vector<int> completed;
  std::vector<std::thread::id> startThreads;
  std::thread::id completeThread;

  // Evaluates done with mu held, so predicates read the vectors without locking and must not lock
  // mu themselves. Gives false if done is still false after 20 seconds.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 20s, done);
  }
};

// A call whose completion comes when the test finishes it or when it is cancelled.
class ScriptedCall : public Outbound::Call {
 public:
  ScriptedCall(Journal& journal, int index) : journal_(journal), index_(index) {}

  void Start(grpc::CompletionQueue* cq, void* tag) override {
    {
      std::lock_guard lock(mu_);
      cq_ = cq;
      tag_ = tag;
      // A Cancel that came before Start had no queue to complete on, so its completion is made up
      // for here.
      if (cancelled_) CompleteLocked();
    }
    std::lock_guard lock(journal_.mu);
    journal_.started.push_back(index_);
    journal_.startThreads.push_back(std::this_thread::get_id());
    journal_.changed.notify_all();
  }
  void Complete() override {
    std::lock_guard lock(journal_.mu);
    journal_.completed.push_back(index_);
    journal_.completeThread = std::this_thread::get_id();
    journal_.changed.notify_all();
  }
  void Cancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    if (cq_) CompleteLocked();
  }
  // Needs Start to have stored the queue. Waiting for the index in the journal is enough, since
  // Start records it after setting cq_.
  void Finish() {
    std::lock_guard lock(mu_);
    CompleteLocked();
  }
  bool Cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

 private:
  // Runs with mu_ held. done_ lets Finish and Cancel both arrive while the tag is queued just
  // once. An alarm set in the past fires at once, which puts the tag on the completion queue as a
  // finished call would.
  void CompleteLocked() {
    if (done_) return;
    done_ = true;
    alarm_.Set(cq_, gpr_inf_past(GPR_CLOCK_MONOTONIC), tag_);
  }

  Journal& journal_;
  const int index_;
  std::mutex mu_;
  grpc::CompletionQueue* cq_ = nullptr;
  void* tag_ = nullptr;
  bool cancelled_ = false;
  bool done_ = false;
  grpc::Alarm alarm_;
};

// Has to equal the executor's own bound: the tests wait for exactly this many starts.
constexpr int kMaxInFlight = 1000;

std::vector<std::shared_ptr<ScriptedCall>> PostCalls(Outbound& outbound, Journal& journal, int count) {
  std::vector<std::shared_ptr<ScriptedCall>> calls;
  for (int i = 0; i < count; ++i) {
    calls.push_back(std::make_shared<ScriptedCall>(journal, i));
    EXPECT_TRUE(outbound.Post(calls.back()));
  }
  return calls;
}

TEST(OutboundTest, StartsAndCompletesCallsOnItsOwnThread) {
  Journal journal;
  // Declared after the journal, so it is destroyed first and late completions still find the
  // journal alive.
  Outbound outbound;
  auto calls = PostCalls(outbound, journal, 1);
  ASSERT_TRUE(journal.WaitFor([&] { return journal.started.size() == 1; }));
  calls[0]->Finish();
  ASSERT_TRUE(journal.WaitFor([&] { return journal.completed.size() == 1; }));
  std::lock_guard lock(journal.mu);
  EXPECT_NE(journal.startThreads[0], std::this_thread::get_id());
  EXPECT_EQ(journal.completeThread, journal.startThreads[0]);
}

TEST(OutboundTest, CallsBeyondTheBoundWaitAndStartInOrderAsOthersComplete) {
  Journal journal;
  Outbound outbound;
  // Indexes 0 to 999 start and 1000 to 1002 wait. Finishing call 7 lets 1000 start, then 3 and 9
  // let in 1001 and 1002.
  auto calls = PostCalls(outbound, journal, kMaxInFlight + 3);
  ASSERT_TRUE(journal.WaitFor([&] { return journal.started.size() == kMaxInFlight; }));
  calls[7]->Finish();
  ASSERT_TRUE(journal.WaitFor([&] { return journal.started.size() == kMaxInFlight + 1; }));
  calls[3]->Finish();
  calls[9]->Finish();
  ASSERT_TRUE(journal.WaitFor([&] { return journal.started.size() == kMaxInFlight + 3; }));
  std::lock_guard lock(journal.mu);
  EXPECT_EQ(journal.started[kMaxInFlight], kMaxInFlight);
  EXPECT_EQ(journal.started[kMaxInFlight + 1], kMaxInFlight + 1);
  EXPECT_EQ(journal.started[kMaxInFlight + 2], kMaxInFlight + 2);
  EXPECT_NE(journal.startThreads[kMaxInFlight], std::this_thread::get_id());
  EXPECT_EQ(journal.completed.size(), 3u);
}

TEST(OutboundTest, StoppingCancelsEveryCallInFlightOrWaitingAndCompletesThemAll) {
  Journal journal;
  // Held outside the block so that the calls can be asked about their cancellation once the
  // executor is gone.
  std::vector<std::shared_ptr<ScriptedCall>> calls;
  {
    Outbound outbound;
    calls = PostCalls(outbound, journal, kMaxInFlight + 2);
  }  // returns once every completion has run
  std::lock_guard lock(journal.mu);
  // A call cancelled while it waits is still expected to be started; it then completes from within
  // Start.
  EXPECT_EQ(journal.started.size(), size_t{kMaxInFlight + 2});
  EXPECT_EQ(journal.completed.size(), size_t{kMaxInFlight + 2});
  for (const auto& call : calls) EXPECT_TRUE(call->Cancelled());
}

}  // namespace
}  // namespace agentkit::rpc

/*
 * Exercises a one-time completion shared between threads: Done supplies an ack, an error or both,
 * and Wait returns the outcome or, once its limit passes, completes the token itself with a
 * timeout failure. Whichever comes first fixes the outcome for later calls. Tests that need a
 * blocked waiter poll the waiter count before they move the clock or call Done.
 */
#include "agentkit/token/token.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agentkit/errors/errors.h"
#include "tests/support/poll_until.h"

namespace agentkit::token {
namespace {

using namespace std::chrono_literals;

api::Ack MakeAck(api::ResponseStatus status, const std::string& msg = "") {
  api::Ack ack;
  ack.set_status(status);
  ack.set_msg(msg);
  return ack;
}

// An error's text replaces the ack's message. The ack's status survives an error only if it is
// already REJECTED or CANCELED: SUCCESS with boom gives FAILURE, while REJECTED with boom stays
// REJECTED.
TEST(Token, CompletionRules) {
  const Error boom = Error::New("boom");
  struct Case {
    const char* name;
    std::optional<api::Ack> ack;
    Error err;
    api::ResponseStatus wantStatus;
    std::string wantMsg;
  } cases[] = {
      {"neither", std::nullopt, {}, api::UNKNOWN, ""},
      {"ack only", MakeAck(api::SUCCESS), {}, api::SUCCESS, ""},
      {"gateway failure ack", MakeAck(api::FAILURE, "bad thing"), {}, api::FAILURE, "bad thing"},
      {"error only", std::nullopt, boom, api::FAILURE, "boom"},
      {"error with success ack", MakeAck(api::SUCCESS, "ignored"), boom, api::FAILURE, "boom"},
      {"error with unknown ack", MakeAck(api::UNKNOWN), boom, api::FAILURE, "boom"},
      {"error with rejected ack", MakeAck(api::REJECTED, "ignored"), boom, api::REJECTED, "boom"},
      {"error with canceled ack", MakeAck(api::CANCELED), boom, api::CANCELED, "boom"},
  };
  for (const auto& c : cases) {
    Token token;
    token.Done(c.ack, c.err);
    // A zero limit is enough because Done has already completed the token. Even the "neither" case
    // completes it, giving UNKNOWN rather than a timeout.
    api::Ack got = token.Wait(0ns);
    EXPECT_EQ(got.status(), c.wantStatus) << c.name;
    EXPECT_EQ(got.msg(), c.wantMsg) << c.name;
  }
}

TEST(Token, OnlyTheFirstDoneCounts) {
  Token token;
  token.Done(MakeAck(api::SUCCESS), {});
  token.Done(std::nullopt, Error::New("late failure"));
  EXPECT_EQ(token.Wait(1s).status(), api::SUCCESS);
  EXPECT_EQ(token.Wait(1s).msg(), "");
}

// The limit is counted on the token's clock: an hour of it passes when a test advances it.
TEST(Token, TimeoutCompletesWithTookTooLongAndSticks) {
  agentkit::runtime::ManualTime time;
  Token token(time);
  auto waited = std::async(std::launch::async, [&] { return token.Wait(std::chrono::hours(1)); });
  // The wait must begin before the clock moves. One that began after the first advance would count
  // its hour from minute 59 and not be over at minute 60.
  ASSERT_TRUE(tests::support::PollUntil([&] { return token.WaitersForTesting() == 1; }, 5s));
  time.Advance(std::chrono::minutes(59));
  EXPECT_FALSE(token.CompletedForTesting());
  time.Advance(std::chrono::minutes(1));
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  api::Ack got = waited.get();
  EXPECT_EQ(got.status(), api::FAILURE);
  EXPECT_EQ(got.msg(), agentkit::ErrTimedOut.Text());
  EXPECT_EQ(got.msg(), "took too long");
  // The reply that comes later changes nothing.
  token.Done(MakeAck(api::SUCCESS), {});
  // The timeout was itself the completion, so this Done loses just as a second Done would.
  EXPECT_EQ(token.Wait(1s).status(), api::FAILURE);
  EXPECT_TRUE(token.CompletedForTesting());
}

TEST(Token, ZeroAndNegativeLimitsOnAPendingTokenTimeOut) {
  // No Done ever comes here, and a negative limit counts as already past, like zero.
  for (auto limit : {0ns, -5ns}) {
    Token token;
    EXPECT_EQ(token.Wait(limit).msg(), "took too long");
  }
}

TEST(Token, CompletedTokenReturnsAtOnceToEveryWaiter) {
  auto token = std::make_shared<Token>();
  std::vector<std::thread> waiters;
  std::atomic<int> successes{0};
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&] {
      // A waiter released by the completion, not by its own (long) limit.
      if (token->Wait(std::chrono::hours(1)).status() == api::SUCCESS) ++successes;
    });
  }
  // All eight must be blocked before Done, or the test would show only that a completed token
  // returns, not that one completion wakes them all.
  EXPECT_TRUE(tests::support::PollUntil([&] { return token->WaitersForTesting() == 8; }, 5s));
  token->Done(MakeAck(api::SUCCESS), {});
  for (auto& w : waiters) w.join();
  EXPECT_EQ(successes, 8);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(token->Wait(1h).status(), api::SUCCESS);
  // Each of the three waits allows an hour, so finishing within a second shows that they did not
  // block.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// Three outcomes compete: success, "failed" and the timeout that a zero-limit Wait may cause. Any
// of them may win, so the test checks agreement with the final outcome and not a particular one.
TEST(Token, RacingCompletionsAgreeOnOneOutcome) {
  for (int round = 0; round < 50; ++round) {
    Token token;
    std::vector<std::thread> threads;
    std::vector<api::Ack> seen(4);
    threads.emplace_back([&] { token.Done(MakeAck(api::SUCCESS), {}); });
    threads.emplace_back([&] { token.Done(std::nullopt, Error::New("failed")); });
    // The index is captured by value because the loop goes on while the thread runs. Each thread
    // writes its own element of a vector sized beforehand, and the elements are read only after
    // the joins, so no lock is needed.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = token.Wait(0ns); });
    for (auto& t : threads) t.join();
    const api::Ack final = token.Wait(0ns);
    for (const auto& ack : seen) {
      EXPECT_EQ(ack.status(), final.status());
      EXPECT_EQ(ack.msg(), final.msg());
    }
  }
}

}  // namespace
}  // namespace agentkit::token

// The soak's ledger in the gateway simulator, on given times: which command each Ack answers,
// duplicates and missing Acks, overdue commands, confirmed writes, action answers, the time
// until every thing delivers, and the choice of things to churn and to write to.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/gatewaysim/fleet_ledger.h"

namespace {

using namespace std::chrono_literals;
using tools::gatewaysim::FleetLedger;
using Time = FleetLedger::Time;

constexpr uint64_t kThings = 3;

// One event at a time after the start; the ledger is a plain value, so no clock runs.
struct Step {
  enum Kind { kOpen, kWrite, kAck, kFail, kEndByAgent, kEndByGateway, kSetUpAcked, kActionSent, kActionAnswered, kRead } kind;
  std::chrono::milliseconds at;
  uint64_t thing = 0;
  std::string text{};  // the write's line, or the action id
};

struct Expect {
  uint64_t duplicateAcks = 0;
  uint64_t missingAcks = 0;
  uint64_t unacked = 0;
  uint64_t overdue = 0;
  std::vector<std::string> confirmed{};
  uint64_t writesFailed = 0;
  uint64_t duplicateAnswers = 0;
  uint64_t strayAnswers = 0;
  std::optional<double> flowingSeconds{};
};

struct LedgerCase {
  const char* name;
  std::vector<Step> steps;
  std::chrono::milliseconds sampledAt;
  Expect expect;
};

void Play(FleetLedger& ledger, const Time start, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    const Time now = start + step.at;
    switch (step.kind) {
      case Step::kOpen: ledger.OpenStream(now); break;
      case Step::kWrite: ledger.Written({step.thing, step.text}, now); break;
      case Step::kAck: ledger.Acked(true, now); break;
      case Step::kFail: ledger.Acked(false, now); break;
      case Step::kEndByAgent: ledger.StreamEnded(true); break;
      case Step::kEndByGateway: ledger.StreamEnded(false); break;
      case Step::kSetUpAcked: ledger.SetUpAcked(now); break;
      case Step::kActionSent: ledger.ActionSent(step.text); break;
      case Step::kActionAnswered: ledger.ActionAnswered(step.text, now); break;
      case Step::kRead: ledger.Reading(step.thing, 1.0f, now); break;
    }
  }
}

TEST(FleetLedger, PairsAcksWithCommandsAndTellsWhatWentWrong) {
  using S = Step;
  const LedgerCase cases[] = {
      {"each command answered once",
       {{S::kOpen, 0ms}, {S::kWrite, 1ms}, {S::kWrite, 2ms}, {S::kAck, 3ms}, {S::kAck, 4ms}},
       5ms,
       {}},
      {"an Ack with nothing to answer is a duplicate",
       {{S::kOpen, 0ms}, {S::kWrite, 1ms}, {S::kAck, 3ms}, {S::kAck, 4ms}},
       5ms,
       {.duplicateAcks = 1}},
      {"waiting past the limit is overdue, not yet missing",
       {{S::kOpen, 0ms}, {S::kWrite, 0ms}, {S::kWrite, 50s}},
       61s,
       {.unacked = 2, .overdue = 1}},
      {"a stream the agent ends leaves its unanswered commands missing",
       {{S::kOpen, 0ms}, {S::kWrite, 0ms}, {S::kWrite, 1ms}, {S::kAck, 2ms}, {S::kEndByAgent, 3ms}},
       5ms,
       {.missingAcks = 1}},
      {"a stream the gateway cuts forgets them",
       {{S::kOpen, 0ms}, {S::kWrite, 0ms}, {S::kEndByGateway, 3ms}, {S::kOpen, 4ms}, {S::kWrite, 5ms}, {S::kAck, 6ms}},
       7ms,
       {}},
      {"writes confirmed by SUCCESS only, in order",
       {{S::kOpen, 0ms},
        {S::kWrite, 1ms, 1, "5683 t/0/0 7"},
        {S::kWrite, 1ms},
        {S::kWrite, 1ms, 2, "5684 t/1/0 8"},
        {S::kWrite, 1ms, 3, "5683 t/2/0 9"},
        {S::kAck, 2ms},
        {S::kAck, 2ms},
        {S::kFail, 2ms},
        {S::kAck, 2ms}},
       5ms,
       {.confirmed = {"5683 t/0/0 7", "5683 t/2/0 9"}, .writesFailed = 1}},
      {"an action answered twice, and one never sent",
       {{S::kOpen, 0ms},
        {S::kActionSent, 0ms, 0, "a"},
        {S::kActionAnswered, 1ms, 0, "a"},
        {S::kActionAnswered, 2ms, 0, "a"},
        {S::kActionAnswered, 2ms, 0, "b"}},
       5ms,
       {.duplicateAnswers = 1, .strayAnswers = 1}},
      {"an answer meant for the stream before is stray",
       {{S::kOpen, 0ms}, {S::kActionSent, 0ms, 0, "a"}, {S::kOpen, 1ms}, {S::kActionAnswered, 2ms, 0, "a"}},
       5ms,
       {.strayAnswers = 1}},
      {"flowing once every thing read after the setup and its actions",
       {{S::kOpen, 0ms},
        {S::kActionSent, 0ms, 0, "c"},
        {S::kRead, 5ms, 1},
        {S::kSetUpAcked, 10ms},
        {S::kRead, 20ms, 1},
        {S::kActionAnswered, 100ms, 0, "c"},
        {S::kRead, 200ms, 1},
        {S::kRead, 300ms, 2},
        {S::kRead, 400ms, 2},
        {S::kRead, 1100ms, 3},
        {S::kRead, 1200ms, 1}},
       2s,
       {.flowingSeconds = 1.0}},
      {"not flowing while one thing stays silent",
       {{S::kOpen, 0ms}, {S::kSetUpAcked, 10ms}, {S::kRead, 20ms, 1}, {S::kRead, 30ms, 2}, {S::kRead, 40ms, 2}},
       2s,
       {}},
  };
  for (const LedgerCase& c : cases) {
    SCOPED_TRACE(c.name);
    FleetLedger ledger(kThings, 3.0, 60s, 3s);
    const Time start{};
    Play(ledger, start, c.steps);
    const nlohmann::json sample = ledger.Sample(start + c.sampledAt);
    EXPECT_EQ(sample["duplicate_acks"], c.expect.duplicateAcks);
    EXPECT_EQ(sample["missing_acks"], c.expect.missingAcks);
    EXPECT_EQ(sample["unacked"], c.expect.unacked);
    EXPECT_EQ(sample["overdue"], c.expect.overdue);
    EXPECT_EQ(ledger.Confirmed(), c.expect.confirmed);
    EXPECT_EQ(sample["writes_failed"], c.expect.writesFailed);
    EXPECT_EQ(sample["duplicate_action_answers"], c.expect.duplicateAnswers);
    EXPECT_EQ(sample["stray_action_answers"], c.expect.strayAnswers);
    if (c.expect.flowingSeconds) {
      EXPECT_EQ(sample["flowing_s"], *c.expect.flowingSeconds);
    } else {
      EXPECT_TRUE(sample["flowing_s"].is_null());
    }
  }
}

// The readings and latencies of a sample are those since the one before, against what the
// fleet asks for in that time; a thing's gap of more than one and a half intervals counts the
// readings it left out.
TEST(FleetLedger, SamplesCountFromTheSampleBefore) {
  FleetLedger ledger(kThings, 3.0, 60s, 3s);
  const Time start{};
  ledger.OpenStream(start);
  ledger.Sample(start);
  for (int i = 0; i < 5; ++i) ledger.Reading(1, static_cast<float>(i + 1), start + 1s);
  ledger.Reading(2, std::nullopt, start + 1s);
  nlohmann::json first = ledger.Sample(start + 2s);
  EXPECT_EQ(first["readings"], 6);
  EXPECT_EQ(first["missed"], 0);
  EXPECT_EQ(first["asked"], 6.0);
  EXPECT_EQ(first["latency_p50_ms"], 3.0);
  EXPECT_EQ(first["latency_p99_ms"], 5.0);
  nlohmann::json second = ledger.Sample(start + 7s);
  EXPECT_EQ(second["readings"], 0);
  EXPECT_EQ(second["asked"], 15.0);
  EXPECT_TRUE(second["latency_p50_ms"].is_null());

  ledger.Reading(1, 1.0f, start + 2400ms);   // late, within one and a half intervals
  ledger.Reading(1, 1.0f, start + 4600ms);   // one left out
  ledger.Reading(2, 1.0f, start + 6s);       // four left out
  EXPECT_EQ(ledger.Sample(start + 8s)["missed"], 5);
}

// Churn takes connected things in turn and leaves them out until their connect succeeds; writes
// go to connected things that delivered lately and are not being set up again, each once.
TEST(FleetLedger, ChoosesThingsToChurnAndToWriteTo) {
  FleetLedger ledger(4, 4.0, 60s, 3s);
  const Time start{};
  ledger.OpenStream(start);
  for (uint64_t id = 1; id <= 4; ++id) ledger.Connected(id, true);
  ledger.Reading(1, 1.0f, start + 9s);
  ledger.Reading(2, 1.0f, start + 9s);
  ledger.Reading(3, 1.0f, start + 5s);  // too long ago at 10 s
  ledger.Reading(4, 1.0f, start + 9s);

  EXPECT_EQ(ledger.PickForChurn(1), std::vector<uint64_t>{1});
  EXPECT_EQ(ledger.PickForWrites(10, start + 10s), (std::vector<uint64_t>{2, 4}));
  EXPECT_EQ(ledger.PickForChurn(2), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(ledger.PickForChurn(5), std::vector<uint64_t>{4}) << "1 to 3 are being set up again";
  ledger.Reading(1, 1.0f, start + 10s);  // one already in flight counts for nothing
  EXPECT_EQ(ledger.PickForWrites(10, start + 10s), std::vector<uint64_t>{});
  ledger.Connected(1, true);
  ledger.Connected(2, false);
  ledger.Reading(1, 1.0f, start + 11s);
  EXPECT_EQ(ledger.PickForWrites(10, start + 11s), std::vector<uint64_t>{1});
  EXPECT_EQ(ledger.PickForChurn(5), std::vector<uint64_t>{1});
  ledger.Reading(2, 1.0f, start + 12s);  // connected again by the agent itself
  EXPECT_EQ(ledger.PickForWrites(10, start + 12s), std::vector<uint64_t>{2});
}

}  // namespace

/*
 * Keeps the books of a simulated fleet: commands against acks, actions against answers, and the
 * readings of each thing. OpenStream starts a stream's state afresh, the event methods update it,
 * the Pick methods choose things for churn and writes, and Sample reports it all as JSON. Time
 * comes in from the caller throughout, and nothing here takes a lock, so calls must come one at a
 * time.
 */
#include "tools/gatewaysim/fleet_ledger.h"

#include <algorithm>
#include <cmath>

namespace tools::gatewaysim {

namespace {

double Seconds(std::chrono::steady_clock::duration duration) {
  return std::round(std::chrono::duration<double>(duration).count() * 1000.0) / 1000.0;
}

// The value below which `share` of the samples lie (nearest rank); null without samples.
nlohmann::json Percentile(std::vector<float>& samples, double share) {
  // With 10 samples a share of 0.50 gives index 5, and 0.99 gives 9, the largest. nth_element
  // reorders the caller's vector, so the samples have no usable order afterwards.
  if (samples.empty()) return nullptr;
  const size_t rank = std::min(samples.size() - 1, static_cast<size_t>(share * static_cast<double>(samples.size())));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank), samples.end());
  return std::round(static_cast<double>(samples[rank]) * 1000.0) / 1000.0;
}

nlohmann::json OrNull(const std::optional<double>& value) { return value ? nlohmann::json(*value) : nullptr; }

}  // namespace

// One slot more than there are things lets ids from 1 up index the vector directly; slot 0 stands
// for no thing.
FleetLedger::FleetLedger(uint64_t things, double asked, std::chrono::milliseconds overdue,
                         std::chrono::milliseconds fresh, std::chrono::milliseconds interval)
    : asked_(asked), overdue_(overdue), fresh_(fresh), interval_(interval), things_(things + 1) {}

// Resets only what belongs to one stream; the running totals go on. actionsAnswered_ stays too, so
// a repeated answer from an earlier stream still counts as a duplicate.
void FleetLedger::OpenStream(Time now) {
  ++streams_;
  waiting_.clear();
  burstWaiting_ = 0;
  opened_ = now;
  setUpAcked_ = false;
  setUp_.reset();
  flowFrom_.reset();
  // Answers to the actions of the stream before now count as stray.
  actionsWaiting_.clear();
  setUpSeconds_.reset();
  flowingSeconds_.reset();
  flowingCount_ = 0;
  // The agent starts the new stream with no things.
  for (Thing& thing : things_) thing = Thing{};
}

void FleetLedger::SetUpAcked(Time now) {
  setUpAcked_ = true;
  SetUpIfDone(now);
}

// Set-up ends when its ack and the answers to all waiting actions are in, whichever comes last, so
// both paths call this. Actions must be recorded before SetUpAcked, or set-up ends without them.
// Once setUp_ is set, later actions do not move it.
void FleetLedger::SetUpIfDone(Time now) {
  if (!opened_ || setUp_ || !setUpAcked_ || !actionsWaiting_.empty()) return;
  setUp_ = now;
  setUpSeconds_ = Seconds(now - *opened_);
  FlowFrom(now);
}

void FleetLedger::FlowFrom(Time now) {
  flowFrom_ = now;
  flowingSeconds_.reset();
  flowingCount_ = 0;
  for (Thing& thing : things_) thing.seenSinceFlowFrom = false;
}

void FleetLedger::StreamEnded(bool byAgent) {
  // Commands left open count as missing only if the agent ended the stream; when the gateway did,
  // they are just dropped.
  if (byAgent) missingAcks_ += waiting_.size();
  waiting_.clear();
  burstWaiting_ = 0;
}

void FleetLedger::Written(const Sent& command, Time now) {
  ++commands_;
  if (!command.write.empty()) {
    ++writesSent_;
    ++burstWaiting_;
  }
  waiting_.push_back({command, now});
}

// Acks are matched by order alone: each answers the oldest waiting command. With writes A and B
// waiting, a success confirms A, a failure then fails B, and a third ack is a duplicate.
void FleetLedger::Acked(bool success, Time) {
  if (waiting_.empty()) {
    ++duplicateAcks_;
    return;
  }
  ++acks_;
  if (!success) ++failedAcks_;
  const Waiting answered = std::move(waiting_.front());
  waiting_.pop_front();
  if (answered.command.write.empty()) return;
  if (burstWaiting_ > 0) --burstWaiting_;
  if (success) {
    ++writesConfirmed_;
    confirmed_.push_back(answered.command.write);
  } else {
    ++writesFailed_;
  }
}

void FleetLedger::ActionSent(const std::string& actionId) { actionsWaiting_.insert(actionId); }

void FleetLedger::ActionAnswered(const std::string& actionId, Time now) {
  // The id must leave the waiting set before SetUpIfDone tests whether that set is empty.
  if (actionsWaiting_.erase(actionId) > 0) {
    actionsAnswered_.insert(actionId);
    SetUpIfDone(now);
  } else if (actionsAnswered_.count(actionId) > 0) {
    ++duplicateActionAnswers_;
  } else {
    ++strayActionAnswers_;
  }
}

void FleetLedger::Reading(uint64_t thing, std::optional<float> latencyMs, Time now) {
  ++readings_;
  if (latencyMs) latencies_.push_back(*latencyMs);
  if (thing == 0 || thing >= things_.size()) return;
  Thing& t = things_[thing];
  // A gap above one and a half intervals means lost readings: at 1000 ms, a gap of 3100 ms rounds
  // to 3 intervals, so 2 are missed, while 1400 ms counts as mere delay. The test for a positive
  // interval also prevents a division by zero.
  if (t.lastReading && interval_.count() > 0 && (now - *t.lastReading) * 2 > interval_ * 3) {
    missed_ += static_cast<uint64_t>(std::llround(std::chrono::duration<double>(now - *t.lastReading) /
                                                  std::chrono::duration<double>(interval_))) - 1;
  }
  t.lastReading = now;
  // A thing the agent connected again by itself (reconnect-devices) delivers without an answer.
  if (!t.churning) t.connected = true;
  if (flowFrom_ && !t.seenSinceFlowFrom) {
    t.seenSinceFlowFrom = true;
    if (++flowingCount_ == things_.size() - 1 && !flowingSeconds_) flowingSeconds_ = Seconds(now - *flowFrom_);
  }
}

// Goes round the ids from where the last call stopped, at most once, so it may return fewer than
// asked. With 3 things the cursor runs 1, 2, 3, 1. A picked thing stays out of further picks until
// Connected reports on it or a new stream opens.
std::vector<uint64_t> FleetLedger::PickForChurn(size_t count) {
  std::vector<uint64_t> picked;
  const size_t ids = things_.size() - 1;
  for (size_t looked = 0; looked < ids && picked.size() < count; ++looked) {
    const uint64_t id = churnCursor_;
    churnCursor_ = churnCursor_ % ids + 1;
    Thing& thing = things_[id];
    if (!thing.connected || thing.churning) continue;
    thing.churning = true;
    thing.connected = false;
    picked.push_back(id);
  }
  return picked;
}

void FleetLedger::Connected(uint64_t thing, bool success) {
  if (thing == 0 || thing >= things_.size()) return;
  things_[thing].connected = success;
  things_[thing].churning = false;
}

std::vector<uint64_t> FleetLedger::PickForWrites(size_t count, Time now) {
  // Sample's "burst_confirmed" thus counts the writes confirmed since the latest pick.
  confirmed_.clear();
  std::vector<uint64_t> picked;
  const size_t ids = things_.size() - 1;
  for (size_t looked = 0; looked < ids && picked.size() < count; ++looked) {
    const uint64_t id = writeCursor_;
    writeCursor_ = writeCursor_ % ids + 1;
    const Thing& thing = things_[id];
    if (!thing.connected || thing.churning || !thing.lastReading || now - *thing.lastReading > fresh_) continue;
    picked.push_back(id);
  }
  return picked;
}

nlohmann::json FleetLedger::Sample(Time now, bool restart) {
  nlohmann::json out;
  // Until a sample has been taken with restart, there is no start to measure from, so "seconds"
  // and "asked" are 0.
  const double seconds = sampled_ ? std::chrono::duration<double>(now - *sampled_).count() : 0.0;
  out["seconds"] = std::round(seconds * 1000.0) / 1000.0;
  out["readings"] = readings_;
  out["missed"] = missed_;
  out["asked"] = std::round(asked_ * seconds * 10.0) / 10.0;
  out["latency_p50_ms"] = Percentile(latencies_, 0.50);
  out["latency_p99_ms"] = Percentile(latencies_, 0.99);
  out["streams"] = streams_;
  out["commands"] = commands_;
  out["acks"] = acks_;
  out["failed_acks"] = failedAcks_;
  out["duplicate_acks"] = duplicateAcks_;
  out["missing_acks"] = missingAcks_;
  out["unacked"] = waiting_.size();
  out["overdue"] = std::count_if(waiting_.begin(), waiting_.end(),
                                 [&](const Waiting& w) { return now - w.written > overdue_; });
  out["writes_sent"] = writesSent_;
  out["writes_confirmed"] = writesConfirmed_;
  out["writes_failed"] = writesFailed_;
  out["burst_waiting"] = burstWaiting_;
  out["burst_confirmed"] = confirmed_.size();
  out["actions_waiting"] = actionsWaiting_.size();
  out["duplicate_action_answers"] = duplicateActionAnswers_;
  out["stray_action_answers"] = strayActionAnswers_;
  out["connected"] = std::count_if(things_.begin(), things_.end(), [](const Thing& t) { return t.connected; });
  out["setup_s"] = OrNull(setUpSeconds_);
  out["flowing"] = flowingCount_;
  out["flowing_s"] = OrNull(flowingSeconds_);
  // Without restart the interval stays open and keeps growing. With it, only readings, misses and
  // latencies start again; the other totals run on.
  if (!restart) return out;
  sampled_ = now;
  readings_ = 0;
  missed_ = 0;
  latencies_.clear();
  return out;
}

}  // namespace tools::gatewaysim

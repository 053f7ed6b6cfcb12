// The soak's bookkeeping of the gateway simulator's load mode: which command of the current
// stream each Ack answers, which actions were answered how often, which things deliver, which
// writes the agent confirmed, and the figures since the last sample. No clock of its own and
// no locking: every call gets its time, and the owner serialises the calls.
//
// Acks come in the order of the commands, so Ack n of a stream answers its command n; an Ack
// with no command left to answer is a duplicate. A command still unanswered `overdue` after it
// was written counts as overdue while it waits, and as missing when its stream is ended by the
// agent. A stream cut by the gateway (a new process, or this one stopping) forgets what it
// left unanswered. Each action is sent under an id of its own: a second answer to one id is a
// duplicate, an answer to an id never sent (or sent by another process) is stray.
#ifndef TOOLS_GATEWAYSIM_FLEET_LEDGER_H_
#define TOOLS_GATEWAYSIM_FLEET_LEDGER_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace tools::gatewaysim {

class FleetLedger {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // A command as the ledger needs it. `write` is the "PORT PATH VALUE" line the device is to
  // hold once the agent confirms the write (empty for other commands).
  struct Sent {
    uint64_t thing = 0;  // 0: no thing (the communication state)
    std::string write;
  };

  // `things` ids from 1; `asked` readings per second of the whole fleet; `overdue` how long a
  // command may wait for its Ack; `fresh` how recent a thing's last reading must be for it to
  // be written to; `interval` the time between two readings of a thing: a gap of more than one
  // and a half counts the readings that did not come as missed (a count that, unlike readings
  // against the time asked, does not depend on where a sample period cuts the poll grid).
  FleetLedger(uint64_t things, double asked, std::chrono::milliseconds overdue, std::chrono::milliseconds fresh,
              std::chrono::milliseconds interval = std::chrono::milliseconds(1000));

  // A new stream is the current one; the one before is cut by the gateway.
  void OpenStream(Time now);
  // Every command of the current stream's setup is acknowledged; its setup is done once every
  // action sent so far on it is answered too.
  void SetUpAcked(Time now);
  // From now on, "flowing" counts the things with a reading since now (as after a setup), and
  // "flowing_s" is the time until every thing had one.
  void FlowFrom(Time now);
  // The current stream ended; `byAgent` counts what it left unanswered as missing.
  void StreamEnded(bool byAgent);

  void Written(const Sent& command, Time now);
  void Acked(bool success, Time now);

  void ActionSent(const std::string& actionId);
  void ActionAnswered(const std::string& actionId, Time now);

  // A reading of `thing` arrived, `latencyMs` after the device answered (nullopt: no time).
  void Reading(uint64_t thing, std::optional<float> latencyMs, Time now);

  // Things to delete and set up again: the next `count` in turn that are connected and not
  // being set up again already; they are marked as being set up until their connect succeeds.
  std::vector<uint64_t> PickForChurn(size_t count);
  // A connect of `thing` was answered.
  void Connected(uint64_t thing, bool success);
  // Things to write to: up to `count` connected ones, not being set up again, with a reading
  // within `fresh`; each once. Starts a new burst: Confirmed() lists this burst's writes only.
  std::vector<uint64_t> PickForWrites(size_t count, Time now);

  // The writes of the last burst the agent acknowledged SUCCESS, as "PORT PATH VALUE" lines.
  const std::vector<std::string>& Confirmed() const { return confirmed_; }

  // The figures since the last sample, as one JSON object; with `restart`, a new sample period
  // begins.
  nlohmann::json Sample(Time now, bool restart = true);

 private:
  void SetUpIfDone(Time now);

  struct Waiting {
    Sent command;
    Time written;
  };
  struct Thing {
    bool connected = false;
    bool churning = false;
    bool seenSinceFlowFrom = false;
    std::optional<Time> lastReading;
  };

  const double asked_;
  const std::chrono::milliseconds overdue_;
  const std::chrono::milliseconds fresh_;
  const std::chrono::milliseconds interval_;
  std::vector<Thing> things_;  // by id; 0 unused
  size_t churnCursor_ = 1;
  size_t writeCursor_ = 1;

  // The current stream.
  uint64_t streams_ = 0;
  std::deque<Waiting> waiting_;
  std::optional<Time> opened_;
  bool setUpAcked_ = false;
  std::optional<Time> setUp_;
  std::optional<Time> flowFrom_;
  uint64_t flowingCount_ = 0;  // things with a reading since the setup
  std::optional<double> flowingSeconds_;
  std::optional<double> setUpSeconds_;

  // Totals of this process.
  uint64_t commands_ = 0;
  uint64_t acks_ = 0;
  uint64_t failedAcks_ = 0;
  uint64_t duplicateAcks_ = 0;
  uint64_t missingAcks_ = 0;
  uint64_t writesSent_ = 0;
  uint64_t writesConfirmed_ = 0;
  uint64_t writesFailed_ = 0;
  uint64_t duplicateActionAnswers_ = 0;
  uint64_t strayActionAnswers_ = 0;
  std::unordered_set<std::string> actionsWaiting_;
  std::unordered_set<std::string> actionsAnswered_;
  std::vector<std::string> confirmed_;
  size_t burstWaiting_ = 0;  // writes of the last burst not yet acknowledged

  // Since the last sample.
  std::optional<Time> sampled_;
  uint64_t readings_ = 0;
  uint64_t missed_ = 0;
  std::vector<float> latencies_;
};

}  // namespace tools::gatewaysim

#endif  // TOOLS_GATEWAYSIM_FLEET_LEDGER_H_

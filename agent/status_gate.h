// The status gate: the last status report sent to the gateway for each thing, so that a report
// identical to the last one is not sent again.
#ifndef AGENT_STATUS_GATE_H_
#define AGENT_STATUS_GATE_H_

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "agent/status_report.h"
#include "agentkit/runtime/thread_annotations.h"

namespace agent {

// Sharded by thing id, so readings of different things (handled on the I/O threads) seldom meet
// on a lock. Entries are added or replaced, never removed: they outlive the deletion of their
// thing and the end of a gateway connection (about 100 bytes per thing id ever seen).
// Thread-safe; no call blocks beyond its shard's short critical section.
class StatusGate {
 public:
  // Stores `status` and `reason` as the thing's last report unless they already are; true when
  // stored (then the caller sends it). The look-up, comparison and store are one critical
  // section; an unchanged report (every reading of a healthy thing) copies nothing.
  bool Pass(uint64_t thingId, const agentkit::thingstate::ThingStatus& status, const std::string& reason);
  // Stores `update` as the thing's last report whatever it was.
  void Record(uint64_t thingId, const StatusReport& update);
  std::optional<StatusReport> Last(uint64_t thingId) const;

 private:
  static constexpr size_t kShards = 64;
  struct Shard {
    mutable agentkit::runtime::Mutex mu;
    std::unordered_map<uint64_t, StatusReport> last GUARDED_BY(mu);
  };
  Shard& ShardOf(uint64_t thingId) { return shards_[thingId % kShards]; }
  const Shard& ShardOf(uint64_t thingId) const { return shards_[thingId % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace agent

#endif  // AGENT_STATUS_GATE_H_

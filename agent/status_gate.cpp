/*
 * Keeps the last report per thing and tells the caller whether a new one differs. Every call locks
 * just the shard of the id, so things 1 and 65 share a mutex while 1 and 2 do not.
 */
#include "agent/status_gate.h"

namespace agent {

using agentkit::runtime::MutexLock;

bool StatusGate::Pass(uint64_t thingId, const agentkit::thingstate::ThingStatus& status, const std::string& reason) {
  Shard& shard = ShardOf(thingId);
  MutexLock lock(shard.mu);
  auto it = shard.last.find(thingId);
  if (it == shard.last.end()) {
    shard.last.emplace(thingId, StatusReport{status, reason});
    return true;
  }
  StatusReport& last = it->second;
  // Both must match: the same status with a new reason passes.
  if (last.Status == status && last.Reason == reason) return false;
  last.Status = status;
  last.Reason = reason;
  return true;
}

void StatusGate::Record(uint64_t thingId, const StatusReport& update) {
  Shard& shard = ShardOf(thingId);
  MutexLock lock(shard.mu);
  shard.last.insert_or_assign(thingId, update);
}

std::optional<StatusReport> StatusGate::Last(uint64_t thingId) const {
  const Shard& shard = ShardOf(thingId);
  MutexLock lock(shard.mu);
  auto it = shard.last.find(thingId);
  if (it == shard.last.end()) return std::nullopt;
  return it->second;
}

}  // namespace agent

#include "agent/status_gate.h"

namespace agent {

using agentkit::runtime::MutexLock;

bool StatusGate::Pass(uint64_t thingId, const StateUpdate& next) {
  Shard& shard = shardOf(thingId);
  MutexLock lock(shard.mu);
  auto [it, inserted] = shard.last.try_emplace(thingId, next);
  if (inserted) return true;
  if (it->second == next) return false;
  it->second = next;
  return true;
}

void StatusGate::Record(uint64_t thingId, const StateUpdate& update) {
  Shard& shard = shardOf(thingId);
  MutexLock lock(shard.mu);
  shard.last.insert_or_assign(thingId, update);
}

std::optional<StateUpdate> StatusGate::Last(uint64_t thingId) const {
  const Shard& shard = shardOf(thingId);
  MutexLock lock(shard.mu);
  auto it = shard.last.find(thingId);
  if (it == shard.last.end()) return std::nullopt;
  return it->second;
}

}  // namespace agent

// Builders of the messages the outbound service sends: value updates and event triggers.
// Every builder works on data private to one call.
#ifndef AGENTKIT_BUILDERS_UPDATE_H_
#define AGENTKIT_BUILDERS_UPDATE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "agentkit/baseagent/property_delta.h"
#include "agentkit/protoutils/native_value.h"
#include "common.pb.h"
#include "gateway/gateway.pb.h"

namespace agentkit::builders {

// One gateway::Update under construction. Each Add/Append returns the builder for chaining.
class SingleUpdate {
 public:
  SingleUpdate() = default;
  explicit SingleUpdate(gateway::Update update) : update_(std::move(update)) {}

  // Appends a delta whose value is a serialized api::ValueUpdated {UnixMilli() now,
  // ToValue(value)}; an empty protocol-value reference leaves the value out.
  SingleUpdate& AddDelta(const api::ID& id, gateway::Delta::DeltaType type, const protoutils::NativeValue& value);
  // The same, stamped with `timestamp`.
  SingleUpdate& AddTimedDelta(const api::ID& id, int64_t timestamp, gateway::Delta::DeltaType type,
                              const protoutils::NativeValue& value);
  SingleUpdate& AppendSingleDelta(const gateway::Delta& delta);
  SingleUpdate& AppendMultiDelta(const std::vector<gateway::Delta>& deltas);

  int Count() const { return update_.deltas_size(); }
  const gateway::Update& Get() const { return update_; }
  // The update itself, moved out: the builder is spent.
  gateway::Update Take() && { return std::move(update_); }

 private:
  gateway::Update update_;
};

// An update of `type` holding one delta per PropertyDelta with a name, in order: id
// {thingId, Name}, stamped with its Timestamp when positive and with the time of building
// otherwise. It may hold no deltas.
gateway::Update ToUpdate(uint64_t thingId, const std::vector<baseagent::PropertyDelta>& deltas,
                         gateway::Delta::DeltaType type);

// The trigger of event `eventName` of the thing: id {thingId, eventName}, value a serialized
// api::ValueUpdated {timestamp, ToValue(value)}.
gateway::Trigger ToTrigger(uint64_t thingId, const std::string& eventName, int64_t timestamp,
                           const protoutils::NativeValue& value);

}  // namespace agentkit::builders

#endif  // AGENTKIT_BUILDERS_UPDATE_H_

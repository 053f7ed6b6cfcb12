/*
 * Assembles outgoing updates and triggers, in which a value travels as the serialized bytes of a
 * timestamped message. ToUpdate feeds property changes one by one into a SingleUpdate, whose add
 * methods share a single path that stamps and serializes; ToTrigger uses the same serialization
 * without the builder.
 */
#include "agentkit/builders/update.h"

#include <optional>
#include <utility>

#include "agentkit/protoutils/convert.h"
#include "agentkit/utils/clock.h"

namespace agentkit::builders {
namespace {

// A serialized api::ValueUpdated. Serializing a message this small cannot fail (protobuf's
// only failure is a message beyond 2 GiB).
std::string ValueUpdatedBytes(int64_t timestamp, const protoutils::NativeValue& value) {
  api::ValueUpdated updated;
  updated.set_timestamp(timestamp);
  // With no converted value the field stays unset, but the timestamp is still sent.
  if (std::optional<google::protobuf::Value> converted = protoutils::ToValue(value)) {
    *updated.mutable_value() = std::move(*converted);
  }
  std::string bytes;
  updated.SerializeToString(&bytes);
  return bytes;
}

}  // namespace

SingleUpdate& SingleUpdate::AddDelta(const api::ID& id, gateway::Delta::DeltaType type,
                                     const protoutils::NativeValue& value) {
  // The clock is read for each delta, so deltas of one update may carry slightly different times.
  return AddTimedDelta(id, utils::UnixMilli(), type, value);
}

SingleUpdate& SingleUpdate::AddTimedDelta(const api::ID& id, int64_t timestamp, gateway::Delta::DeltaType type,
                                          const protoutils::NativeValue& value) {
  // The new delta belongs to the update and is filled in place through this pointer.
  gateway::Delta* delta = update_.add_deltas();
  *delta->mutable_id() = id;
  delta->set_type(type);
  delta->set_value(ValueUpdatedBytes(timestamp, value));
  return *this;
}

SingleUpdate& SingleUpdate::AppendSingleDelta(const gateway::Delta& delta) {
  *update_.add_deltas() = delta;
  return *this;
}

SingleUpdate& SingleUpdate::AppendMultiDelta(const std::vector<gateway::Delta>& deltas) {
  for (const auto& delta : deltas) AppendSingleDelta(delta);
  return *this;
}

gateway::Update ToUpdate(uint64_t thingId, const std::vector<baseagent::PropertyDelta>& deltas,
                         gateway::Delta::DeltaType type) {
  SingleUpdate update;
  for (const auto& delta : deltas) {
    // Nameless changes vanish without an error: three deltas of which one has no name give an
    // update of two, and if all lack one the update is empty.
    if (delta.Name.empty()) continue;
    api::ID id;
    id.set_thingid(thingId);
    id.set_name(delta.Name);
    // A timestamp of 0 or -5 is replaced by the current time, while 1 is sent as it stands.
    if (delta.Timestamp <= 0) {
      update.AddDelta(id, type, delta.Value);
    } else {
      update.AddTimedDelta(id, delta.Timestamp, type, delta.Value);
    }
  }
  // Take can be called only on an rvalue, hence the cast; the message is moved out, not copied.
  return std::move(update).Take();
}

// The timestamp goes out as given: unlike in ToUpdate, zero or a negative number is not replaced
// by the current time, so the caller must supply the real one.
gateway::Trigger ToTrigger(uint64_t thingId, const std::string& eventName, int64_t timestamp,
                           const protoutils::NativeValue& value) {
  gateway::Trigger trigger;
  trigger.mutable_id()->set_thingid(thingId);
  trigger.mutable_id()->set_name(eventName);
  trigger.set_value(ValueUpdatedBytes(timestamp, value));
  return trigger;
}

}  // namespace agentkit::builders

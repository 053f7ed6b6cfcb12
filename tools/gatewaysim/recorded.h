// What the gateway server keeps of the calls it receives: the method and metadata of every
// call, and the unary payloads decoded (deltas, triggers and action responses, whose byte
// fields hold serialized api messages).
#ifndef TOOLS_GATEWAYSIM_RECORDED_H_
#define TOOLS_GATEWAYSIM_RECORDED_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common.pb.h"
#include "gateway/gateway.pb.h"

namespace tools::gatewaysim {

// The full method paths.
inline constexpr const char* kReceiveCommand = "/gateway.Gateway/ReceiveCommand";
inline constexpr const char* kSendValueUpdate = "/gateway.Gateway/SendValueUpdate";
inline constexpr const char* kSendActionResponse = "/gateway.Gateway/SendActionResponse";
inline constexpr const char* kSendEventTrigger = "/gateway.Gateway/SendEventTrigger";
inline constexpr const char* kSendSyncCommandRequest = "/gateway.Gateway/SendSyncCommandRequest";
inline constexpr const char* kSendAsyncCommandRequest = "/gateway.Gateway/SendAsyncCommandRequest";

struct RecordedCall {
  std::string method;
  std::multimap<std::string, std::string> metadata;  // as received, gRPC's own entries included

  // The first value under `key`, or nullopt.
  std::optional<std::string> Get(const std::string& key) const;
  size_t Count(const std::string& key) const { return metadata.count(key); }
};

// One delta of a received update, its value decoded.
struct RecordedDelta {
  uint64_t thingId = 0;
  std::string name;
  gateway::Delta::DeltaType type = gateway::Delta::UNCHANGED;
  bool decoded = false;     // the value bytes parsed as an api::ValueUpdated
  api::ValueUpdated value;  // timestamp and value
};

struct RecordedTrigger {
  uint64_t thingId = 0;
  std::string name;  // the event
  bool decoded = false;
  api::ValueUpdated value;
};

struct RecordedActionResponse {
  uint64_t thingId = 0;
  std::string name;  // the action
  bool decoded = false;
  api::ActionExecuted executed;
};

}  // namespace tools::gatewaysim

#endif  // TOOLS_GATEWAYSIM_RECORDED_H_

// The gateway simulator's output: one line per event, written and flushed as the event
// arrives, either readable ("12:00:01.250  READ    thing 1 (greenhouse) temperature = 21.5")
// or, for scripts, one JSON object per line
// ({"event":"delta","thing":1,"property":"temperature","type":"READ","value":21.5,...}).
//
// The agent's token and controller secret are never written. Thread-safe: lines of events
// reported at the same time do not mix.
#ifndef TOOLS_GATEWAYSIM_EVENT_VIEW_H_
#define TOOLS_GATEWAYSIM_EVENT_VIEW_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>
#include <nlohmann/json.hpp>

#include "common.pb.h"
#include "agentkit/runtime/thread_annotations.h"
#include "gateway/gateway.pb.h"
#include "tools/gatewaysim/gateway_server.h"
#include "tools/gatewaysim/recorded.h"

namespace tools::gatewaysim {

enum class ViewStyle { kReadable, kJson };

class EventView {
 public:
  // Writes to `out`, which must outlive the view. `thingNames` label thing ids in the
  // readable output.
  EventView(std::ostream& out, ViewStyle style, std::map<uint64_t, std::string> thingNames = {});

  // `transport` says how the server is reached: "plaintext", "TLS" or "mutual TLS".
  void Listening(const std::string& address, size_t things, size_t steps, bool tokenChecked,
                 const std::string& transport);
  // Stream numbers are the server's indexes (0 is the first); the output counts from 1.
  void Connected(size_t stream, const RecordedCall& call, bool tokenChecked);
  void Refused(const RecordedCall& call, const grpc::Status& status);
  void Ack(size_t stream, const api::Ack& ack, const gateway::AgentCommand* answered);
  // The deltas of one value update: one JSON object each, or one readable line per thing and
  // delta type.
  void Update(const std::vector<RecordedDelta>& deltas);
  // The "state" event prints as a thing status; other events as they are.
  void Trigger(const RecordedTrigger& trigger);
  void ActionResponse(const RecordedActionResponse& response);
  void StreamEnded(size_t stream, const StreamEnd& end);
  // The whole scenario has been sent on `stream` and answered.
  void TimelineDone(size_t stream);
  void Stopped();

 private:
  // Writes one event: `fields` as a JSON object (with "event" and "time" added first), or
  // the readable `label` and `text`.
  void Emit(const std::string& event, nlohmann::ordered_json fields, const std::string& label, const std::string& text);
  std::string Thing(uint64_t id) const;

  // Constant after construction.
  const ViewStyle style_;
  const std::map<uint64_t, std::string> thingNames_;

  // Guarded by mu_.
  agentkit::runtime::Mutex mu_;
  std::ostream& out_ GUARDED_BY(mu_);
};

// The name of a gRPC status code ("FAILED_PRECONDITION").
std::string StatusCodeName(grpc::StatusCode code);
// The member of a command that is set ("thing", "config", "communicationStatus", "none").
std::string CommandKind(const gateway::AgentCommand& command);

}  // namespace tools::gatewaysim

#endif  // TOOLS_GATEWAYSIM_EVENT_VIEW_H_

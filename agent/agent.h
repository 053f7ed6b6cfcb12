// CoapAgent: turns gateway commands into operations on CoAP devices and device readings into
// gateway updates. It owns the devices of the current gateway connection.
#ifndef AGENT_AGENT_H_
#define AGENT_AGENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agent/actions.h"
#include "agent/lane.h"
#include "agent/status_report.h"
#include "agent/status_gate.h"
#include "agent/status_log.h"
#include "agentkit/basecache/cache.h"
#include "agentkit/baseagent/base_agent.h"
#include "agentkit/baseagent/service.h"
#include "agentkit/errors/result.h"
#include "agentkit/logger/logger.h"
#include "agentkit/runtime/scope.h"
#include "agentkit/runtime/thread_annotations.h"
#include "agentkit/thingstate/thing_status.h"
#include "gateway/gateway.pb.h"
#include "device/env.h"
#include "device/reading.h"

namespace device {
class Device;
}

namespace agent {

// What the agent does beyond what the gateway asks.
struct AgentOptions {
  // A thing the agent disconnected because its device was gone (a refused port: see
  // device::DeviceGone) is connected again by the agent, in its lane: after 1 s, doubling, at
  // most the larger of its rate and a minute, each wait ±20 % at random so that a fleet does
  // not retry in step; the back-off starts over after the first good reading. Until the
  // gateway sends "disconnect" or deletes the thing.
  bool reconnectDevices = false;
};

// How long the agent waits before its `attempt`th reconnect (0 the first) of a thing polled
// every `rate`: 1 s, doubling, at most the larger of `rate` and a minute, times `spread` (drawn
// from 0.8 to 1.2).
std::chrono::nanoseconds ReconnectWait(int attempt, std::chrono::nanoseconds rate, double spread);

// The agent's own error values.
inline const agentkit::Error ErrDeviceNotFound = agentkit::Error::New("device not found");
inline const agentkit::Error ErrActionNotSupported = agentkit::Error::New("action not supported");

// Threads: the gateway link calls Initialize and Close from its supervisor thread and the
// handlers one at a time from the connection's stream thread. The work that touches a thing's
// device runs in the thing's Lane, on the event loop (the CoAP I/O thread): its actions (their
// handlers only queue them and return), the reconnect after a configuration change, and its
// writes (whose handlers wait for them, bounded: a write's acknowledgement carries its PUT's
// outcome). The event loop also calls HandleReading (each device's reading handler). Nothing on
// the loop blocks.
//
// Locking: mu_ guards status_, cache_ (the reference, not the contents, which guard
// themselves), lanes_, ctx_ and service_, and is held only to read or update them: never across
// a device operation or a gateway call. The status gate locks itself.
//
// A command without an identifier is refused with ErrIdNotFound and touches no thing. A
// command or a poll result that is still being handled when Close drops the cache finds no
// device and ends quietly.
class CoapAgent final : public agentkit::baseagent::BaseAgent,
                        public ActionContext,
                        public std::enable_shared_from_this<CoapAgent> {
 public:
  // Use NewCoapAgent.
  CoapAgent(device::Env env, ActionMapping actions, AgentOptions options);

  agentkit::Error Close() override;
  agentkit::Error HandleAction(const gateway::Action& action) override;
  agentkit::Error HandleComState(const gateway::ComState& state) override;
  agentkit::Error HandleConfiguration(const gateway::Config& config) override;
  agentkit::Error HandleDelete(const gateway::Delete& del) override;
  agentkit::Error HandleProperty(const gateway::Property& property) override;
  agentkit::Error HandleThing(const gateway::Thing& thing) override;
  agentkit::Error HandleWrite(const gateway::Write& write) override;
  agentkit::Error Initialize(agentkit::runtime::ScopePtr ctx,
                             std::shared_ptr<agentkit::baseagent::Service> service) override;

  // The most actions that wait in one thing's lane behind the one that runs; one more is
  // answered FAILURE at once.
  static constexpr size_t kLaneCapacity = 64;

  // One reading of a thing's device, polled or observed: READ deltas for the values, then the
  // thing's status through the gate. Never blocks (it runs on the CoAP I/O thread).
  // `inFlight` is held until the update call has completed.
  void HandleReading(device::Device& device, const device::Reading& reading,
                     std::shared_ptr<const void> inFlight = nullptr);
  // The status gate: reports (newStatus, reason) to the gateway unless it is exactly the last
  // report sent for the thing. The look-up, comparison and store are one critical section;
  // the reason is sent verbatim.
  void HandleStatusUpdate(uint64_t thingId, const agentkit::thingstate::ThingStatus& newStatus,
                          const std::string& reason);
  // For actions: HandleStatusUpdate.
  void ReportStatus(uint64_t thingId, const agentkit::thingstate::ThingStatus& status,
                    const std::string& reason) override;

  // The gateway communication status as last told to the agent.
  gateway::ComState::ComStatus ComStatus();
  bool Ready();
  // The things held now, counted by the status last reported for each (the device's own
  // status for a thing with no report yet). Walks every thing: for a scrape, not a hot path.
  std::map<std::string, uint64_t> ThingsByStatus();

 private:
  // ErrNotFound (of the cache) when the thing is not held.
  agentkit::Result<std::shared_ptr<device::Device>> FindDevice(uint64_t thingId);
  // The thing's lane; null when the thing is not held.
  std::shared_ptr<Lane> LaneOf(uint64_t thingId) EXCLUDES(mu_);
  // An action's end, in its lane: its status report and its answer, unless the lane ended.
  void ActionEnded(const Lane& lane, device::Device& device, const gateway::Action& action,
                   const ActionResult& result);
  // reconnectDevices: arms the thing's next reconnect (the back-off grows with each); the timer
  // queues it in the thing's lane. On the loop thread.
  void Recover(uint64_t thingId) REQUIRES(env_.loop->Thread());
  void RecoveryDue(uint64_t thingId) REQUIRES(env_.loop->Thread());
  void StopRecovery(uint64_t thingId) REQUIRES(env_.loop->Thread());
  agentkit::logger::Logger StepLogger(std::string_view step, uint64_t thingId) const;
  std::shared_ptr<agentkit::basecache::AgentCache> Cache();
  std::shared_ptr<agentkit::baseagent::Service> Gateway();
  // Sends a status report outside the gate and records it as the thing's last report.
  void ReportState(uint64_t thingId, const agentkit::thingstate::ThingStatus& status, const std::string& reason);
  void SendActionResponse(const gateway::Action& action, api::ResponseStatus status,
                          const agentkit::protoutils::NativeValue& response);

  // Constant after construction.
  const agentkit::logger::Logger logger_;    // "coap"
  const agentkit::logger::Logger readLog_;   // "coap.agent.multiple_read"
  const agentkit::logger::Logger stateLog_;  // "coap.agent.state_update"
  const ActionMapping actions_;
  const device::Env env_;
  const std::shared_ptr<const device::Env> devicesEnv_;  // a copy of env_ that every device shares
  const AgentOptions options_;
  const std::shared_ptr<StatusLog> statusLog_;

  // Guarded by mu_: the connection the agent serves.
  mutable agentkit::runtime::SharedMutex mu_;
  std::shared_ptr<agentkit::baseagent::Service> service_ GUARDED_BY(mu_);
  agentkit::runtime::ScopePtr ctx_ GUARDED_BY(mu_);
  std::shared_ptr<agentkit::basecache::AgentCache> cache_ GUARDED_BY(mu_);  // null outside a connection
  std::unordered_map<uint64_t, std::shared_ptr<Lane>> lanes_ GUARDED_BY(mu_);  // one per thing held
  gateway::ComState::ComStatus status_ GUARDED_BY(mu_) = gateway::ComState::ERROR;

  // Thread-safe by itself.
  StatusGate gate_;

  // The things the agent reconnects (AgentOptions::reconnectDevices): attempts made since the
  // last good reading, and the armed timer.
  struct Recovery {
    int attempts = 0;
    agentkit::runtime::EventLoop::TimerId timer = 0;
  };
  std::unordered_map<uint64_t, Recovery> recoveries_ GUARDED_BY(env_.loop->Thread());
};

// A new agent whose devices run on `env`, with the given action table (the default actions
// unless told otherwise) and an empty status table.
std::shared_ptr<CoapAgent> NewCoapAgent(device::Env env, ActionMapping actions = DefaultActions(),
                                        AgentOptions options = {});

}  // namespace agent

#endif  // AGENT_AGENT_H_

// GatewayService: the agent's Service over the current gateway connection.
//
// The supervisor makes one for its whole run and binds it to each new connection's GrpcClient
// (SetClient). Every asynchronous operation takes the bound client once, hands its unary call
// to the service's outbound thread (Outbound) under that connection's scope, so that the end
// of the connection cancels it, and returns its token at once; the completion fills the token
// and, for a failed call, reports the status to that same client's error queue without
// waiting. A call in flight keeps its client alive until it has completed; WaitIdle lets the
// owner wait for the calls still in flight before it tears down.
#ifndef AGENTKIT_RPC_GATEWAY_SERVICE_H_
#define AGENTKIT_RPC_GATEWAY_SERVICE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "agentkit/baseagent/service.h"
#include "agentkit/errors/error.h"
#include "agentkit/errors/result.h"
#include "agentkit/runtime/thread_annotations.h"
#include "agentkit/runtime/time_source.h"

namespace agentkit::rpc {

class GrpcClient;
class Outbound;

// The service was used before it was ever bound to a connection, or after its owner let go
// of the last one.
extern const Error ErrNotBound;

class GatewayService : public baseagent::Service {
 public:
  GatewayService();
  ~GatewayService() override;

  // Binds the service to `client` (nullptr unbinds). Safe against concurrent operations: each
  // operation uses the client bound when it starts.
  void SetClient(std::shared_ptr<GrpcClient> client);
  std::shared_ptr<GrpcClient> Client() const;

  // Waits until no asynchronous call is in flight, at most `limit`; true when none is left.
  bool WaitIdle(std::chrono::nanoseconds limit, const runtime::TimeSource& time = runtime::SteadyTime());
  size_t InFlight() const;

  baseagent::TokenPtr ASynchronousRequestCommand(const gateway::CommandRequest& request) override;
  baseagent::TokenPtr ConfirmPropertyWrite(uint64_t thingId, std::vector<baseagent::PropertyDelta> deltas) override;
  baseagent::TokenPtr ResponseToAction(const gateway::ActionResponse& response) override;
  Result<std::vector<gateway::AgentCommand>> SynchronousRequestCommand(
      const gateway::CommandRequest& request, std::chrono::nanoseconds timeout) override;
  baseagent::TokenPtr TriggerEvent(uint64_t thingId, const std::string& eventName,
                                   const protoutils::NativeValue& value) override;
  baseagent::TokenPtr UpdatePropertyValue(uint64_t thingId, std::vector<baseagent::PropertyDelta> deltas) override;
  baseagent::TokenPtr UpdateThingState(uint64_t thingId, thingstate::ThingStatus status,
                                       std::vector<thingstate::StateOption> options) override;
  baseagent::TokenPtr UpdateValue(const gateway::Update& update) override;

  // Counts the calls in flight; shared with every call so that a late completion never touches
  // a destroyed service.
  struct Calls {
    runtime::Mutex mu;  // taken only to wait for, and to announce, the end of the last call
    std::condition_variable idle;
    std::atomic<size_t> count{0};
  };

 private:
  // Guarded by mu_.
  mutable runtime::Mutex mu_;
  std::shared_ptr<GrpcClient> client_ GUARDED_BY(mu_);

  // Constant after construction.
  const std::shared_ptr<Calls> calls_;
  const std::unique_ptr<Outbound> outbound_;  // last: stopped first, before calls_ goes
};

}  // namespace agentkit::rpc

#endif  // AGENTKIT_RPC_GATEWAY_SERVICE_H_

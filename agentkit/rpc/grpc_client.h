// GrpcClient: one gateway connection's command stream and what its outbound calls share.
//
// The supervisor creates one per connection after the agent's Initialize, serves the command
// stream with Serve() until it ends, ends the connection scope, calls Join() and only
// then closes the agent. The stream thread ("stream") receives the commands as bytes, decodes
// each (one that does not decode is answered with a FAILURE Ack naming the fault, like a
// failed command), hands it to the agent's handler and answers it with one Ack; while the
// gateway reports INITIALIZE, actions are held back per thing and handed to the agent, in
// order, when READY arrives (the agent queues them; READY is acknowledged once they are
// handed over).
//
// The outbound calls of the connection (GatewayService) take from here the stub, the
// connection scope (they are cancelled when it ends), the identity metadata (ctx) and the
// queue on which a failed call reports its status, which ends the connection.
#ifndef AGENTKIT_RPC_GRPC_CLIENT_H_
#define AGENTKIT_RPC_GRPC_CLIENT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agentkit/baseagent/base_agent.h"
#include "agentkit/errors/error.h"
#include "agentkit/logger/logger.h"
#include "agentkit/queues/actions_queue.h"
#include "agentkit/runtime/queue.h"
#include "agentkit/runtime/scope.h"
#include "agentkit/runtime/thread_annotations.h"
#include "gateway/gateway.grpc.pb.h"

namespace grpc {
class Channel;
}

namespace agentkit::rpc {

// The name of a command's kind: the name of the member that is set ("thing", "writes",
// "communicationStatus", ...), or "none" for a command without a member.
std::string CommandKind(const gateway::AgentCommand& command);

class GrpcClient {
 public:
  // `connection` may be null (no calls possible; for tests of the dispatch). The token travels
  // in `agentMD`.
  GrpcClient(runtime::Metadata agentMD, std::shared_ptr<baseagent::BaseAgent> finalAgent,
             std::shared_ptr<grpc::Channel> connection);
  // Joins whatever Join did not (see Join).
  ~GrpcClient();
  GrpcClient(const GrpcClient&) = delete;
  GrpcClient& operator=(const GrpcClient&) = delete;

  // Opens the command stream under WithIdentity(grpcContext), sends the opening Ack and starts the
  // stream thread. Returns when grpcContext ends (absent), or with the first status reported
  // on the connection's error queue by the stream or a failed outbound call (absent for OK);
  // fails at once when the stream cannot be opened. Called once, on the supervisor's thread.
  // A failed command's error is put on `runtimeErrors`, waiting while it is full unless
  // grpcContext ends first.
  Error Serve(runtime::ScopePtr grpcContext, runtime::ScopePtr agentContext,
              std::shared_ptr<runtime::Queue<Error>> runtimeErrors);

  // Joins the stream thread and drops the connection (calls made afterwards fail at once).
  // Call after the connection scope has ended, before the agent's Close; blocks only as long as
  // a handler of the agent still runs.
  void Join();

  // The dispatch of one command to the agent (stream thread only, or a test without stream).
  Error HandleCommand(const gateway::AgentCommand& command);

  // A child of `scope` whose outgoing metadata is the agent's identity (replacing any the
  // scope carried).
  runtime::ScopePtr WithIdentity(const runtime::ScopePtr& scope) const;
  // The identity metadata every call of this connection carries (what WithIdentity attaches).
  const runtime::Metadata& Identity() const { return agentMD_; }
  // The connection scope; empty before Serve.
  runtime::ScopePtr ConnectionScope() const;
  // The stub of the connection; empty when there is no connection (any more).
  std::shared_ptr<gateway::Gateway::Stub> Stub() const;
  // Where the stream and the failed outbound calls of the connection report their status
  // (capacity 3). Reports never wait: one that finds the queue full is dropped, since only
  // the first is read.
  const std::shared_ptr<runtime::Queue<Error>>& CommunicationErrors() const { return communicationErrors_; }

 private:
  struct Stream;

  void HandleStream(std::shared_ptr<runtime::Queue<Error>> runtimeErrors);
  Error HandleWrites(const gateway::Writes& writes);
  Error SetComState(const gateway::ComState& state);
  // Hands the held-back actions to the agent, each thing's in order, unless AgentContext ends.
  void ReleasePendingActions();
  runtime::ScopePtr AgentContext() const;

  // Constant after construction.
  const runtime::Metadata agentMD_;
  const std::shared_ptr<baseagent::BaseAgent> agent_;
  const std::shared_ptr<runtime::Queue<Error>> communicationErrors_;
  const logger::Logger log_;

  // Guarded by mu_.
  mutable runtime::Mutex mu_;
  std::shared_ptr<grpc::Channel> connection_ GUARDED_BY(mu_);
  std::shared_ptr<gateway::Gateway::Stub> stub_ GUARDED_BY(mu_);
  runtime::ScopePtr grpcCtx_ GUARDED_BY(mu_);
  runtime::ScopePtr agentCtx_ GUARDED_BY(mu_);

  // The stream thread's own state: touched by the stream thread only, or by the thread that
  // calls HandleCommand when there is no stream thread.
  std::map<uint64_t, std::shared_ptr<queues::ActionsQueue>> pendingActions_;
  int communicationStatus_ = 0;  // a ComState::ComStatus; numbers without a name are kept

  std::unique_ptr<Stream> stream_;  // set by Serve before the stream thread starts
  std::thread streamThread_;        // started by Serve, joined by Join
};

// The GrpcClient of a new connection.
std::shared_ptr<GrpcClient> NewGrpcClient(runtime::Metadata agentMD, std::shared_ptr<baseagent::BaseAgent> finalAgent,
                                          std::shared_ptr<grpc::Channel> connection);

}  // namespace agentkit::rpc

#endif  // AGENTKIT_RPC_GRPC_CLIENT_H_

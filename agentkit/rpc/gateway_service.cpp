#include "agentkit/rpc/gateway_service.h"

#include <functional>
#include <optional>
#include <utility>

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/support/async_unary_call.h>

#include "agentkit/builders/update.h"
#include "agentkit/metrics/metrics.h"
#include "agentkit/rpc/grpc_client.h"
#include "agentkit/rpc/outbound.h"
#include "agentkit/rpc/status.h"
#include "agentkit/thingstate/state_update.h"
#include "agentkit/token/token.h"
#include "agentkit/utils/clock.h"
#include "common.pb.h"
#include "gateway/gateway.pb.h"

namespace agentkit::rpc {

const Error ErrNotBound = Error::New("gateway service is not bound to a connection");

namespace {

using runtime::MutexLock;
using Stub = gateway::Gateway::Stub;
using Reader = grpc::ClientAsyncResponseReader<api::Ack>;

// Counts one call in flight for as long as it lives. Declared first in UnaryCall, so that it
// is destroyed last, after everything the call owned.
class InFlightGuard {
 public:
  explicit InFlightGuard(std::shared_ptr<GatewayService::Calls> calls) : calls_(std::move(calls)) {
    calls_->count.fetch_add(1);
  }
  ~InFlightGuard() {
    if (calls_->count.fetch_sub(1) != 1) return;
    // The last call: wake a WaitIdle, taking the lock so the wake-up cannot slip between its
    // test and its wait.
    runtime::MutexLock lock(calls_->mu);
    calls_->idle.notify_all();
  }
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;

 private:
  std::shared_ptr<GatewayService::Calls> calls_;
};

// Begins the unary call of one gateway method on `cq`.
template <typename Request>
using Prepare = std::unique_ptr<Reader> (*)(Stub*, grpc::ClientContext*, const Request&, grpc::CompletionQueue*);

// One unary call: everything it needs until it has completed. Made by the caller, started and
// completed on the outbound thread; the scope's callback may hold it briefly while it
// cancels, so the ClientContext outlives every use.
template <typename Request>
class UnaryCall : public Outbound::Call {
 public:
  UnaryCall(std::shared_ptr<GatewayService::Calls> calls, Prepare<Request> prepare, metrics::GatewayOp op)
      : guard_(std::move(calls)), prepare_(prepare), op_(op) {}

  void Start(grpc::CompletionQueue* cq, void* tag) override {
    reader_ = prepare_(stub.get(), &context, request, cq);
    reader_->StartCall();
    reader_->Finish(&reply_, &status_, tag);
  }

  void Complete() override {
    Error err = FromStatus(status_);
    if (err) {
      metrics::Global().CallFailed(op_);
      token->Done(std::nullopt, err);
      // After Done, so a waiter is released before the report. Never waits: a report to a
      // connection that has ended is never read.
      client->CommunicationErrors()->Offer(err);
    } else {
      token->Done(reply_, {});
    }
    cancel.Reset();
  }

  void Cancel() override { context.TryCancel(); }

 private:
  InFlightGuard guard_;
  const Prepare<Request> prepare_;
  const metrics::GatewayOp op_;

 public:
  std::shared_ptr<GrpcClient> client;  // the connection used for the call and its report
  std::shared_ptr<Stub> stub;
  std::shared_ptr<token::Token> token;
  Request request;
  grpc::ClientContext context;

 private:
  std::unique_ptr<Reader> reader_;  // lives in the call's arena; destroyed before the context
  api::Ack reply_;
  grpc::Status status_;

 public:
  runtime::CallbackHandle cancel;  // destroyed first: unregistered before the context goes
};

// The asynchronous call pattern: returns the token at once; the call completes it.
template <typename Request>
baseagent::TokenPtr Call(const std::shared_ptr<GrpcClient>& client, Outbound& outbound,
                         const std::shared_ptr<GatewayService::Calls>& calls, Request request,
                         Prepare<Request> prepare, metrics::GatewayOp op) {
  auto token = std::make_shared<token::Token>();
  metrics::AgentMetrics& figures = metrics::Global();
  figures.CallStarted(op);
  if (!client) {
    figures.CallFailed(op);
    token->Done(std::nullopt, ErrNotBound);
    return token;
  }
  const runtime::ScopePtr grpcCtx = client->ConnectionScope();
  std::shared_ptr<Stub> stub = client->Stub();
  if (!grpcCtx || !stub) {
    // Before its stream was opened or after it was torn down the connection takes no calls;
    // nobody reads its queue then, so there is nothing to report.
    figures.CallFailed(op);
    token->Done(std::nullopt, StatusError(Code::kUnavailable, "connection is not open"));
    return token;
  }

  auto call = std::make_shared<UnaryCall<Request>>(calls, prepare, op);
  call->client = client;
  call->stub = std::move(stub);
  call->token = token;
  call->request = std::move(request);
  for (const auto& [key, value] : client->Identity()) call->context.AddMetadata(key, value);
  call->context.set_wait_for_ready(false);
  // The call ends with the connection; when it has already ended this cancels the call before
  // it starts. One registration on the connection scope, no scope of its own.
  std::weak_ptr<UnaryCall<Request>> weak = call;
  call->cancel = grpcCtx->OnDone([weak] {
    if (auto live = weak.lock()) live->Cancel();
  });
  if (!outbound.Post(call)) {
    figures.CallFailed(op);
    call->cancel.Reset();
    token->Done(std::nullopt, StatusError(Code::kCancelled, "gateway service stopped"));
  }
  return token;
}

}  // namespace

GatewayService::GatewayService() : calls_(std::make_shared<Calls>()), outbound_(std::make_unique<Outbound>()) {}

GatewayService::~GatewayService() = default;

void GatewayService::SetClient(std::shared_ptr<GrpcClient> client) {
  std::shared_ptr<GrpcClient> previous;  // released outside the lock
  MutexLock lock(mu_);
  previous = std::exchange(client_, std::move(client));
}

std::shared_ptr<GrpcClient> GatewayService::Client() const {
  MutexLock lock(mu_);
  return client_;
}

bool GatewayService::WaitIdle(std::chrono::nanoseconds limit, const runtime::TimeSource& time) {
  runtime::MutexLock lock(calls_->mu);
  return time.WaitFor(lock, calls_->idle, limit, [&] { return calls_->count.load() == 0; });
}

size_t GatewayService::InFlight() const { return calls_->count.load(); }

namespace {

// SendValueUpdate with `update`, which the call takes over (a reading's update is built for
// the call and moved into it, not copied).
baseagent::TokenPtr SendUpdate(const std::shared_ptr<GrpcClient>& client, Outbound& outbound,
                               const std::shared_ptr<GatewayService::Calls>& calls, gateway::Update update) {
  if (update.deltas().empty()) {
    auto token = std::make_shared<token::Token>();
    api::Ack rejected;
    rejected.set_status(api::REJECTED);
    rejected.set_msg("no deltas to transmit");
    token->Done(std::move(rejected), {});
    return token;
  }
  return Call<gateway::Update>(client, outbound, calls, std::move(update),
                               [](Stub* stub, grpc::ClientContext* ctx, const gateway::Update& req,
                                  grpc::CompletionQueue* cq) { return stub->PrepareAsyncSendValueUpdate(ctx, req, cq); },
                               metrics::GatewayOp::kValueUpdate);
}

}  // namespace

baseagent::TokenPtr GatewayService::UpdateValue(const gateway::Update& update) {
  return SendUpdate(Client(), *outbound_, calls_, update);
}

baseagent::TokenPtr GatewayService::UpdatePropertyValue(uint64_t thingId, std::vector<baseagent::PropertyDelta> deltas) {
  return SendUpdate(Client(), *outbound_, calls_, builders::ToUpdate(thingId, deltas, gateway::Delta::READ));
}

baseagent::TokenPtr GatewayService::ConfirmPropertyWrite(uint64_t thingId, std::vector<baseagent::PropertyDelta> deltas) {
  return SendUpdate(Client(), *outbound_, calls_, builders::ToUpdate(thingId, deltas, gateway::Delta::WROTE));
}

baseagent::TokenPtr GatewayService::ResponseToAction(const gateway::ActionResponse& response) {
  return Call<gateway::ActionResponse>(Client(), *outbound_, calls_, response,
                                       [](Stub* stub, grpc::ClientContext* ctx, const gateway::ActionResponse& req,
                                          grpc::CompletionQueue* cq) {
                                         return stub->PrepareAsyncSendActionResponse(ctx, req, cq);
                                       },
                                       metrics::GatewayOp::kActionResponse);
}

namespace {

baseagent::TokenPtr SendTrigger(const std::shared_ptr<GrpcClient>& client, Outbound& outbound,
                                const std::shared_ptr<GatewayService::Calls>& calls, gateway::Trigger trigger) {
  return Call<gateway::Trigger>(client, outbound, calls, std::move(trigger),
                                [](Stub* stub, grpc::ClientContext* ctx, const gateway::Trigger& req,
                                   grpc::CompletionQueue* cq) { return stub->PrepareAsyncSendEventTrigger(ctx, req, cq); },
                                metrics::GatewayOp::kEventTrigger);
}

}  // namespace

baseagent::TokenPtr GatewayService::TriggerEvent(uint64_t thingId, const std::string& eventName,
                                                 const protoutils::NativeValue& value) {
  return SendTrigger(Client(), *outbound_, calls_, builders::ToTrigger(thingId, eventName, utils::UnixMilli(), value));
}

baseagent::TokenPtr GatewayService::UpdateThingState(uint64_t thingId, thingstate::ThingStatus status,
                                                     std::vector<thingstate::StateOption> options) {
  thingstate::StateUpdate update{std::move(status), "", utils::UnixMilli()};
  for (const auto& option : options) {
    if (option) option(update);
  }
  protoutils::NativeValue value(std::make_shared<const google::protobuf::Value>(update.ToValue()));
  return SendTrigger(Client(), *outbound_, calls_, builders::ToTrigger(thingId, "state", update.Timestamp, value));
}

baseagent::TokenPtr GatewayService::ASynchronousRequestCommand(const gateway::CommandRequest& request) {
  return Call<gateway::CommandRequest>(Client(), *outbound_, calls_, request,
                                       [](Stub* stub, grpc::ClientContext* ctx, const gateway::CommandRequest& req,
                                          grpc::CompletionQueue* cq) {
                                         return stub->PrepareAsyncSendAsyncCommandRequest(ctx, req, cq);
                                       },
                                       metrics::GatewayOp::kAsyncCommandRequest);
}

namespace {
// The server-streaming command request on `client`'s connection; succeeds with the commands
// collected when the gateway ended the exchange or the connection ended first.
Result<std::vector<gateway::AgentCommand>> RequestCommands(const std::shared_ptr<GrpcClient>& client,
                                                           const gateway::CommandRequest& request,
                                                           std::chrono::nanoseconds timeout);
}  // namespace

Result<std::vector<gateway::AgentCommand>> GatewayService::SynchronousRequestCommand(
    const gateway::CommandRequest& request, std::chrono::nanoseconds timeout) {
  metrics::AgentMetrics& figures = metrics::Global();
  figures.CallStarted(metrics::GatewayOp::kSyncCommandRequest);
  Result<std::vector<gateway::AgentCommand>> answer = RequestCommands(Client(), request, timeout);
  if (!answer.ok()) figures.CallFailed(metrics::GatewayOp::kSyncCommandRequest);
  return answer;
}

namespace {

Result<std::vector<gateway::AgentCommand>> RequestCommands(const std::shared_ptr<GrpcClient>& client,
                                                           const gateway::CommandRequest& request,
                                                           std::chrono::nanoseconds timeout) {
  using Commands = std::vector<gateway::AgentCommand>;
  if (!client) return ErrNotBound;
  const runtime::ScopePtr grpcCtx = client->ConnectionScope();
  const std::shared_ptr<gateway::Gateway::Stub> stub = client->Stub();
  if (!grpcCtx || !stub) return StatusError(Code::kUnavailable, "connection is not open");

  const runtime::ScopePtr scope = client->WithIdentity(grpcCtx);
  grpc::ClientContext context;
  for (const auto& [key, value] : scope->OutgoingMetadata()) context.AddMetadata(key, value);
  context.set_wait_for_ready(false);
  if (timeout > std::chrono::nanoseconds::zero()) {
    // gRPC's own deadline, on its wall clock.
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout));
  }
  runtime::CallbackHandle cancel = scope->OnDone([&context] { context.TryCancel(); });
  // Sends the one request and closes the sending side.
  std::unique_ptr<grpc::ClientReader<gateway::AgentCommand>> reader = stub->SendSyncCommandRequest(&context, request);

  // Ends a call that is still open (the gateway sees it cancelled).
  auto abandon = [&] {
    context.TryCancel();
    reader->Finish();
  };

  Commands commands;
  bool received = false;
  gateway::AgentCommand command;
  for (;;) {
    if (scope->Done()) {
      abandon();
      return commands;
    }
    command.Clear();
    if (!reader->Read(&command)) {
      Error err = FromStatus(reader->Finish());
      if (!err) return commands;  // the gateway ended the exchange
      if (scope->Done()) return commands;
      // Nothing came back and the transport said it could not carry the call: the call never
      // opened, which breaks the connection like a failed unary call.
      if (!received && CodeOf(err) == Code::kUnavailable) client->CommunicationErrors()->Offer(err);
      return err;
    }
    received = true;
    switch (command.data_case()) {
      case gateway::AgentCommand::kWrite:
      case gateway::AgentCommand::kConfig:
      case gateway::AgentCommand::kThing:
      case gateway::AgentCommand::kProperty:
      case gateway::AgentCommand::kDelete:
        commands.push_back(std::move(command));
        break;
      case gateway::AgentCommand::kCommunicationStatus: {
        const gateway::ComState& state = command.communicationstatus();
        if (state.status() == gateway::ComState::ERROR) {
          Error err = Error::New(state.msg());
          abandon();
          return err;
        }
        if (state.status() == gateway::ComState::INITIALIZE) commands.clear();
        break;
      }
      case gateway::AgentCommand::kWrites:
      case gateway::AgentCommand::kAction:
      case gateway::AgentCommand::DATA_NOT_SET: {
        Error err = Error::New("command type not supported: " + CommandKind(command));
        abandon();
        return err;
      }
    }
  }
}

}  // namespace

}  // namespace agentkit::rpc

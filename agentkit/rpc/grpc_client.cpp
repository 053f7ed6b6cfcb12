#include "agentkit/rpc/grpc_client.h"

#include <chrono>
#include <optional>
#include <utility>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>

#include "agentkit/errors/errors.h"
#include "agentkit/metrics/metrics.h"
#include "agentkit/rpc/command_decoding.h"
#include "agentkit/rpc/status.h"
#include "agentkit/runtime/thread.h"
#include "agentkit/utils/multierror.h"
#include "agentkit/utils/text.h"

namespace agentkit::rpc {

namespace {

using runtime::MutexLock;

using gateway::AgentCommand;

// The command stream's method. The call carries raw bytes both ways: the commands are decoded
// by the stream thread (DecodeCommand), because a command the gRPC library fails to decode
// makes its Read return false while leaving the call open, with no status ever to come.
constexpr char kReceiveCommandMethod[] = "/gateway.Gateway/ReceiveCommand";

// How long the status of a call that is over may take to arrive.
constexpr std::chrono::seconds kStatusWait{2};

grpc::ByteBuffer Serialize(const api::Ack& ack) {
  grpc::Slice slice(ack.SerializeAsString());
  return grpc::ByteBuffer(&slice, 1);
}

std::string Bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

}  // namespace

// The open command stream. The scope (carrying the metadata) holds the cancel callback; the
// handle is declared last so that it is unregistered before the call objects it points at
// are destroyed.
struct GrpcClient::Stream {
  runtime::ScopePtr scope;
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> call;
  runtime::CallbackHandle cancel;

  // Waits for the call's status. A Read or Write fails only once the call is over, so the
  // status is normally there already; it must not be cancelled first, which would replace
  // the gateway's status with CANCELLED. A peer that never sends a status cannot hold the
  // stream: the call is cancelled after kStatusWait, or when the connection ends.
  grpc::Status Finish() {
    const runtime::ScopePtr bound = runtime::Scope::WithTimeout(scope, kStatusWait);
    grpc::ClientContext* ctx = &context;
    runtime::CallbackHandle watchdog = bound->OnDone([ctx] { ctx->TryCancel(); });
    grpc::Status status = call->Finish();
    watchdog.Reset();
    bound->Cancel();
    return status;
  }
};

namespace {

metrics::CommandKind MetricKind(const AgentCommand& command) {
  using Kind = metrics::CommandKind;
  switch (command.data_case()) {
    case AgentCommand::kThing: return Kind::kThing;
    case AgentCommand::kProperty: return Kind::kProperty;
    case AgentCommand::kDelete: return Kind::kDelete;
    case AgentCommand::kWrite: return Kind::kWrite;
    case AgentCommand::kWrites: return Kind::kWrites;
    case AgentCommand::kAction: return Kind::kAction;
    case AgentCommand::kConfig: return Kind::kConfig;
    case AgentCommand::kCommunicationStatus: return Kind::kCommunicationStatus;
    case AgentCommand::DATA_NOT_SET: break;
  }
  return Kind::kNone;
}

}  // namespace

std::string CommandKind(const AgentCommand& command) { return std::string(metrics::Name(MetricKind(command))); }

GrpcClient::GrpcClient(runtime::Metadata agentMD, std::shared_ptr<baseagent::BaseAgent> finalAgent,
                       std::shared_ptr<grpc::Channel> connection)
    : agentMD_(std::move(agentMD)),
      agent_(std::move(finalAgent)),
      communicationErrors_(std::make_shared<runtime::Queue<Error>>(3)),
      connection_(std::move(connection)) {
  if (connection_) stub_ = std::make_shared<gateway::Gateway::Stub>(connection_);
}

std::shared_ptr<GrpcClient> NewGrpcClient(runtime::Metadata agentMD, std::shared_ptr<baseagent::BaseAgent> finalAgent,
                                          std::shared_ptr<grpc::Channel> connection) {
  return std::make_shared<GrpcClient>(std::move(agentMD), std::move(finalAgent), std::move(connection));
}

GrpcClient::~GrpcClient() {
  // The owner normally joined already; this covers an owner that unwound early. The
  // connection scope must have ended for the threads to stop.
  if (streamThread_.joinable()) Join();
}

runtime::ScopePtr GrpcClient::WithIdentity(const runtime::ScopePtr& scope) const {
  return runtime::Scope::WithMetadata(scope, agentMD_);
}

runtime::ScopePtr GrpcClient::ConnectionScope() const {
  MutexLock lock(mu_);
  return grpcCtx_;
}

runtime::ScopePtr GrpcClient::AgentContext() const {
  MutexLock lock(mu_);
  return agentCtx_;
}

std::shared_ptr<gateway::Gateway::Stub> GrpcClient::Stub() const {
  MutexLock lock(mu_);
  return stub_;
}

Error GrpcClient::Serve(runtime::ScopePtr grpcContext, runtime::ScopePtr agentContext,
                             std::shared_ptr<runtime::Queue<Error>> runtimeErrors) {
  std::shared_ptr<grpc::Channel> connection;
  {
    MutexLock lock(mu_);
    grpcCtx_ = grpcContext;
    agentCtx_ = std::move(agentContext);
    connection = connection_;
  }
  if (!connection) return StatusError(Code::kUnavailable, "no connection");

  auto stream = std::make_unique<Stream>();
  stream->scope = WithIdentity(grpcContext);
  for (const auto& [key, value] : stream->scope->OutgoingMetadata()) stream->context.AddMetadata(key, value);
  stream->context.set_wait_for_ready(false);
  // TryCancel from the scope's end: it wakes a blocked Read or Write of the stream thread.
  grpc::ClientContext* context = &stream->context;
  stream->cancel = stream->scope->OnDone([context] { context->TryCancel(); });
  const grpc::internal::RpcMethod method(kReceiveCommandMethod, grpc::internal::RpcMethod::BIDI_STREAMING, connection);
  stream->call.reset(grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
      connection.get(), method, &stream->context));

  api::Ack opening;
  opening.set_status(api::SUCCESS);
  if (!stream->call->Write(Serialize(opening))) {
    Error err = FromStatus(stream->Finish());
    // Cancelled by the end of the connection scope: that end is not a failure of the stream.
    if (grpcContext->Done()) return {};
    if (!err) err = StatusError(Code::kUnknown, "command stream ended before it was opened");
    return err;
  }

  stream_ = std::move(stream);
  metrics::Global().gatewayStreamUp.Set(1);
  streamThread_ = std::thread([this, runtimeErrors = std::move(runtimeErrors)] {
    runtime::SetCurrentThreadName("stream");
    HandleStream(runtimeErrors);
  });

  std::optional<Error> status = communicationErrors_->Take(grpcContext);
  // Once the connection scope has ended, whatever the stream reports is its cancellation.
  if (!status || grpcContext->Done()) return {};
  return *status;
}

void GrpcClient::HandleStream(std::shared_ptr<runtime::Queue<Error>> runtimeErrors) {
  log_.Debug("Gateway Handler started");
  const runtime::ScopePtr scope = ConnectionScope();
  Stream& stream = *stream_;
  Error end;
  AgentCommand command;
  grpc::ByteBuffer received;
  while (!scope->Done()) {
    received.Clear();
    // A raw read fails only when the call is over: the peer ended it, the connection broke
    // or the connection scope cancelled it.
    if (!stream.call->Read(&received)) {
      end = FromStatus(stream.Finish());
      // The gateway ended the stream normally: for the supervisor that is a broken
      // connection like any other.
      if (!end) end = StatusError(Code::kUnknown, "end of stream");
      break;
    }
    api::Ack ack;
    ack.set_status(api::SUCCESS);
    Error err = DecodeCommand(Bytes(received), command);
    const metrics::CommandKind kind = err ? metrics::CommandKind::kMalformed : MetricKind(command);
    if (!err) {
      // Fields the schema does not know are not kept: a value passed back to the gateway (a
      // confirmed write) carries only what this agent understands.
      command.DiscardUnknownFields();
      err = HandleCommand(command);
    }
    if (err) {
      ack.set_status(api::FAILURE);
      ack.set_msg(utils::EscapeInvalidUtf8(err.Text()));  // a protobuf string must be UTF-8
      // Waits while the watcher has not taken the previous error; gives up with the
      // connection (and so with the process scope).
      runtimeErrors->Put(err, scope);
    }
    metrics::Global().Acknowledged(kind, !err);
    if (!stream.call->Write(Serialize(ack))) {
      end = FromStatus(stream.Finish());
      if (!end) end = StatusError(Code::kUnknown, "end of stream");
      break;
    }
  }
  if (!end) {
    // The connection scope ended: the call was cancelled through the scope's callback.
    end = FromStatus(stream.Finish());
    if (!end) end = scope->Err();
  }
  metrics::Global().gatewayStreamUp.Set(0);
  communicationErrors_->Offer(end);
  log_.Debug("Gateway Handler canceled");
}

Error GrpcClient::HandleCommand(const AgentCommand& command) {
  switch (command.data_case()) {
    case AgentCommand::kThing:
      return agent_->HandleThing(command.thing());
    case AgentCommand::kProperty:
      return agent_->HandleProperty(command.property());
    case AgentCommand::kDelete:
      return agent_->HandleDelete(command.delete_());
    case AgentCommand::kWrite:
      return agent_->HandleWrite(command.write());
    case AgentCommand::kWrites:
      return HandleWrites(command.writes());
    case AgentCommand::kAction: {
      if (communicationStatus_ != gateway::ComState::INITIALIZE) return agent_->HandleAction(command.action());
      const uint64_t thingId = command.action().has_id() ? command.action().id().thingid() : 0;
      auto& queue = pendingActions_[thingId];
      if (!queue) queue = queues::NewActionsQueue();
      queue->Append(command.action());
      return {};
    }
    case AgentCommand::kConfig: {
      const gateway::Config& config = command.config();
      if (!config.has_value()) return agentkit::ErrConfigNotFound;
      if (config.value().fields().empty()) return agentkit::ErrConfigEmpty;
      return agent_->HandleConfiguration(config);
    }
    case AgentCommand::kCommunicationStatus:
      return SetComState(command.communicationstatus());
    case AgentCommand::DATA_NOT_SET:
      break;
  }
  const std::string kind = CommandKind(command);
  log_.Error("Command type not supported", logger::String("type", kind));
  return Error::New("command type not supported: " + kind);
}

Error GrpcClient::HandleWrites(const gateway::Writes& writes) {
  utils::MultiError errors;
  for (const auto& write : writes.writes()) errors.Append(agent_->HandleWrite(write));
  return errors.Return();
}

Error GrpcClient::SetComState(const gateway::ComState& state) {
  communicationStatus_ = static_cast<int>(state.status());
  Error err = agent_->HandleComState(state);
  if (communicationStatus_ == gateway::ComState::READY && !pendingActions_.empty()) ReleasePendingActions();
  return err;
}

void GrpcClient::ReleasePendingActions() {
  log_.Debug("Processing pending actions");
  const runtime::ScopePtr until = AgentContext() ? AgentContext() : runtime::Scope::Root();
  // The agent queues each action behind the thing's earlier work and answers it when it has
  // run, so handing them over takes no time: one thing's actions keep their order and the
  // things run side by side in the agent.
  for (const auto& [thingId, queue] : pendingActions_) {
    while (!until->Done()) {
      std::optional<gateway::Action> action = queue->Shift();
      if (!action) break;
      (void)agent_->HandleAction(*action);
    }
  }
  if (until->Done()) return;  // the process is ending; what is left stays held
  pendingActions_.clear();
  log_.Debug("Processed pending actions");
}

void GrpcClient::Join() {
  if (streamThread_.joinable()) streamThread_.join();
  stream_.reset();
  std::shared_ptr<grpc::Channel> connection;
  std::shared_ptr<gateway::Gateway::Stub> stub;
  {
    MutexLock lock(mu_);
    connection = std::move(connection_);
    stub = std::move(stub_);
  }
}

}  // namespace agentkit::rpc

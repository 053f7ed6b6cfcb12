/*
 * Runs a gRPC gateway that an agent connects to, records what arrives and answers as the user has
 * set it up. User threads and call handlers meet only in State: setters and queueing functions
 * change it under `mu`, handlers read it and append records, and `changed` wakes whoever waits. A
 * command goes from QueueCommand into its stream's outbox, Serve writes it and reads its Ack, and
 * AwaitAnswer picks that Ack by the command's number. Hooks run on the handler's thread without
 * `mu` held. Start and Stop are serialised by `serverMu`; records and stream numbers carry on
 * across a restart.
 */
#include "tools/gatewaysim/gateway_server.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include <google/protobuf/stubs/logging.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>

#include "agentkit/runtime/thread_annotations.h"
#include "gateway/gateway.grpc.pb.h"

namespace tools::gatewaysim {

using agentkit::runtime::MutexLock;

namespace {

using Clock = std::chrono::steady_clock;

// A command as it goes out: its wire bytes, and what the Ack hook shows as the command it
// answers (the decoded bytes; an empty command when they do not decode).
struct OutgoingCommand {
  std::string bytes;
  gateway::AgentCommand command;
};

OutgoingCommand Outgoing(const gateway::AgentCommand& command) { return {command.SerializeAsString(), command}; }

// The bytes go out unchanged whether they decode or not. A failed parse can leave some fields
// filled, so the command is cleared and the hook gets an empty one instead of half of one.
OutgoingCommand OutgoingRaw(std::string bytes) {
  OutgoingCommand out{std::move(bytes), {}};
  google::protobuf::LogSilencer quiet;  // bytes sent on purpose need no warning
  if (!out.command.ParseFromString(out.bytes)) out.command.Clear();
  return out;
}

// The slice copies the string, so the buffer stays valid after `bytes` is gone.
grpc::ByteBuffer ToByteBuffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// A received message may be spread over several slices, so they are joined in order before
// parsing. False means either that the buffer could not be read or that the bytes are not an Ack.
bool ParseAck(const grpc::ByteBuffer& buffer, api::Ack& ack) {
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return false;
  std::string bytes;
  for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return ack.ParseFromString(bytes);
}

using RawStream = grpc::ServerReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>;

// One command stream. The handler's thread is the only one that touches the call; users
// queue commands and request the end here, under State::mu.
struct StreamRecord {
  // Appended in the order read and never trimmed, because AwaitAnswer uses a command's number as
  // the index.
  std::vector<api::Ack> acks;
  std::deque<OutgoingCommand> outbox;        // queued, not yet written
  // Counted when a command is queued, not when it is written, so a number can be handed out before
  // the command leaves. The first command gets 1.
  size_t sent = 0;                           // commands queued on this stream
  // Set at most once. From then on QueueCommand refuses, and Serve ends the call once the outbox
  // is empty.
  std::optional<grpc::Status> end;           // the end a user asked for
  // Also true from the start for a refused stream, which still takes a place in `streams`.
  bool ended = false;                        // the call is over
};

// The string_refs point into memory of the call's context, so the record needs copies to outlive
// the call. A multimap keeps keys that were sent more than once.
std::multimap<std::string, std::string> CopyMetadata(
    const std::multimap<grpc::string_ref, grpc::string_ref>& metadata) {
  std::multimap<std::string, std::string> out;
  for (const auto& [key, value] : metadata) {
    out.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

}  // namespace

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Adds the gateway's settings to the caller's builder when one is given, so options set on it
// before are kept. The server refers to `service` without owning it, so the service must outlive
// it. With port 0 the system picks a free port; `*selected` gets the port bound, or 0 when binding
// failed.
std::unique_ptr<grpc::Server> StartGatewayServer(grpc::Service& service, const std::string& host, int port,
                                                 const std::shared_ptr<grpc::ServerCredentials>& credentials,
                                                 int* selected, grpc::ServerBuilder* builder) {
  grpc::ServerBuilder own;
  grpc::ServerBuilder& use = builder ? *builder : own;
  use.AddListeningPort(JoinHostPort(host, port), credentials, selected);
  use.RegisterService(&service);
  // These three let an agent keep an idle connection alive with pings. Zero strikes means that no
  // number of too frequent pings makes the server close the connection, and pings are accepted
  // even while no call is open.
  use.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10'000);
  use.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  use.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // With port reuse on, a second server could bind the same port and take part of the connections;
  // off, its start fails instead.
  use.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  return use.BuildAndStart();
}

class GatewayImpl;

struct GatewayServer::State {
  // The one condition variable for every wait on this state. Waiters with different predicates
  // share it, so a change has to use notify_all: notify_one could wake a waiter that the change
  // does not concern.
  std::condition_variable changed;

  // Guarded by mu: what the calls recorded, and how the next ones are answered. The fields of
  // every StreamRecord in `streams` are guarded by mu too.
  mutable agentkit::runtime::Mutex mu;
  std::vector<RecordedCall> calls GUARDED_BY(mu);
  // The position is the stream's number, so records are never removed. They are shared because a
  // handler and a waiting sender hold on to one without the lock while the vector grows.
  std::vector<std::shared_ptr<StreamRecord>> streams GUARDED_BY(mu);
  // While set, new command streams are refused with this status, whatever the admit hook said.
  std::optional<grpc::Status> reject GUARDED_BY(mu);
  std::vector<gateway::Update> updates GUARDED_BY(mu);
  std::vector<RecordedDelta> deltas GUARDED_BY(mu);
  std::vector<RecordedTrigger> triggers GUARDED_BY(mu);
  std::vector<RecordedActionResponse> actionResponses GUARDED_BY(mu);
  std::vector<gateway::CommandRequest> syncRequests GUARDED_BY(mu);
  std::vector<gateway::CommandRequest> asyncRequests GUARDED_BY(mu);
  grpc::Status unaryStatus GUARDED_BY(mu);
  api::Ack unaryReply GUARDED_BY(mu);
  std::chrono::milliseconds unaryDelay GUARDED_BY(mu){0};
  std::vector<gateway::AgentCommand> syncCommands GUARDED_BY(mu);
  grpc::Status syncEnd GUARDED_BY(mu);
  std::chrono::milliseconds syncHold GUARDED_BY(mu){0};
  // Set by Stop and cleared by the next Start; Serve and Hold give up when they see it.
  bool stopping GUARDED_BY(mu) = false;
  bool keepUnary GUARDED_BY(mu) = true;
  std::shared_ptr<const Hooks> hooks GUARDED_BY(mu) = std::make_shared<const Hooks>();  // never null

  // Guarded by serverMu: the server. Start and Stop take mu while holding serverMu, never the
  // other way round.
  agentkit::runtime::Mutex serverMu ACQUIRED_BEFORE(mu);
  // The service holds a shared_ptr to this State, so the two own each other until Stop resets this
  // pointer.
  std::unique_ptr<GatewayImpl> service GUARDED_BY(serverMu);
  std::unique_ptr<grpc::Server> server GUARDED_BY(serverMu);
  std::string host GUARDED_BY(serverMu) = "127.0.0.1";
  // The port actually bound, kept after Stop so that Restart can come back on it.
  int port GUARDED_BY(serverMu) = 0;
  // Read only by Start, so a change takes effect with the next start.
  std::optional<ServerTls> tls GUARDED_BY(serverMu);

  // `pred` runs with mu held: declare it `[&]() REQUIRES(state_->mu) { ... }`.
  template <typename Pred>
  bool WaitUntil(std::chrono::milliseconds timeout, Pred pred) EXCLUDES(mu) {
    MutexLock lock(mu);
    return lock.WaitFor(changed, timeout, pred);
  }

  std::shared_ptr<const Hooks> CurrentHooks() const {
    MutexLock lock(mu);
    return hooks;
  }

  // Records a unary call: asks the admit hook, then records the call and, when it is
  // admitted, its payload through `more` under the same lock. Returns the refusal, if any
  // (the refused hook has run by then).
  std::optional<grpc::Status> RecordUnary(const grpc::ServerContextBase& ctx, const char* method, const Hooks& hooks,
                                          const std::function<void()>& more) EXCLUDES(mu) {
    // The admit hook runs before the lock is taken, so it may itself use those functions of the
    // server that need only `mu`.
    RecordedCall call{method, CopyMetadata(ctx.client_metadata())};
    std::optional<grpc::Status> refusal;
    if (hooks.admit) {
      grpc::Status admitted = hooks.admit(call);
      if (!admitted.ok()) refusal = std::move(admitted);
    }
    bool kept = false;
    {
      MutexLock lock(mu);
      if (keepUnary) {
        // A refused call is recorded as well; only its payload is left out.
        calls.push_back(call);
        if (!refusal && more) more();
        kept = true;
      }
    }
    // Nothing to wait for when nothing was kept; a load run spares the waiters the wake-ups.
    if (kept) changed.notify_all();
    if (refusal && hooks.refused) hooks.refused(call, *refusal);
    return refusal;
  }

  // Sleeps `delay` in short slices; false when the call was cancelled or the server stops.
  bool Hold(grpc::ServerContext& ctx, std::chrono::milliseconds delay) {
    // A cancel by the agent does not signal `changed`, so the wait is cut into slices of 10 ms and
    // the call is checked between them. Stop does signal it and ends the wait at once. The delay
    // can overrun by about one slice.
    const auto until = Clock::now() + delay;
    while (Clock::now() < until) {
      if (ctx.IsCancelled()) return false;
      {
        MutexLock lock(mu);
        if (lock.WaitFor(changed, std::chrono::milliseconds(10), [&]() REQUIRES(mu) { return stopping; })) return false;
      }
    }
    return !ctx.IsCancelled();
  }

  // Copies the answer under the lock and waits without it, so that a long delay blocks nobody and
  // a new answer set meanwhile applies to later calls only.
  grpc::Status AnswerUnary(grpc::ServerContext& ctx, api::Ack* response) {
    grpc::Status status;
    api::Ack reply;
    std::chrono::milliseconds delay;
    {
      MutexLock lock(mu);
      status = unaryStatus;
      reply = unaryReply;
      delay = unaryDelay;
    }
    if (delay.count() > 0 && !Hold(ctx, delay)) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
    // A call that ends with an error carries no message, so the reply is filled in only for OK.
    if (status.ok()) *response = std::move(reply);
    return status;
  }

  bool Stopping() const {
    MutexLock lock(mu);
    return stopping;
  }
};

// The service the gRPC server calls, possibly on several threads at once; all it shares is
// `state_`. The unary handlers follow one pattern: take the current hooks, decode the payload
// without the lock, let RecordUnary admit and record, run the hook for the payload, then answer.
// The lambdas handed to RecordUnary run with `mu` held.
class GatewayImpl : public gateway::Gateway::Service {
 public:
  // The service takes ownership of the handler. Method numbers follow the order of the rpcs in the
  // service definition, so putting one before ReceiveCommand would bind the raw handler to the
  // wrong method.
  explicit GatewayImpl(std::shared_ptr<GatewayServer::State> state) : state_(std::move(state)) {
    // The command stream carries raw bytes, so that a test can send bytes that are not a
    // valid command; method 0 of the service is ReceiveCommand.
    MarkMethodStreamed(0, new grpc::internal::BidiStreamingHandler<GatewayImpl, grpc::ByteBuffer, grpc::ByteBuffer>(
                              [](GatewayImpl* service, grpc::ServerContext* ctx, RawStream* stream) {
                                return service->ReceiveRawCommand(ctx, stream);
                              },
                              this));
  }

  // The constructor installs the raw handler in place of this typed one, so the command stream
  // does not come through here.
  grpc::Status ReceiveCommand(grpc::ServerContext*,
                              grpc::ServerReaderWriter<gateway::AgentCommand, api::Ack>*) override {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "served as raw bytes");
  }

  // Runs for the whole life of one command stream. A refused stream gets a number and a record
  // too, so stream numbers count attempts and not just streams that were served.
  grpc::Status ReceiveRawCommand(grpc::ServerContext* ctx, RawStream* stream) {
    const std::shared_ptr<const Hooks> hooks = state_->CurrentHooks();
    RecordedCall call{kReceiveCommand, CopyMetadata(ctx->client_metadata())};
    std::optional<grpc::Status> refusal;
    if (hooks->admit) {
      grpc::Status admitted = hooks->admit(call);
      if (!admitted.ok()) refusal = std::move(admitted);
    }
    auto record = std::make_shared<StreamRecord>();
    size_t index = 0;
    {
      MutexLock lock(state_->mu);
      state_->calls.push_back(call);
      if (state_->reject) refusal = state_->reject;
      // Marked before the record is published, so that no command can be queued on a stream nobody
      // will serve.
      if (refusal) record->ended = true;
      // The number is taken under the same lock as the push, so streams opening at the same time
      // get different ones.
      index = state_->streams.size();
      state_->streams.push_back(record);
    }
    state_->changed.notify_all();
    if (refusal) {
      if (hooks->refused) hooks->refused(call, *refusal);
      return *refusal;
    }
    // Waiters were already woken above, so a thread returning from WaitForStreams may run before
    // this hook has.
    if (hooks->streamOpened) hooks->streamOpened(index, call);
    StreamEnd end = Serve(*ctx, *stream, *record, index, *hooks);
    {
      MutexLock lock(state_->mu);
      // From here QueueCommand refuses this stream, and a sender waiting for an Ack that will not
      // come wakes up. Commands still in the outbox are dropped.
      record->ended = true;
    }
    state_->changed.notify_all();
    if (hooks->streamEnded) hooks->streamEnded(index, end);
    return end.status;
  }

  // Reads the opening Ack, then writes what users queue and reads one Ack per command
  // written. Reading only while Acks are due keeps the call on this one thread, so that the
  // stream can be ended with any status at a moment when no read is pending.
  StreamEnd Serve(grpc::ServerContext& ctx, RawStream& stream, StreamRecord& record, size_t index,
                  const Hooks& hooks) {
    // A failed read or write means that the call is over: the agent went away, unless the
    // server is stopping and cut it.
    auto gone = [&] {
      // The second value tells whether the agent ended the stream. `stopping` has to be looked at
      // first, because a call cut by Stop fails its read or write just like one the agent left.
      if (state_->Stopping()) return StreamEnd{grpc::Status(grpc::StatusCode::UNAVAILABLE, "gateway stopped"), false};
      return StreamEnd{grpc::Status::OK, true};
    };
    std::deque<gateway::AgentCommand> unanswered;  // written, Ack not read yet, in order
    size_t due = 1;                                // the opening Ack
    bool opened = false;                           // the opening Ack has been read
    for (;;) {
      // Reads until nothing is due before anything else is written: after a batch of three
      // commands, three Acks are read first. Read blocks, so commands queued meanwhile and a
      // requested end wait for the agent; Stop gets through by cancelling the call.
      for (; due > 0; --due) {
        grpc::ByteBuffer received;
        if (!stream.Read(&received)) return gone();
        api::Ack ack;
        // An Ack that does not decode is recorded as an empty one: the agent's encoding is
        // what tests check, and they see it as the wrong status.
        if (!ParseAck(received, ack)) ack.Clear();
        std::optional<gateway::AgentCommand> answered;
        // The opening Ack answers no command, and neither does an Ack read when nothing is
        // unanswered; the hook then gets a null command.
        if (opened && !unanswered.empty()) {
          answered = std::move(unanswered.front());
          unanswered.pop_front();
        }
        opened = true;
        // The hook sees the Ack before anyone waiting for it wakes, so that what a waiter does
        // next (the simulator's "every scenario command sent and answered") follows it.
        if (hooks.ack) hooks.ack(index, ack, answered ? &*answered : nullptr);
        {
          MutexLock lock(state_->mu);
          record.acks.push_back(ack);
        }
        state_->changed.notify_all();
      }
      std::deque<OutgoingCommand> batch;
      std::optional<grpc::Status> end;
      {
        MutexLock lock(state_->mu);
        // The timeout is there for the agent's cancel, which does not signal `changed`: at the
        // latest after about 20 ms the loop goes on to the IsCancelled check below.
        lock.WaitFor(state_->changed, std::chrono::milliseconds(20), [&]() REQUIRES(state_->mu) {
          return !record.outbox.empty() || record.end || state_->stopping;
        });
        if (state_->stopping) return StreamEnd{grpc::Status(grpc::StatusCode::UNAVAILABLE, "gateway stopped"), false};
        // Takes the whole queue at once, so that the writes run without the lock and users can go
        // on queueing.
        batch.swap(record.outbox);
        // The end is taken only when nothing is left to write. With two commands queued and then
        // EndStream, this pass writes both, the next reads their two Acks, and only then does the
        // stream end. No command can slip in, since QueueCommand refuses once `end` is set.
        if (batch.empty()) end = record.end;
      }
      if (ctx.IsCancelled()) {
        return StreamEnd{grpc::Status(grpc::StatusCode::CANCELLED, "cancelled by the agent"), true};
      }
      for (auto& outgoing : batch) {
        // A failed write ends the stream, and the rest of the batch is not sent.
        if (!stream.Write(ToByteBuffer(outgoing.bytes))) return gone();
        unanswered.push_back(std::move(outgoing.command));
        // Counts one Ack for each command written, including raw bytes that are no valid command;
        // the agent is expected to answer those too.
        ++due;
      }
      if (end) return StreamEnd{*end, false};
    }
  }

  grpc::Status SendValueUpdate(grpc::ServerContext* ctx, const gateway::Update* request, api::Ack* response) override {
    const std::shared_ptr<const Hooks> hooks = state_->CurrentHooks();
    // Decoded before the lock is taken, so that a large update does not hold up other calls.
    std::vector<RecordedDelta> deltas;
    for (const auto& delta : request->deltas()) {
      RecordedDelta out;
      out.thingId = delta.id().thingid();
      out.name = delta.id().name();
      out.type = delta.type();
      // A value that does not decode is still recorded, with `decoded` false; check that before
      // using `value`.
      out.decoded = out.value.ParseFromString(delta.value());
      deltas.push_back(std::move(out));
    }
    if (auto refusal = state_->RecordUnary(*ctx, kSendValueUpdate, *hooks, [&]() REQUIRES(state_->mu) {
          state_->updates.push_back(*request);
          state_->deltas.insert(state_->deltas.end(), deltas.begin(), deltas.end());
        })) {
      return *refusal;
    }
    // Runs also when KeepUnaryRecords(false) has switched recording off, so a load run can still
    // follow the deltas through the hook.
    if (hooks->update) hooks->update(deltas);
    return state_->AnswerUnary(*ctx, response);
  }

  grpc::Status SendActionResponse(grpc::ServerContext* ctx, const gateway::ActionResponse* request,
                                  api::Ack* response) override {
    const std::shared_ptr<const Hooks> hooks = state_->CurrentHooks();
    RecordedActionResponse out;
    out.thingId = request->id().thingid();
    out.name = request->id().name();
    // As with a delta's value, a payload that does not decode is recorded and passed to the hook
    // with `decoded` false.
    out.decoded = out.executed.ParseFromString(request->actionexecuted());
    if (auto refusal = state_->RecordUnary(*ctx, kSendActionResponse, *hooks,
                                           [&]() REQUIRES(state_->mu) { state_->actionResponses.push_back(out); })) {
      return *refusal;
    }
    if (hooks->actionResponse) hooks->actionResponse(out);
    return state_->AnswerUnary(*ctx, response);
  }

  grpc::Status SendEventTrigger(grpc::ServerContext* ctx, const gateway::Trigger* request, api::Ack* response) override {
    const std::shared_ptr<const Hooks> hooks = state_->CurrentHooks();
    RecordedTrigger out;
    out.thingId = request->id().thingid();
    out.name = request->id().name();
    out.decoded = out.value.ParseFromString(request->value());
    if (auto refusal =
            state_->RecordUnary(*ctx, kSendEventTrigger, *hooks,
                                [&]() REQUIRES(state_->mu) { state_->triggers.push_back(out); })) {
      return *refusal;
    }
    if (hooks->trigger) hooks->trigger(out);
    return state_->AnswerUnary(*ctx, response);
  }

  grpc::Status SendSyncCommandRequest(grpc::ServerContext* ctx, const gateway::CommandRequest* request,
                                      grpc::ServerWriter<gateway::AgentCommand>* writer) override {
    const std::shared_ptr<const Hooks> hooks = state_->CurrentHooks();
    std::vector<gateway::AgentCommand> commands;
    grpc::Status end;
    std::chrono::milliseconds hold{0};
    if (auto refusal = state_->RecordUnary(*ctx, kSendSyncCommandRequest, *hooks, [&]() REQUIRES(state_->mu) {
          state_->syncRequests.push_back(*request);
          commands = state_->syncCommands;
          end = state_->syncEnd;
          hold = state_->syncHold;
        })) {
      return *refusal;
    }
    // The commands go out first, then the hold keeps the call open, and only then does the agent
    // see the final status. SetUnaryAnswer and SetUnaryDelay have no effect on this call.
    for (const auto& command : commands) {
      if (!writer->Write(command)) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
    }
    if (hold.count() > 0 && !state_->Hold(*ctx, hold)) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
    return end;
  }

  grpc::Status SendAsyncCommandRequest(grpc::ServerContext* ctx, const gateway::CommandRequest* request,
                                       api::Ack* response) override {
    const std::shared_ptr<const Hooks> hooks = state_->CurrentHooks();
    if (auto refusal = state_->RecordUnary(*ctx, kSendAsyncCommandRequest, *hooks,
                                           [&]() REQUIRES(state_->mu) { state_->asyncRequests.push_back(*request); })) {
      return *refusal;
    }
    return state_->AnswerUnary(*ctx, response);
  }

 private:
  const std::shared_ptr<GatewayServer::State> state_;
};

namespace {

// Without TLS settings the server speaks plaintext.
std::shared_ptr<grpc::ServerCredentials> Credentials(const std::optional<ServerTls>& tls) {
  if (!tls) return grpc::InsecureServerCredentials();
  grpc::SslServerCredentialsOptions options;
  switch (tls->clientCerts) {
    case ServerTls::ClientCerts::kNone:
      options.client_certificate_request = GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE;
      break;
    case ServerTls::ClientCerts::kRequest:
      // The agent may connect without a certificate, but one it does present must verify against
      // the client roots. kRequire below also fails the handshake when there is none.
      options.client_certificate_request = GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_AND_VERIFY;
      break;
    case ServerTls::ClientCerts::kRequire:
      options.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
      break;
  }
  if (tls->clientCerts != ServerTls::ClientCerts::kNone) options.pem_root_certs = tls->clientRootCerts;
  options.pem_key_cert_pairs.push_back({tls->privateKey, tls->certChain});
  return grpc::SslServerCredentials(options);
}

}  // namespace

// Until SetUnaryAnswer is called, unary calls are answered OK with a SUCCESS Ack.
GatewayServer::GatewayServer() : state_(std::make_shared<State>()) { state_->unaryReply.set_status(api::SUCCESS); }

// Besides ending the calls, Stop breaks the ownership cycle between State and the service, without
// which neither would be freed.
GatewayServer::~GatewayServer() { Stop(); }

bool GatewayServer::Start(int port) { return Start("127.0.0.1", port); }

// Returns true without doing anything when a server is already running, even if another host or
// port is asked for. A failed start leaves the remembered host and port as they were.
bool GatewayServer::Start(const std::string& host, int port) {
  MutexLock serverLock(state_->serverMu);
  if (state_->server) return true;
  {
    MutexLock lock(state_->mu);
    // Has to be cleared before the server takes calls, or a stream opened early would be ended as
    // if the gateway were stopping.
    state_->stopping = false;
  }
  auto service = std::make_unique<GatewayImpl>(state_);
  int selected = 0;
  std::unique_ptr<grpc::Server> server = StartGatewayServer(*service, host, port, Credentials(state_->tls), &selected);
  // On this return the locals go in reverse order, the server before the service registered with
  // it.
  if (!server || selected == 0) return false;
  state_->service = std::move(service);
  state_->server = std::move(server);
  state_->host = host;
  // Stores the port bound, not the one asked for: after Start(0), Restart asks for the same port
  // again.
  state_->port = selected;
  return true;
}

// Does nothing when no server runs. Handlers need only `mu`, so they can finish while `serverMu`
// is held here; for that reason a hook must not call a function that takes `serverMu`, such as
// Port() or Running().
void GatewayServer::Stop() {
  MutexLock serverLock(state_->serverMu);
  if (!state_->server) return;
  {
    MutexLock lock(state_->mu);
    // Set before the shutdown, so that handlers whose calls get cut report the gateway's stop and
    // not an agent that left.
    state_->stopping = true;
  }
  state_->changed.notify_all();
  // A deadline of now cancels every call in progress at once.
  state_->server->Shutdown(std::chrono::system_clock::now());
  // Returns once the calls have finished, so no handler uses the service when it is destroyed
  // below.
  state_->server->Wait();
  state_->server.reset();
  state_->service.reset();
}

// Host and port are copied out first and the lock released, because Stop and Start take it
// themselves. The records are kept, so counts and stream numbers go on from before.
bool GatewayServer::Restart() {
  std::string host;
  int port;
  {
    MutexLock serverLock(state_->serverMu);
    host = state_->host;
    port = state_->port;
  }
  Stop();
  return Start(host, port);
}

void GatewayServer::SetTls(std::optional<ServerTls> tls) {
  MutexLock serverLock(state_->serverMu);
  state_->tls = std::move(tls);
}

bool GatewayServer::Running() const {
  MutexLock serverLock(state_->serverMu);
  return state_->server != nullptr;
}

// 0 before the first successful start; after Stop still the last port used.
int GatewayServer::Port() const {
  MutexLock serverLock(state_->serverMu);
  return state_->port;
}

std::string GatewayServer::Address() const {
  MutexLock serverLock(state_->serverMu);
  return JoinHostPort(state_->host, state_->port);
}

// A call takes the hooks once, when it begins. A command stream already open therefore keeps the
// old ones until it ends.
void GatewayServer::SetHooks(Hooks hooks) {
  auto shared = std::make_shared<const Hooks>(std::move(hooks));
  MutexLock lock(state_->mu);
  state_->hooks = std::move(shared);
}

size_t GatewayServer::StreamCount() const {
  MutexLock lock(state_->mu);
  return state_->streams.size();
}

// `count` covers all streams since this object was made, including refused ones and those before a
// restart.
bool GatewayServer::WaitForStreams(size_t count, std::chrono::milliseconds timeout) {
  return state_->WaitUntil(timeout, [&]() REQUIRES(state_->mu) { return state_->streams.size() >= count; });
}

bool GatewayServer::StreamOpen() const {
  MutexLock lock(state_->mu);
  return !state_->streams.empty() && !state_->streams.back()->ended;
}

bool GatewayServer::StreamOpen(size_t stream) const {
  MutexLock lock(state_->mu);
  return stream < state_->streams.size() && !state_->streams[stream]->ended;
}

// The latest stream is looked up anew at each wake: if another one opens meanwhile, the wait is
// for that one. With no stream yet, it waits too.
bool GatewayServer::WaitForStreamEnd(std::chrono::milliseconds timeout) {
  return state_->WaitUntil(timeout, [&]() REQUIRES(state_->mu) {
    return !state_->streams.empty() && state_->streams.back()->ended;
  });
}

// A number that no stream has yet counts as ended, so the wait returns true at once.
bool GatewayServer::WaitForStreamEnd(size_t stream, std::chrono::milliseconds timeout) {
  return state_->WaitUntil(timeout,
                           [&]() REQUIRES(state_->mu) {
                             return stream >= state_->streams.size() || state_->streams[stream]->ended;
                           });
}

std::vector<api::Ack> GatewayServer::Acks(size_t index) const {
  MutexLock lock(state_->mu);
  if (index >= state_->streams.size()) return {};
  return state_->streams[index]->acks;
}

std::vector<api::Ack> GatewayServer::Acks() const {
  MutexLock lock(state_->mu);
  if (state_->streams.empty()) return {};
  return state_->streams.back()->acks;
}

// The opening Ack counts too: to see two commands answered, wait for 3. The count is that of the
// latest stream, so it starts over when a new one opens.
bool GatewayServer::WaitForAcks(size_t count, std::chrono::milliseconds timeout) {
  return state_->WaitUntil(timeout,
                           [&]() REQUIRES(state_->mu) {
                             return !state_->streams.empty() && state_->streams.back()->acks.size() >= count;
                           });
}

namespace {

// Queues on stream `stream` (the latest when nullopt); returns that stream and the number of
// the command on it.
std::optional<std::pair<std::shared_ptr<StreamRecord>, size_t>> QueueCommand(GatewayServer::State& state,
                                                                           std::optional<size_t> stream,
                                                                           OutgoingCommand command) {
  std::shared_ptr<StreamRecord> record;
  size_t number = 0;
  {
    MutexLock lock(state.mu);
    if (state.streams.empty()) return std::nullopt;
    if (stream && *stream >= state.streams.size()) return std::nullopt;
    record = stream ? state.streams[*stream] : state.streams.back();
    if (record->ended || record->end) return std::nullopt;
    record->outbox.push_back(std::move(command));
    // Numbered under the same lock as the push, so with several senders the numbers still match
    // the order in the queue.
    number = ++record->sent;
  }
  state.changed.notify_all();
  // Hands back the record itself, so that the caller waits on this stream even if a newer one
  // becomes the latest.
  return std::make_pair(record, number);
}

std::optional<api::Ack> AwaitAnswer(GatewayServer::State& state, const std::shared_ptr<StreamRecord>& record,
                                    size_t number, std::chrono::milliseconds timeout) {
  // Ack 0 opens the stream; the answer to command n (from 1) is Ack n.
  MutexLock lock(state.mu);
  // Command 1 is answered once there are two Acks. Giving up after the timeout does not withdraw
  // the command: it may still be written and its Ack recorded.
  if (!lock.WaitFor(state.changed, timeout,
                    [&]() REQUIRES(state.mu) { return record->acks.size() > number || record->ended; })) {
    return std::nullopt;
  }
  // The wait also ends when the stream does, and the Ack may have come just before that, so the
  // size decides and not `ended`.
  if (record->acks.size() <= number) return std::nullopt;
  return record->acks[number];
}

}  // namespace

// True means queued, not written: the stream may still end before the command goes out. False
// means that there is no stream or that it has ended or been asked to end.
bool GatewayServer::Send(const gateway::AgentCommand& command) {
  return QueueCommand(*state_, std::nullopt, Outgoing(command)).has_value();
}

bool GatewayServer::Send(size_t stream, const gateway::AgentCommand& command) {
  return QueueCommand(*state_, stream, Outgoing(command)).has_value();
}

bool GatewayServer::SendRaw(std::string bytes) {
  return QueueCommand(*state_, std::nullopt, OutgoingRaw(std::move(bytes))).has_value();
}

bool GatewayServer::SendRaw(size_t stream, std::string bytes) {
  return QueueCommand(*state_, stream, OutgoingRaw(std::move(bytes))).has_value();
}

// nullopt covers three cases: the command could not be queued, no Ack came in time, or the stream
// ended first.
std::optional<api::Ack> GatewayServer::SendAndWait(const gateway::AgentCommand& command,
                                                   std::chrono::milliseconds timeout) {
  auto queued = QueueCommand(*state_, std::nullopt, Outgoing(command));
  if (!queued) return std::nullopt;
  return AwaitAnswer(*state_, queued->first, queued->second, timeout);
}

std::optional<api::Ack> GatewayServer::SendAndWait(size_t stream, const gateway::AgentCommand& command,
                                                   std::chrono::milliseconds timeout) {
  auto queued = QueueCommand(*state_, stream, Outgoing(command));
  if (!queued) return std::nullopt;
  return AwaitAnswer(*state_, queued->first, queued->second, timeout);
}

std::optional<api::Ack> GatewayServer::SendRawAndWait(std::string bytes, std::chrono::milliseconds timeout) {
  auto queued = QueueCommand(*state_, std::nullopt, OutgoingRaw(std::move(bytes)));
  if (!queued) return std::nullopt;
  return AwaitAnswer(*state_, queued->first, queued->second, timeout);
}

// Only asks the latest stream to end and returns at once; Serve first writes what is queued and
// reads the Acks due. Use WaitForStreamEnd to see it done. A second request is refused and the
// first status stays.
bool GatewayServer::EndStream(const grpc::Status& status) {
  {
    MutexLock lock(state_->mu);
    if (state_->streams.empty()) return false;
    StreamRecord& record = *state_->streams.back();
    if (record.ended || record.end) return false;
    record.end = status;
  }
  state_->changed.notify_all();
  return true;
}

// Applies to streams opened from now on; an open one goes on, and nullopt admits new ones again.
// Any status set here turns a stream away, even OK.
void GatewayServer::RejectStreams(std::optional<grpc::Status> status) {
  MutexLock lock(state_->mu);
  state_->reject = std::move(status);
}

// This and the getters below return copies, since handlers may append as soon as the lock is
// released.
std::vector<RecordedCall> GatewayServer::Calls() const {
  MutexLock lock(state_->mu);
  return state_->calls;
}

std::vector<RecordedCall> GatewayServer::Calls(const std::string& method) const {
  MutexLock lock(state_->mu);
  std::vector<RecordedCall> out;
  for (const auto& call : state_->calls) {
    if (call.method == method) out.push_back(call);
  }
  return out;
}

size_t GatewayServer::CallCount(const std::string& method) const {
  MutexLock lock(state_->mu);
  size_t n = 0;
  for (const auto& call : state_->calls) n += call.method == method ? 1 : 0;
  return n;
}

// Counts from the first call on record, refused ones included, so a test that waits for a further
// call must add those already there.
bool GatewayServer::WaitForCalls(const std::string& method, size_t count, std::chrono::milliseconds timeout) {
  return state_->WaitUntil(timeout, [&]() REQUIRES(state_->mu) {
    size_t n = 0;
    for (const auto& call : state_->calls) n += call.method == method ? 1 : 0;
    return n >= count;
  });
}

// One entry per request, while Deltas() has one per delta: a request with three deltas adds one
// here and three there. A refused request shows up in Calls() only.
std::vector<gateway::Update> GatewayServer::Updates() const {
  MutexLock lock(state_->mu);
  return state_->updates;
}

std::vector<RecordedDelta> GatewayServer::Deltas() const {
  MutexLock lock(state_->mu);
  return state_->deltas;
}

std::vector<RecordedTrigger> GatewayServer::Triggers() const {
  MutexLock lock(state_->mu);
  return state_->triggers;
}

std::vector<RecordedActionResponse> GatewayServer::ActionResponses() const {
  MutexLock lock(state_->mu);
  return state_->actionResponses;
}

std::vector<gateway::CommandRequest> GatewayServer::SyncCommandRequests() const {
  MutexLock lock(state_->mu);
  return state_->syncRequests;
}

std::vector<gateway::CommandRequest> GatewayServer::AsyncCommandRequests() const {
  MutexLock lock(state_->mu);
  return state_->asyncRequests;
}

// Without a reply, SUCCESS is used. Status and reply change under one lock, so a call never gets
// one of each setting.
void GatewayServer::SetUnaryAnswer(const grpc::Status& status, std::optional<api::Ack> reply) {
  if (!reply) {
    reply.emplace();
    reply->set_status(api::SUCCESS);
  }
  MutexLock lock(state_->mu);
  state_->unaryStatus = status;
  state_->unaryReply = std::move(*reply);
}

// The wait comes after the call is recorded and its hook has run, so WaitForCalls can return while
// the agent still waits for its answer.
void GatewayServer::SetUnaryDelay(std::chrono::milliseconds delay) {
  MutexLock lock(state_->mu);
  state_->unaryDelay = delay;
}

// Affects later unary calls only: what is on record stays, and command streams are recorded either
// way.
void GatewayServer::KeepUnaryRecords(bool keep) {
  MutexLock lock(state_->mu);
  state_->keepUnary = keep;
}

void GatewayServer::SetSyncAnswer(std::vector<gateway::AgentCommand> commands, grpc::Status end,
                                  std::chrono::milliseconds hold) {
  MutexLock lock(state_->mu);
  state_->syncCommands = std::move(commands);
  state_->syncEnd = std::move(end);
  state_->syncHold = hold;
}

}  // namespace tools::gatewaysim

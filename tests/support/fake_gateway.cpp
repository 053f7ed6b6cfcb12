#include "tests/support/fake_gateway.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include "gateway/gateway.grpc.pb.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// One command stream. The handler's thread is the only one that touches the call; tests
// queue commands and request the end here, under State::mu.
struct StreamRecord {
  // Index 0 holds the opening Ack, and index n the answer to command n.
  std::vector<api::Ack> acks;
  std::deque<gateway::AgentCommand> outbox;  // queued, not yet written
  // Doubles as the number of the latest command, counted from 1, and so as the index of its answer
  // in acks.
  size_t sent = 0;                           // commands queued on this stream
  // Serve acts on this only once the outbox is empty.
  std::optional<grpc::Status> end;           // the end a test asked for
  // Set from the start for a rejected stream, and never cleared.
  bool ended = false;                        // the call is over
};

// The string_refs point into memory of the call, while the records are read after it is over, so
// keys and values are copied by length. Repeated keys stay separate entries.
std::multimap<std::string, std::string> CopyMetadata(
    const std::multimap<grpc::string_ref, grpc::string_ref>& metadata) {
  std::multimap<std::string, std::string> out;
  for (const auto& [key, value] : metadata) {
    out.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

}  // namespace

// State names this class only by pointer, while the inline bodies below use State's members, so
// State has to be complete first.
class GatewayImpl;

// Shared by FakeGateway and the service, so handlers and tests work on the same records. Whoever
// changes something that a waiter's predicate reads must notify `changed` afterwards.
struct FakeGateway::State {
  mutable std::mutex mu;
  std::condition_variable changed;
  std::vector<RecordedCall> calls;                       // guarded by mu
  std::vector<std::shared_ptr<StreamRecord>> streams;    // guarded by mu
  std::optional<grpc::Status> reject;                    // guarded by mu
  std::vector<gateway::Update> updates;                  // guarded by mu
  std::vector<RecordedDelta> deltas;                     // guarded by mu
  std::vector<RecordedTrigger> triggers;                 // guarded by mu
  std::vector<RecordedActionResponse> actionResponses;   // guarded by mu
  std::vector<gateway::CommandRequest> syncRequests;     // guarded by mu
  std::vector<gateway::CommandRequest> asyncRequests;    // guarded by mu
  grpc::Status unaryStatus;                              // guarded by mu
  api::Ack unaryReply;                                   // guarded by mu
  std::chrono::milliseconds unaryDelay{0};               // guarded by mu
  std::vector<gateway::AgentCommand> syncCommands;       // guarded by mu
  grpc::Status syncEnd;                                  // guarded by mu
  std::chrono::milliseconds syncHold{0};                 // guarded by mu
  bool stopping = false;                                 // guarded by mu

  // The server. serverMu is never held together with mu.
  std::mutex serverMu;
  std::unique_ptr<GatewayImpl> service;  // guarded by serverMu
  std::unique_ptr<grpc::Server> server;  // guarded by serverMu
  int port = 0;                          // guarded by serverMu

  // `pred` runs with mu held: it may read the guarded fields, but must not call a method that
  // locks mu. It is checked before the first wait and once more at the timeout, so a condition
  // that already holds returns true at once.
  template <typename Pred>
  bool WaitUntil(std::chrono::milliseconds timeout, Pred pred) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, timeout, pred);
  }

  // Records the call; `more` adds to the records under the same lock.
  void Record(const grpc::ServerContextBase& ctx, const char* method, const std::function<void()>& more = {}) {
    // The metadata is copied before mu is taken, which keeps the locked part short.
    RecordedCall call{method, CopyMetadata(ctx.client_metadata())};
    {
      std::lock_guard lock(mu);
      calls.push_back(std::move(call));
      // Adding the payload under the same lock means that a test woken by WaitForCalls also finds
      // the payload. `more` must not lock mu itself.
      if (more) more();
    }
    changed.notify_all();
  }

  // Sleeps `delay` in short slices; false when the call was cancelled or the server stops.
  bool Hold(grpc::ServerContext& ctx, std::chrono::milliseconds delay) {
    // A cancelled call does not signal `changed`, so it is polled between slices of 10 ms, while a
    // stop wakes the wait at once. The last slice is not shortened: a delay of 25 ms takes three
    // slices, about 30 ms.
    const auto until = Clock::now() + delay;
    while (Clock::now() < until) {
      if (ctx.IsCancelled()) return false;
      {
        std::unique_lock lock(mu);
        if (changed.wait_for(lock, std::chrono::milliseconds(10), [&] { return stopping; })) return false;
      }
    }
    // Catches a cancellation that came during the last slice.
    return !ctx.IsCancelled();
  }

  // Takes a snapshot of the settings under mu and then waits without the lock, so other calls go
  // on and a setting changed during the delay affects only later calls.
  grpc::Status AnswerUnary(grpc::ServerContext& ctx, api::Ack* response) {
    grpc::Status status;
    api::Ack reply;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu);
      status = unaryStatus;
      reply = unaryReply;
      delay = unaryDelay;
    }
    if (delay.count() > 0 && !Hold(ctx, delay)) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
    // The reply is filled in only for an OK status; with an error the client gets the status
    // alone.
    if (status.ok()) *response = std::move(reply);
    return status;
  }
};

// Each handler first records its call and then answers, so calls answered with an error are in the
// records too. Handlers may run at the same time on several threads, and what they share goes
// through State.
class GatewayImpl : public gateway::Gateway::Service {
 public:
  explicit GatewayImpl(std::shared_ptr<FakeGateway::State> state) : state_(std::move(state)) {}

  grpc::Status ReceiveCommand(grpc::ServerContext* ctx,
                              grpc::ServerReaderWriter<gateway::AgentCommand, api::Ack>* stream) override {
    auto record = std::make_shared<StreamRecord>();
    std::optional<grpc::Status> reject;
    // The reject setting is read and the stream registered under one lock. A rejected stream still
    // counts in StreamCount, but it is marked ended at once, so no command can be queued on it.
    state_->Record(*ctx, kReceiveCommand, [&] {
      reject = state_->reject;
      if (reject) record->ended = true;
      state_->streams.push_back(record);
    });
    if (reject) return *reject;
    grpc::Status result = Serve(*ctx, *stream, *record);
    {
      std::lock_guard lock(state_->mu);
      // Set after Serve returns, whichever way it ended, so that WaitForStreamEnd and a pending
      // SendAndWait wake up.
      record->ended = true;
    }
    state_->changed.notify_all();
    return result;
  }

  // Reads the opening Ack, then writes what tests queue and reads one Ack per command written.
  // Reading only while Acks are due keeps the call on this one thread, so that the stream can
  // be ended with any status at a moment when no read is pending.
  grpc::Status Serve(grpc::ServerContext& ctx, grpc::ServerReaderWriter<gateway::AgentCommand, api::Ack>& stream,
                     StreamRecord& record) {
    // Number of Acks still to be read before the next write. After a batch of three commands it is
    // 3, and three reads bring it back to 0.
    size_t due = 1;  // the opening Ack
    for (;;) {
      for (; due > 0; --due) {
        api::Ack ack;
        // Blocks until an Ack comes or the call is over. Until the due Acks are in, neither newly
        // queued commands nor a requested end are looked at.
        if (!stream.Read(&ack)) return grpc::Status::OK;  // the agent went away
        {
          std::lock_guard lock(state_->mu);
          record.acks.push_back(std::move(ack));
        }
        state_->changed.notify_all();
      }
      std::deque<gateway::AgentCommand> batch;
      std::optional<grpc::Status> end;
      {
        std::unique_lock lock(state_->mu);
        // The wait is cut to 20 ms because a cancellation by the agent does not signal `changed`;
        // the check after this block finds it.
        state_->changed.wait_for(lock, std::chrono::milliseconds(20),
                                 [&] { return !record.outbox.empty() || record.end || state_->stopping; });
        // A stop goes before queued commands and before a requested end.
        if (state_->stopping) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "gateway stopped");
        // Takes the whole queue at once, so that the writes happen without mu.
        batch.swap(record.outbox);
        // The end is taken only when nothing was queued. With two commands and then EndStream, the
        // first pass writes both, the next reads their two Acks, finds the outbox empty and
        // returns the status.
        if (batch.empty()) end = record.end;
      }
      if (ctx.IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled by the agent");
      for (const auto& command : batch) {
        if (!stream.Write(command)) return grpc::Status::OK;
        ++due;
      }
      if (end) return *end;
    }
  }

  // Keeps the update as received and also one RecordedDelta per delta, in a single list across all
  // updates.
  grpc::Status SendValueUpdate(grpc::ServerContext* ctx, const gateway::Update* request, api::Ack* response) override {
    state_->Record(*ctx, kSendValueUpdate, [&] {
      state_->updates.push_back(*request);
      for (const auto& delta : request->deltas()) {
        RecordedDelta out;
        out.thingId = delta.id().thingid();
        out.name = delta.id().name();
        out.type = delta.type();
        // The value is itself a serialized message. One that does not parse is still recorded,
        // with `decoded` false, and does not change the answer; look at `decoded` before using
        // `value`.
        out.decoded = out.value.ParseFromString(delta.value());
        state_->deltas.push_back(std::move(out));
      }
    });
    return state_->AnswerUnary(*ctx, response);
  }

  // The payload in actionexecuted is parsed into `executed`, with the result kept in `decoded`.
  grpc::Status SendActionResponse(grpc::ServerContext* ctx, const gateway::ActionResponse* request,
                                  api::Ack* response) override {
    state_->Record(*ctx, kSendActionResponse, [&] {
      RecordedActionResponse out;
      out.thingId = request->id().thingid();
      out.name = request->id().name();
      out.decoded = out.executed.ParseFromString(request->actionexecuted());
      state_->actionResponses.push_back(std::move(out));
    });
    return state_->AnswerUnary(*ctx, response);
  }

  grpc::Status SendEventTrigger(grpc::ServerContext* ctx, const gateway::Trigger* request, api::Ack* response) override {
    state_->Record(*ctx, kSendEventTrigger, [&] {
      RecordedTrigger out;
      out.thingId = request->id().thingid();
      out.name = request->id().name();
      out.decoded = out.value.ParseFromString(request->value());
      state_->triggers.push_back(std::move(out));
    });
    return state_->AnswerUnary(*ctx, response);
  }

  // Streams the commands set by SetSyncAnswer, holds the stream open for the set time and then
  // ends it with the set status.
  grpc::Status SendSyncCommandRequest(grpc::ServerContext* ctx, const gateway::CommandRequest* request,
                                      grpc::ServerWriter<gateway::AgentCommand>* writer) override {
    std::vector<gateway::AgentCommand> commands;
    grpc::Status end;
    std::chrono::milliseconds hold;
    state_->Record(*ctx, kSendSyncCommandRequest, [&] {
      state_->syncRequests.push_back(*request);
      // Copied under the lock that records the request, so one request sees commands, end and hold
      // from the same SetSyncAnswer call.
      commands = state_->syncCommands;
      end = state_->syncEnd;
      hold = state_->syncHold;
    });
    for (const auto& command : commands) {
      if (!writer->Write(command)) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
    }
    if (hold.count() > 0 && !state_->Hold(*ctx, hold)) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
    return end;
  }

  // Only records and acknowledges. No command follows by itself; a test sends one on the command
  // stream with Send.
  grpc::Status SendAsyncCommandRequest(grpc::ServerContext* ctx, const gateway::CommandRequest* request,
                                       api::Ack* response) override {
    state_->Record(*ctx, kSendAsyncCommandRequest, [&] { state_->asyncRequests.push_back(*request); });
    return state_->AnswerUnary(*ctx, response);
  }

 private:
  // State owns the service and the service holds State, a cycle of references that lasts until
  // Stop resets the service.
  const std::shared_ptr<FakeGateway::State> state_;
};

// The lookup is case-sensitive, and gRPC metadata keys are lower case. For a repeated key one of
// its values is returned; `metadata` has them all.
std::optional<std::string> RecordedCall::Get(const std::string& key) const {
  auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  return it->second;
}

// A default grpc::Status is OK, so unary calls succeed with SUCCESS until a test sets something
// else.
FakeGateway::FakeGateway() : state_(std::make_shared<State>()) { state_->unaryReply.set_status(api::SUCCESS); }

// Stop waits for the handlers and breaks the cycle between State and the service.
FakeGateway::~FakeGateway() { Stop(); }

// With port 0 the system picks a free port. When the server already runs, the result is true and
// `port` is ignored.
bool FakeGateway::Start(int port) {
  std::lock_guard serverLock(state_->serverMu);
  if (state_->server) return true;
  {
    // mu is taken here while serverMu is held. Keep to this order: code that took serverMu while
    // holding mu could deadlock with Start or Stop.
    std::lock_guard lock(state_->mu);
    // Has to be cleared before the server accepts calls, or after a Stop the new handlers would
    // quit at once.
    state_->stopping = false;
  }
  auto service = std::make_unique<GatewayImpl>(state_);
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &selected);
  builder.RegisterService(service.get());
  // Accept the agent's keepalive pings, also on an idle stream and without calls.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10'000);
  // Zero strikes means no limit, so frequent pings do not make the server close the connection.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // `selected` stays 0 when the port could not be bound. On this return the local server is
  // destroyed before the service it points to.
  if (!server || selected == 0) return false;
  state_->service = std::move(service);
  state_->server = std::move(server);
  state_->port = selected;
  return true;
}

// Keeps serverMu until the handlers have finished, so a handler must never take serverMu. Port()
// and Running() block meanwhile.
void FakeGateway::Stop() {
  std::lock_guard serverLock(state_->serverMu);
  if (!state_->server) return;
  {
    std::lock_guard lock(state_->mu);
    // Set before Shutdown so that handlers waiting on `changed` leave by themselves.
    state_->stopping = true;
  }
  state_->changed.notify_all();
  // A deadline of now cancels every call in progress at once.
  state_->server->Shutdown(std::chrono::system_clock::now());
  state_->server->Wait();
  // The server holds a plain pointer to the service, so it has to go first.
  state_->server.reset();
  state_->service.reset();
}

// Reads the port in its own scope, because Stop and Start lock serverMu again. If Start(0) had
// picked 40123, the server comes back on 40123; if it never ran, the port is 0 and a free one is
// picked.
bool FakeGateway::Restart() {
  int port;
  {
    std::lock_guard serverLock(state_->serverMu);
    port = state_->port;
  }
  Stop();
  return Start(port);
}

bool FakeGateway::Running() const {
  std::lock_guard serverLock(state_->serverMu);
  return state_->server != nullptr;
}

// Keeps the last port after Stop; 0 before the first successful Start.
int FakeGateway::Port() const {
  std::lock_guard serverLock(state_->serverMu);
  return state_->port;
}

std::string FakeGateway::Address() const { return "127.0.0.1:" + std::to_string(Port()); }

// Counts ended and rejected streams too.
size_t FakeGateway::StreamCount() const {
  std::lock_guard lock(state_->mu);
  return state_->streams.size();
}

bool FakeGateway::WaitForStreams(size_t count, std::chrono::milliseconds timeout) {
  return state_->WaitUntil(timeout, [&] { return state_->streams.size() >= count; });
}

// Looks at the latest stream only, as do WaitForStreamEnd, EndStream and Send.
bool FakeGateway::StreamOpen() const {
  std::lock_guard lock(state_->mu);
  return !state_->streams.empty() && !state_->streams.back()->ended;
}

bool FakeGateway::WaitForStreamEnd(std::chrono::milliseconds timeout) {
  return state_->WaitUntil(timeout, [&] { return !state_->streams.empty() && state_->streams.back()->ended; });
}

// Streams are numbered from 0 in order of arrival. An unknown index gives the same empty list as a
// stream without Acks.
std::vector<api::Ack> FakeGateway::Acks(size_t index) const {
  std::lock_guard lock(state_->mu);
  if (index >= state_->streams.size()) return {};
  return state_->streams[index]->acks;
}

std::vector<api::Ack> FakeGateway::Acks() const {
  std::lock_guard lock(state_->mu);
  if (state_->streams.empty()) return {};
  return state_->streams.back()->acks;
}

// The opening Ack counts: to wait for the answers to two commands, pass 3.
bool FakeGateway::WaitForAcks(size_t count, std::chrono::milliseconds timeout) {
  return state_->WaitUntil(timeout,
                           [&] { return !state_->streams.empty() && state_->streams.back()->acks.size() >= count; });
}

namespace {

// Queues on the latest stream; returns the stream and the number of the command on it.
std::optional<std::pair<std::shared_ptr<StreamRecord>, size_t>> QueueCommand(FakeGateway::State& state,
                                                                           const gateway::AgentCommand& command) {
  std::shared_ptr<StreamRecord> record;
  size_t number = 0;
  {
    std::lock_guard lock(state.mu);
    if (state.streams.empty()) return std::nullopt;
    record = state.streams.back();
    // Once an end is requested nothing more is queued, so Serve can drain the outbox and finish.
    if (record->ended || record->end) return std::nullopt;
    record->outbox.push_back(command);
    // Numbered under the same lock as the push, so numbers follow the order of writing even when
    // several threads send.
    number = ++record->sent;
  }
  state.changed.notify_all();
  // The caller gets the stream itself, so it keeps watching this one when a newer stream opens.
  return std::make_pair(record, number);
}

}  // namespace

// True means queued, not that the agent has received it.
bool FakeGateway::Send(const gateway::AgentCommand& command) { return QueueCommand(*state_, command).has_value(); }

std::optional<api::Ack> FakeGateway::SendAndWait(const gateway::AgentCommand& command,
                                                 std::chrono::milliseconds timeout) {
  auto queued = QueueCommand(*state_, command);
  if (!queued) return std::nullopt;
  const auto& [record, number] = *queued;
  // Ack 0 opens the stream; the answer to command n (from 1) is Ack n.
  std::unique_lock lock(state_->mu);
  // C++17 lambdas cannot capture structured bindings by name, hence the init captures. The first
  // command has number 1, so its answer is there once two Acks are.
  if (!state_->changed.wait_for(lock, timeout, [&, &record = record, number = number] {
        return record->acks.size() > number || record->ended;
      })) {
    return std::nullopt;
  }
  // The wait also ends with the stream; an Ack that came before the end is still returned.
  if (record->acks.size() <= number) return std::nullopt;
  return record->acks[number];
}

// Only leaves the request for Serve, which first writes what is queued and reads the Acks due. A
// second request on the same stream is refused.
bool FakeGateway::EndStream(const grpc::Status& status) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->streams.empty()) return false;
    StreamRecord& record = *state_->streams.back();
    if (record.ended || record.end) return false;
    record.end = status;
  }
  state_->changed.notify_all();
  return true;
}

// Applies to streams opened from now on; nullopt accepts them again. Even an OK status rejects, as
// it ends the stream at once.
void FakeGateway::RejectStreams(std::optional<grpc::Status> status) {
  std::lock_guard lock(state_->mu);
  state_->reject = std::move(status);
}

std::vector<RecordedCall> FakeGateway::Calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

std::vector<RecordedCall> FakeGateway::Calls(const std::string& method) const {
  std::lock_guard lock(state_->mu);
  std::vector<RecordedCall> out;
  for (const auto& call : state_->calls) {
    if (call.method == method) out.push_back(call);
  }
  return out;
}

size_t FakeGateway::CallCount(const std::string& method) const {
  std::lock_guard lock(state_->mu);
  size_t n = 0;
  for (const auto& call : state_->calls) n += call.method == method ? 1 : 0;
  return n;
}

bool FakeGateway::WaitForCalls(const std::string& method, size_t count, std::chrono::milliseconds timeout) {
  // Counts here instead of calling CallCount, which would lock mu a second time.
  return state_->WaitUntil(timeout, [&] {
    size_t n = 0;
    for (const auto& call : state_->calls) n += call.method == method ? 1 : 0;
    return n >= count;
  });
}

// Like the getters below, returns a copy made under mu, so the test can read it while calls go on.
std::vector<gateway::Update> FakeGateway::Updates() const {
  std::lock_guard lock(state_->mu);
  return state_->updates;
}

std::vector<RecordedDelta> FakeGateway::Deltas() const {
  std::lock_guard lock(state_->mu);
  return state_->deltas;
}

std::vector<RecordedTrigger> FakeGateway::Triggers() const {
  std::lock_guard lock(state_->mu);
  return state_->triggers;
}

std::vector<RecordedActionResponse> FakeGateway::ActionResponses() const {
  std::lock_guard lock(state_->mu);
  return state_->actionResponses;
}

std::vector<gateway::CommandRequest> FakeGateway::SyncCommandRequests() const {
  std::lock_guard lock(state_->mu);
  return state_->syncRequests;
}

std::vector<gateway::CommandRequest> FakeGateway::AsyncCommandRequests() const {
  std::lock_guard lock(state_->mu);
  return state_->asyncRequests;
}

// Without a reply, one with SUCCESS is used. The setting stays for all later unary calls until it
// is replaced.
void FakeGateway::SetUnaryAnswer(const grpc::Status& status, std::optional<api::Ack> reply) {
  if (!reply) {
    reply.emplace();
    reply->set_status(api::SUCCESS);
  }
  std::lock_guard lock(state_->mu);
  state_->unaryStatus = status;
  state_->unaryReply = std::move(*reply);
}

void FakeGateway::SetUnaryDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->unaryDelay = delay;
}

// A request already recorded goes on with its own copies; only later ones see the new values.
void FakeGateway::SetSyncAnswer(std::vector<gateway::AgentCommand> commands, grpc::Status end,
                                std::chrono::milliseconds hold) {
  std::lock_guard lock(state_->mu);
  state_->syncCommands = std::move(commands);
  state_->syncEnd = std::move(end);
  state_->syncHold = hold;
}

}  // namespace testsupport

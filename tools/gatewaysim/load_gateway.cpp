#include "tools/gatewaysim/load_gateway.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include <grpcpp/alarm.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include "agentkit/runtime/thread.h"
#include "agentkit/runtime/thread_annotations.h"
#include "gateway/gateway.grpc.pb.h"
#include "tools/gatewaysim/fleet_ledger.h"
#include "tools/gatewaysim/gateway_server.h"
#include "tools/gatewaysim/simulator.h"

namespace tools::gatewaysim {

namespace {

using agentkit::runtime::MutexLock;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kMulticastIp = "224.0.1.187";

int64_t WallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double Seconds(SteadyClock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// `value` to `digits` decimals, so that the report prints short numbers.
double Rounded(double value, int digits) {
  const double scale = std::pow(10.0, digits);
  return std::round(value * scale) / scale;
}

// The value below which `share` of the samples lie (nearest rank); null without samples.
nlohmann::json Percentile(std::vector<float> samples, double share) {
  if (samples.empty()) return nullptr;
  const size_t rank = std::min(samples.size() - 1, static_cast<size_t>(share * static_cast<double>(samples.size())));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank), samples.end());
  return Rounded(static_cast<double>(samples[rank]), 3);
}

}  // namespace

int DevicePort(const LoadOptions& options, uint64_t index) {
  if (options.mix && index % 3 == 1) return options.securePort + static_cast<int>(index / 3);
  const uint64_t ports = static_cast<uint64_t>(std::max(options.devicePorts, 1));
  return options.devicePort + static_cast<int>(index % ports);
}

bool SecuredThing(const LoadOptions& options, uint64_t index) {
  if (options.pskKey.empty()) return false;
  return !options.mix || index % 3 == 1;
}

bool ObservedThing(const LoadOptions& options, uint64_t index) {
  return options.mix ? index % 3 == 2 : options.observe;
}

namespace {

// Commands per thing: thing, config, the properties and the connect.
size_t CommandsPerThing(const LoadOptions& options) {
  return 2 + static_cast<size_t>(std::max(options.properties, 0)) + (options.connect ? 1 : 0);
}

gateway::AgentCommand ThingConfig(const LoadOptions& options, uint64_t index) {
  gateway::AgentCommand config;
  config.mutable_config()->mutable_id()->set_thingid(index + 1);
  const int port = DevicePort(options, index);
  auto& fields = *config.mutable_config()->mutable_value()->mutable_fields();
  auto& address = *fields["address"].mutable_struct_value()->mutable_fields();
  address["ip"].set_string_value(options.mix && index % 3 == 1 ? options.secureHost : options.deviceHost);
  address["port"].set_number_value(port);
  auto& multicast = *fields["multicast"].mutable_struct_value()->mutable_fields();
  multicast["ip"].set_string_value(kMulticastIp);
  multicast["port"].set_number_value(port);
  fields["service-discovery"].set_bool_value(false);
  fields["rate"].set_number_value(options.rateMs);
  if (SecuredThing(options, index)) {
    auto& security = *fields["security"].mutable_struct_value()->mutable_fields();
    security["mode"].set_string_value("psk");
    security["identity"].set_string_value(options.pskIdentity);
    security["key"].set_string_value(options.pskKey);
  }
  return config;
}

gateway::AgentCommand ThingProperty(const LoadOptions& options, uint64_t index, int k) {
  gateway::AgentCommand command;
  gateway::Property* property = command.mutable_property();
  property->mutable_id()->set_thingid(index + 1);
  std::string name = "p";
  name += std::to_string(k);
  property->mutable_id()->set_name(name);
  property->set_type(4);  // int64: the device's microseconds arrive exactly
  auto& attributes = *property->mutable_attributes()->mutable_fields();
  attributes["path"].set_string_value("t/" + std::to_string(index) + "/" + std::to_string(k));
  if (ObservedThing(options, index)) attributes["observe"].set_bool_value(true);
  return command;
}

}  // namespace

size_t LoadCommandCount(const LoadOptions& options) { return 1 + options.things * CommandsPerThing(options); }

gateway::AgentCommand LoadCommand(const LoadOptions& options, size_t n) {
  gateway::AgentCommand command;
  if (n == 0) {
    command.mutable_communicationstatus()->set_status(gateway::ComState::READY);
    return command;
  }
  const size_t perThing = CommandsPerThing(options);
  const uint64_t index = (n - 1) / perThing;
  const size_t step = (n - 1) % perThing;
  const uint64_t id = index + 1;
  if (step == 0) {
    command.mutable_thing()->mutable_id()->set_thingid(id);
    return command;
  }
  if (step == 1) return ThingConfig(options, index);
  const size_t k = step - 2;
  if (k < static_cast<size_t>(std::max(options.properties, 0))) return ThingProperty(options, index, static_cast<int>(k));
  gateway::Action* action = command.mutable_action();
  action->mutable_id()->set_thingid(id);
  action->mutable_id()->set_name("connect");
  action->mutable_request()->set_action_id("connect-" + std::to_string(id));
  return command;
}

std::vector<gateway::AgentCommand> LoadCommands(const LoadOptions& options) {
  const size_t count = LoadCommandCount(options);
  std::vector<gateway::AgentCommand> commands;
  commands.reserve(count);
  for (size_t n = 0; n < count; ++n) commands.push_back(LoadCommand(options, n));
  return commands;
}

class LoadService;

struct LoadGateway::State {
  // Constant after construction.
  const LoadOptions options;
  const size_t commandCount;
  std::function<void()> windowClosed;

  std::condition_variable changed;

  // Guarded by mu.
  mutable agentkit::runtime::Mutex mu;
  bool stopping GUARDED_BY(mu) = false;
  size_t streams GUARDED_BY(mu) = 0;
  size_t firstStreamAcks GUARDED_BY(mu) = 0;      // opening one included
  size_t failedAcks GUARDED_BY(mu) = 0;           // Acks of commands that were not SUCCESS
  std::optional<SteadyClock::time_point> opened GUARDED_BY(mu);  // the first stream
  // The last Ack of the first setup, or its last "connect" response when that came later (a
  // secured thing's connect is answered when its handshake ends).
  std::optional<SteadyClock::time_point> setUp GUARDED_BY(mu);
  SteadyClock::time_point windowStart GUARDED_BY(mu) = SteadyClock::time_point::max();
  SteadyClock::time_point windowEnd GUARDED_BY(mu) = SteadyClock::time_point::max();
  bool complete GUARDED_BY(mu) = false;
  // Traffic.
  uint64_t connected GUARDED_BY(mu) = 0;
  uint64_t connectFailures GUARDED_BY(mu) = 0;
  std::vector<bool> thingConnected GUARDED_BY(mu);  // by thing id: a connect answered SUCCESS
  uint64_t thingsConnected GUARDED_BY(mu) = 0;       // ids set in thingConnected
  uint64_t errorStates GUARDED_BY(mu) = 0;
  uint64_t updatesTotal GUARDED_BY(mu) = 0;
  uint64_t readings GUARDED_BY(mu) = 0;  // in the window
  uint64_t updates GUARDED_BY(mu) = 0;   // in the window
  std::vector<SteadyClock::time_point> lastUpdate GUARDED_BY(mu);  // by thing id
  std::vector<float> intervalsMs GUARDED_BY(mu);
  std::vector<float> latenciesMs GUARDED_BY(mu);
  // The soak's commands and figures (see Control).
  FleetLedger ledger GUARDED_BY(mu);
  struct Extra {
    gateway::AgentCommand command;
    FleetLedger::Sent sent;
  };
  std::deque<Extra> extras GUARDED_BY(mu);  // for the current stream, after its setup
  uint64_t actionsSent GUARDED_BY(mu) = 0;
  // Makes this process's action ids its own, so that an answer meant for a gateway before it
  // counts as stray rather than as an answer here.
  const std::string nonce = std::to_string(std::random_device{}());

  // Set by Start, cleared by Stop (which waits until every call is over).
  std::unique_ptr<LoadService> service;
  std::string address;
  std::jthread timer;

  State(LoadOptions given, std::function<void()> closed)
      : options(std::move(given)),
        commandCount(LoadCommandCount(options)),
        windowClosed(std::move(closed)),
        ledger(options.things, static_cast<double>(options.things) * options.properties * 1000.0 / std::max(options.rateMs, 1),
               std::chrono::seconds(60), std::chrono::seconds(3), milliseconds(options.rateMs)) {
    lastUpdate.resize(options.things + 1);
    thingConnected.resize(options.things + 1);
  }

  grpc::Status Admit(const grpc::ServerContext& ctx) const {
    if (!options.token) return grpc::Status::OK;
    const auto& metadata = ctx.client_metadata();
    const auto found = metadata.find("token");
    if (found == metadata.end()) return CheckToken(std::nullopt, *options.token);
    return CheckToken(std::string_view(found->second.data(), found->second.size()), *options.token);
  }

  // A command stream has been admitted: its number (0 is the first), nullopt when stopping.
  std::optional<size_t> OpenStream() {
    std::optional<size_t> stream;
    {
      MutexLock lock(mu);
      if (stopping) return std::nullopt;
      stream = streams++;
      if (!opened) opened = SteadyClock::now();
      ledger.OpenStream(SteadyClock::now());
      extras.clear();
    }
    changed.notify_all();
    return stream;
  }

  // Ack number `count` (1 is the opening one) of `stream`; `failed` when it answers a command
  // with another status than SUCCESS.
  // Whether `stream` is the newest one, the one the ledger follows.
  bool Current(size_t stream) const REQUIRES(mu) { return stream + 1 == streams; }

  // `success`: the Ack's status is SUCCESS.
  void OnAck(size_t stream, size_t count, bool failed, bool success) {
    bool done = false;
    {
      MutexLock lock(mu);
      if (Current(stream) && count >= 2) {
        const SteadyClock::time_point now = SteadyClock::now();
        ledger.Acked(success, now);
        if (count == commandCount + 1) ledger.SetUpAcked(now);
      }
      if (failed) ++failedAcks;
      if (stream != 0) return;
      firstStreamAcks = count;
      done = SetUpNow();
    }
    if (done) changed.notify_all();
  }

  // Marks the setup's end once every command is acknowledged and every connect answered.
  bool SetUpNow() REQUIRES(mu) {
    if (setUp || firstStreamAcks != commandCount + 1) return false;
    if (options.connect && connected + connectFailures < options.things) return false;
    setUp = SteadyClock::now();
    // The window is placed here, not when the timing thread wakes: a reading that arrives in
    // between is already in it.
    if (windowStart == SteadyClock::time_point::max()) OpenWindow(*setUp);
    return true;
  }

  void OpenWindow(SteadyClock::time_point from) REQUIRES(mu) {
    windowStart = from + options.warmup;
    windowEnd = windowStart + options.measure;
  }

  void OnUpdate(const gateway::Update& update) {
    const SteadyClock::time_point now = SteadyClock::now();
    const int64_t wallNow = WallMicros();
    // Decoding happens before the lock; the device time is the reading's number.
    thread_local api::ValueUpdated value;
    thread_local std::vector<float> latencies;
    thread_local std::vector<std::pair<uint64_t, std::optional<float>>> reads;  // by thing
    latencies.clear();
    reads.clear();
    for (const auto& delta : update.deltas()) {
      std::optional<float> latency;
      if (value.ParseFromString(delta.value()) && value.value().kind_case() == google::protobuf::Value::kNumberValue) {
        latency = static_cast<float>(
            static_cast<double>(wallNow - static_cast<int64_t>(value.value().number_value())) / 1000.0);
        latencies.push_back(*latency);
      }
      // A write's confirmation carries the written value, not a device time.
      if (delta.type() != gateway::Delta::WROTE) reads.emplace_back(delta.id().thingid(), latency);
    }
    MutexLock lock(mu);
    for (const auto& [thing, latency] : reads) ledger.Reading(thing, latency, now);
    ++updatesTotal;
    const bool counted = now >= windowStart && now < windowEnd;
    if (counted) {
      ++updates;
      readings += static_cast<uint64_t>(update.deltas_size());
      latenciesMs.insert(latenciesMs.end(), latencies.begin(), latencies.end());
    }
    if (update.deltas_size() == 0) return;
    const uint64_t id = update.deltas(0).id().thingid();
    if (id >= lastUpdate.size()) return;
    SteadyClock::time_point& last = lastUpdate[id];
    if (counted && last != SteadyClock::time_point{}) {
      intervalsMs.push_back(static_cast<float>(Seconds(now - last) * 1000.0));
    }
    last = now;
  }

  void OnActionResponse(const gateway::ActionResponse& response) {
    api::ActionExecuted executed;
    const bool decoded = executed.ParseFromString(response.actionexecuted());
    const bool succeeded = decoded && executed.status() == api::SUCCESS;
    bool done = false;
    {
      MutexLock lock(mu);
      if (decoded) ledger.ActionAnswered(executed.action_id(), SteadyClock::now());
      ledger.Connected(response.id().thingid(), succeeded);
      ++(succeeded ? connected : connectFailures);
      const uint64_t id = response.id().thingid();
      if (succeeded && id >= 1 && id < thingConnected.size() && !thingConnected[id]) {
        thingConnected[id] = true;
        ++thingsConnected;
      }
      done = SetUpNow();
    }
    if (done) changed.notify_all();
  }

  // The next command Control queued, when `stream` is the current one.
  bool TakeExtra(size_t stream, gateway::AgentCommand* command, FleetLedger::Sent* sent) {
    MutexLock lock(mu);
    if (!Current(stream) || extras.empty()) return false;
    *command = std::move(extras.front().command);
    *sent = std::move(extras.front().sent);
    extras.pop_front();
    return true;
  }

  // `command` goes out on `stream` now: an action gets an id of its own.
  void Wrote(size_t stream, gateway::AgentCommand& command, const FleetLedger::Sent& sent) {
    MutexLock lock(mu);
    if (!Current(stream)) return;
    if (command.has_action()) {
      std::string id = command.action().request().action_id();
      id += "@" + nonce + "." + std::to_string(++actionsSent);
      command.mutable_action()->mutable_request()->set_action_id(id);
      ledger.ActionSent(id);
    }
    ledger.Written(sent, SteadyClock::now());
  }

  // The stream `stream` has ended; `byAgent` when the agent ended it.
  void OnStreamEnd(size_t stream, bool byAgent) {
    MutexLock lock(mu);
    if (Current(stream)) ledger.StreamEnded(byAgent);
  }

  // Counts the things that report the state "error".
  void OnTrigger(const gateway::Trigger& trigger) {
    if (trigger.id().name() != "state") return;
    api::ValueUpdated value;
    if (!value.ParseFromString(trigger.value())) return;
    const auto& fields = value.value().struct_value().fields();
    const auto status = fields.find("status");
    if (status == fields.end() || status->second.string_value() != "error") return;
    MutexLock lock(mu);
    ++errorStates;
  }

  bool Stopping() const {
    MutexLock lock(mu);
    return stopping;
  }

  // Opens the measurement window when the setup is done (or has taken too long), closes it
  // after the measuring time and tells the owner.
  void Time(std::stop_token) {
    MutexLock lock(mu);
    lock.Wait(changed, [&]() REQUIRES(mu) { return stopping || opened; });
    if (stopping) return;
    const SteadyClock::time_point giveUp = *opened + options.setupLimit;
    lock.WaitUntil(changed, giveUp, [&]() REQUIRES(mu) { return stopping || setUp; });
    if (stopping) return;
    if (windowStart == SteadyClock::time_point::max()) OpenWindow(SteadyClock::now());  // set-up too slow
    if (lock.WaitUntil(changed, windowEnd, [&]() REQUIRES(mu) { return stopping; })) return;
    complete = true;
    lock.Unlock();
    if (windowClosed) windowClosed();
  }
};

namespace {

// What the calls of the serving thread share. `draining` is set (under the step lock of the
// serving loop) once the server has shut down: from then on no step starts an operation, as
// the completion queue is about to close, and each call frees itself when its last pending
// operation is back.
class CommandStream;

struct Serving {
  LoadGateway::State& state;
  gateway::Gateway::AsyncService service;
  std::unique_ptr<grpc::ServerCompletionQueue> queue;
  bool draining = false;
  CommandStream* current = nullptr;  // the stream admitted last, while it lives
};

// Something the completion queue hands back: a call's next step.
class QueuedStep {
 public:
  virtual ~QueuedStep() = default;
  virtual void Proceed(bool ok) = 0;
};

// One unary call of `Request`: waits for the call, accepts the next one, then counts it and
// answers with an Ack SUCCESS (or refuses it uncounted).
template <typename Request>
class UnaryCall : public QueuedStep {
 public:
  using Accept = void (gateway::Gateway::AsyncService::*)(grpc::ServerContext*, Request*,
                                                          grpc::ServerAsyncResponseWriter<api::Ack>*,
                                                          grpc::CompletionQueue*, grpc::ServerCompletionQueue*, void*);
  using Count = void (LoadGateway::State::*)(const Request&);

  UnaryCall(Serving& serving, Accept accept, Count count) : serving_(serving), accept_(accept), count_(count) {
    (serving_.service.*accept_)(&ctx_, &request_, &responder_, serving_.queue.get(), serving_.queue.get(), this);
  }

  void Proceed(bool ok) override {
    if (answered_ || !ok || serving_.draining) {  // answered, or the server shuts down
      delete this;
      return;
    }
    new UnaryCall(serving_, accept_, count_);
    answered_ = true;
    grpc::Status status = serving_.state.Admit(ctx_);
    if (!status.ok()) {
      responder_.FinishWithError(status, this);
      return;
    }
    if (count_) (serving_.state.*count_)(request_);
    api::Ack reply;
    reply.set_status(api::SUCCESS);
    responder_.Finish(reply, grpc::Status::OK, this);
  }

 private:
  Serving& serving_;
  const Accept accept_;
  const Count count_;
  grpc::ServerContext ctx_;
  Request request_;
  grpc::ServerAsyncResponseWriter<api::Ack> responder_{&ctx_};
  bool answered_ = false;
};

// SendSyncCommandRequest: no commands to send back, the stream ends at once.
class SyncCommandCall : public QueuedStep {
 public:
  explicit SyncCommandCall(Serving& serving) : serving_(serving) {
    serving_.service.RequestSendSyncCommandRequest(&ctx_, &request_, &writer_, serving_.queue.get(),
                                                   serving_.queue.get(), this);
  }

  void Proceed(bool ok) override {
    if (answered_ || !ok || serving_.draining) {
      delete this;
      return;
    }
    new SyncCommandCall(serving_);
    answered_ = true;
    writer_.Finish(serving_.state.Admit(ctx_), this);
  }

 private:
  Serving& serving_;
  grpc::ServerContext ctx_;
  gateway::CommandRequest request_;
  grpc::ServerAsyncWriter<gateway::AgentCommand> writer_{&ctx_};
  bool answered_ = false;
};

// One command stream: sends the setup in windows, each once every Ack of the one before has
// come back. A read is always pending, so that the agent going away (or the server stopping)
// ends the call; one write at a time is in flight.
class CommandStream {
 public:
  explicit CommandStream(Serving& serving) : serving_(serving) {
    ++pending_;
    serving_.service.RequestReceiveCommand(&ctx_, &stream_, serving_.queue.get(), serving_.queue.get(), &accepted_);
  }

 private:
  // The stream's own steps: one tag per kind of operation, as a read and a write may be
  // pending at the same time.
  class Tag : public QueuedStep {
   public:
    Tag(CommandStream& owner, void (CommandStream::*step)(bool)) : owner_(owner), step_(step) {}
    void Proceed(bool ok) override {
      CommandStream& owner = owner_;
      --owner.pending_;
      if (!owner.serving_.draining) (owner.*step_)(ok);
      if (owner.pending_ == 0) {
        if (owner.serving_.current == &owner) owner.serving_.current = nullptr;
        delete &owner;
      }
    }

   private:
    CommandStream& owner_;
    void (CommandStream::*step_)(bool);
  };

  void OnAccepted(bool ok) {
    if (!ok) return;  // the server shuts down
    new CommandStream(serving_);
    LoadGateway::State& state = serving_.state;
    grpc::Status status = state.Admit(ctx_);
    if (status.ok()) {
      index_ = state.OpenStream();
      if (!index_) status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "gateway stopped");
    }
    if (status.ok()) serving_.current = this;
    if (!status.ok()) {
      Finish(status);
      return;
    }
    Read();
  }

  void OnRead(bool ok) {
    if (!ok) {
      // The agent has gone, or the server stops and cut the call.
      const bool stopping = serving_.state.Stopping();
      serving_.state.OnStreamEnd(*index_, !stopping);
      ending_ = stopping ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "gateway stopped") : grpc::Status::OK;
      if (!writing_) Finish(*ending_);
      return;
    }
    const size_t count = ++acks_;
    const bool answers = count >= 2 && count - 1 <= written_;
    serving_.state.OnAck(*index_, count, answers && ack_.status() != api::SUCCESS, ack_.status() == api::SUCCESS);
    WriteNext();
    Read();
  }

  void OnWritten(bool ok) {
    writing_ = false;
    if (ending_) {
      Finish(*ending_);
      return;
    }
    if (!ok) {
      broken_ = true;  // the pending read ends the call
      return;
    }
    WriteNext();
  }

  void OnFinished(bool) {}

  void Read() {
    ++pending_;
    stream_.Read(&ack_, &read_);
  }

  void Finish(const grpc::Status& status) {
    ++pending_;
    stream_.Finish(status, &finished_);
  }

  void WriteNext() {
    if (writing_ || broken_ || !index_) return;
    LoadGateway::State& state = serving_.state;
    const size_t commands = state.commandCount;
    const size_t window = std::max<size_t>(state.options.window, 1);
    FleetLedger::Sent sent;
    if (written_ < commands) {
      if (written_ == windowEnd_) {
        // The next window once every Ack of this one (and the opening one) is in.
        if (acks_ < windowEnd_ + 1) return;
        windowEnd_ = std::min(commands, windowEnd_ + window);
      }
      // Kept until the write is handed back: one write is in flight at a time.
      command_ = LoadCommand(state.options, written_);
    } else if (const size_t unanswered = written_ + 1 > acks_ ? written_ + 1 - acks_ : 0;
               unanswered >= window || !state.TakeExtra(*index_, &command_, &sent)) {
      return;  // the setup is out: what Control asks for, `window` unanswered at most
    }
    ++written_;
    state.Wrote(*index_, command_, sent);
    writing_ = true;
    ++pending_;
    stream_.Write(command_, &writtenTag_);
  }

 public:
  // Control has queued commands for the current stream.
  void Wake() { WriteNext(); }

 private:

  Serving& serving_;
  grpc::ServerContext ctx_;
  grpc::ServerAsyncReaderWriter<gateway::AgentCommand, api::Ack> stream_{&ctx_};
  Tag accepted_{*this, &CommandStream::OnAccepted};
  Tag read_{*this, &CommandStream::OnRead};
  Tag writtenTag_{*this, &CommandStream::OnWritten};
  Tag finished_{*this, &CommandStream::OnFinished};

  int pending_ = 0;              // operations started and not yet handed back
  std::optional<size_t> index_;  // the stream's number once admitted
  api::Ack ack_;
  gateway::AgentCommand command_;  // the one being written
  size_t acks_ = 0;       // read so far, opening one included
  size_t written_ = 0;    // commands whose write has started
  size_t windowEnd_ = 0;  // commands up to the end of the current window
  bool writing_ = false;
  bool broken_ = false;                 // a write failed: nothing more goes out
  std::optional<grpc::Status> ending_;  // the read side is over: finish once no write is pending
};

// Hands the current stream what Control queued, on the serving thread: an alarm due at once.
class WakeStep : public QueuedStep {
 public:
  explicit WakeStep(Serving& serving) : serving_(serving) {
    alarm_.Set(serving_.queue.get(), gpr_now(GPR_CLOCK_MONOTONIC), this);
  }
  void Proceed(bool ok) override {
    if (ok && !serving_.draining && serving_.current) serving_.current->Wake();
    delete this;
  }

 private:
  Serving& serving_;
  grpc::Alarm alarm_;
};

// Calls of each method waiting at once, so that a burst does not wait for the next accept.
constexpr int kWaitingCalls = 8;

}  // namespace

// The gateway service of the load mode, on gRPC's asynchronous API with one thread: a call is
// counted and answered as its step comes off the completion queue, and nothing of it is
// recorded. All steps run on that thread, so the calls need no locks of their own.
class LoadService {
 public:
  explicit LoadService(LoadGateway::State& state) : serving_{state, {}, nullptr} {}

  agentkit::Error Start() {
    const LoadOptions& options = serving_.state.options;
    int selected = 0;
    grpc::ServerBuilder builder;
    serving_.queue = builder.AddCompletionQueue();
    server_ = StartGatewayServer(serving_.service, options.host, options.port, grpc::InsecureServerCredentials(),
                                 &selected, &builder);
    if (!server_ || selected == 0) {
      server_.reset();
      return agentkit::Error::Format("cannot listen on {}:{} (address in use or not available here)", options.host,
                                     options.port);
    }
    address_ = JoinHostPort(options.host, selected);
    using State = LoadGateway::State;
    using Service = gateway::Gateway::AsyncService;
    for (int i = 0; i < kWaitingCalls; ++i) {
      new CommandStream(serving_);
      new UnaryCall<gateway::Update>(serving_, &Service::RequestSendValueUpdate, &State::OnUpdate);
      new UnaryCall<gateway::ActionResponse>(serving_, &Service::RequestSendActionResponse, &State::OnActionResponse);
      new UnaryCall<gateway::Trigger>(serving_, &Service::RequestSendEventTrigger, &State::OnTrigger);
      new UnaryCall<gateway::CommandRequest>(serving_, &Service::RequestSendAsyncCommandRequest, nullptr);
      new SyncCommandCall(serving_);
    }
    thread_ = std::thread([this] {
      agentkit::runtime::SetCurrentThreadName("load-serve");
      void* tag = nullptr;
      bool ok = false;
      while (serving_.queue->Next(&tag, &ok)) {
        MutexLock lock(stepMu_);
        static_cast<QueuedStep*>(tag)->Proceed(ok);
      }
    });
    return {};
  }

  const std::string& Address() const { return address_; }

  // Has the current stream take what Control queued; from any thread.
  void Wake() {
    MutexLock lock(stepMu_);
    if (serving_.draining || !server_) return;
    new WakeStep(serving_);
  }

  // Ends every call and waits until each step has been handed back and freed.
  void Stop() {
    if (!server_) return;
    // A deadline of now cancels every call in progress at once.
    server_->Shutdown(std::chrono::system_clock::now());
    {
      MutexLock lock(stepMu_);
      serving_.draining = true;
    }
    serving_.queue->Shutdown();
    thread_.join();
    server_.reset();
  }

 private:
  Serving serving_;
  std::unique_ptr<grpc::Server> server_;
  std::string address_;
  // Held by each step, so that every step after the shutdown sees `draining` before the queue
  // closes.
  agentkit::runtime::Mutex stepMu_;
  std::thread thread_;
};

LoadGateway::LoadGateway(LoadOptions options, std::function<void()> windowClosed)
    : state_(std::make_shared<State>(std::move(options), std::move(windowClosed))) {}

LoadGateway::~LoadGateway() { Stop(); }

agentkit::Error LoadGateway::Start() {
  State& state = *state_;
  if (state.service) return {};
  auto service = std::make_unique<LoadService>(state);
  if (agentkit::Error err = service->Start()) return err;
  state.address = service->Address();
  state.service = std::move(service);
  state.timer = std::jthread([&state](std::stop_token stop) {
    agentkit::runtime::SetCurrentThreadName("load-timer");
    state.Time(stop);
  });
  return {};
}

std::string LoadGateway::Address() const { return state_->address; }

void LoadGateway::Stop() {
  State& state = *state_;
  {
    MutexLock lock(state.mu);
    if (state.stopping) return;
    state.stopping = true;
  }
  state.changed.notify_all();
  if (state.service) state.service->Stop();
  state.service.reset();
  if (state.timer.joinable()) state.timer.join();
}

std::string LoadGateway::Control(std::string_view line) {
  State& state = *state_;
  std::string word;
  uint64_t count = 0;
  {
    std::istringstream words{std::string(line)};
    words >> word;
    if (word == "churn" || word == "writes") {
      std::string rest;
      if (!(words >> count) || (words >> rest)) return "error " + word + " takes one whole number\n";
    } else if (word != "sample" && word != "peek" && word != "written" && word != "mark") {
      return "error unknown command \"" + word + "\" (sample, peek, mark, churn N, writes N, written)\n";
    }
  }
  const LoadOptions& o = state.options;
  const SteadyClock::time_point now = SteadyClock::now();
  std::string answer;
  {
    MutexLock lock(state.mu);
    if (state.stopping) return "error stopping\n";
    if (word == "sample" || word == "peek") {
      nlohmann::json sample = state.ledger.Sample(now, word == "sample");
      sample["time_ms"] = WallMicros() / 1000;
      return sample.dump() + "\n";
    }
    if (word == "mark") {
      state.ledger.FlowFrom(now);
      return "ok\n";
    }
    if (word == "written") {
      for (const std::string& write : state.ledger.Confirmed()) answer += write + "\n";
      return answer + ".\n";
    }
    const size_t perThing = CommandsPerThing(o);
    if (word == "churn") {
      const std::vector<uint64_t> ids = state.ledger.PickForChurn(count);
      for (const uint64_t id : ids) {
        State::Extra gone;
        gone.command.mutable_delete_()->mutable_id()->set_thingid(id);
        gone.sent.thing = id;
        state.extras.push_back(std::move(gone));
        for (size_t step = 0; step < perThing; ++step) {
          state.extras.push_back({LoadCommand(o, 1 + (id - 1) * perThing + step), {id, {}}});
        }
      }
      answer = "ok " + std::to_string(ids.size()) + "\n";
    } else {
      const std::vector<uint64_t> ids = state.ledger.PickForWrites(count, now);
      // Values no earlier burst of any gateway process wrote: the wall clock's seconds first.
      const int64_t base = WallMicros() / 1'000'000 * 100'000;
      int64_t n = 0;
      for (const uint64_t id : ids) {
        const int64_t value = base + n++;
        State::Extra write;
        write.command.mutable_write()->mutable_id()->set_thingid(id);
        write.command.mutable_write()->mutable_id()->set_name("p0");
        write.command.mutable_write()->mutable_value()->set_number_value(static_cast<double>(value));
        write.sent.thing = id;
        write.sent.write = std::to_string(DevicePort(o, id - 1)) + " t/" + std::to_string(id - 1) + "/0 " +
                           std::to_string(value);
        state.extras.push_back(std::move(write));
      }
      answer = "ok " + std::to_string(ids.size()) + "\n";
    }
  }
  if (state.service) state.service->Wake();
  return answer;
}

nlohmann::json LoadGateway::Report() const {
  const State& state = *state_;
  std::vector<float> intervals;
  std::vector<float> latencies;
  nlohmann::json out;
  {
    MutexLock lock(state.mu);
    const LoadOptions& o = state.options;
    const double expected = static_cast<double>(o.things) * o.properties * 1000.0 / std::max(o.rateMs, 1);
    double window = 0;
    if (state.windowStart != SteadyClock::time_point::max()) {
      window = std::max(0.0, Seconds(std::min(SteadyClock::now(), state.windowEnd) - state.windowStart));
    }
    const double perSecond = window > 0 ? static_cast<double>(state.readings) / window : 0;
    out["things"] = o.things;
    out["props"] = o.properties;
    out["rate_ms"] = o.rateMs;
    out["complete"] = state.complete;
    out["window_s"] = Rounded(window, 3);
    out["commands"] = state.commandCount;
    out["acks"] = state.firstStreamAcks;
    out["failed_acks"] = state.failedAcks;
    out["setup_s"] = state.setUp && state.opened ? nlohmann::json(Rounded(Seconds(*state.setUp - *state.opened), 3))
                                                 : nlohmann::json(nullptr);
    // Acks of the setup per second: the commands after the opening one over the setup time.
    out["setup_acks_per_s"] =
        state.setUp && state.opened && *state.setUp > *state.opened
            ? nlohmann::json(Rounded(static_cast<double>(state.commandCount) / Seconds(*state.setUp - *state.opened), 1))
            : nlohmann::json(nullptr);
    out["streams"] = state.streams;
    out["connected"] = state.connected;
    out["connect_failures"] = state.connectFailures;
    out["never_connected"] = o.things - state.thingsConnected;
    out["error_states"] = state.errorStates;
    out["updates_total"] = state.updatesTotal;
    out["updates"] = state.updates;
    out["readings"] = state.readings;
    out["readings_per_s"] = Rounded(perSecond, 2);
    out["expected_per_s"] = Rounded(expected, 2);
    out["readings_pct"] = expected > 0 ? Rounded(100.0 * perSecond / expected, 2) : 0.0;
    intervals = state.intervalsMs;
    latencies = state.latenciesMs;
  }
  out["poll_interval_p50_ms"] = Percentile(intervals, 0.50);
  out["poll_interval_p99_ms"] = Percentile(intervals, 0.99);
  out["latency_p50_ms"] = Percentile(latencies, 0.50);
  out["latency_p99_ms"] = Percentile(latencies, 0.99);
  out["latency_samples"] = latencies.size();
  return out;
}

}  // namespace tools::gatewaysim

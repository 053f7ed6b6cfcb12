#include "tools/gatewaysim/simulator.h"

#include <atomic>
#include <utility>

#include "agentkit/runtime/thread.h"

namespace tools::gatewaysim {

using agentkit::runtime::MutexLock;

namespace {

// How long a player waits for one Ack. The wait ends early when the stream ends, so this
// only bounds an agent that keeps the stream open without answering.
constexpr std::chrono::minutes kAckLimit{60};

// A timeline worth repeating takes time: it sends a command (which waits for its Ack) or
// pauses. Repeating anything else would spin.
bool Repeatable(const std::vector<Step>& timeline) {
  for (const auto& step : timeline) {
    if (step.command || step.delay.count() > 0) return true;
  }
  return false;
}

}  // namespace

grpc::Status CheckToken(std::optional<std::string_view> token, const std::string& expected) {
  if (token && *token == expected) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, kUnknownToken);
}

grpc::Status CheckToken(const RecordedCall& call, const std::string& expected) {
  const std::optional<std::string> token = call.Get("token");
  return CheckToken(token ? std::optional<std::string_view>(*token) : std::nullopt, expected);
}

Simulator::Simulator(Scenario scenario, SimulatorOptions options, EventView& view)
    : scenario_(std::move(scenario)), options_(std::move(options)), view_(view) {}

Simulator::~Simulator() { Stop(); }

agentkit::Error Simulator::Start() {
  const bool tokenChecked = options_.token.has_value();
  Hooks hooks;
  if (tokenChecked) {
    hooks.admit = [expected = *options_.token](const RecordedCall& call) { return CheckToken(call, expected); };
  }
  hooks.refused = [this](const RecordedCall& call, const grpc::Status& status) { view_.Refused(call, status); };
  hooks.streamOpened = [this, tokenChecked](size_t stream, const RecordedCall& call) {
    view_.Connected(stream, call, tokenChecked);
    OnStreamOpened(stream);
  };
  hooks.ack = [this](size_t stream, const api::Ack& ack, const gateway::AgentCommand* answered) {
    view_.Ack(stream, ack, answered);
  };
  hooks.streamEnded = [this](size_t stream, const StreamEnd& end) { view_.StreamEnded(stream, end); };
  hooks.update = [this](const std::vector<RecordedDelta>& deltas) { view_.Update(deltas); };
  hooks.trigger = [this](const RecordedTrigger& trigger) { view_.Trigger(trigger); };
  hooks.actionResponse = [this](const RecordedActionResponse& response) { view_.ActionResponse(response); };
  server_.SetHooks(std::move(hooks));
  server_.SetTls(options_.tls);
  if (!server_.Start(options_.host, options_.port)) {
    return agentkit::Error::Format("cannot listen on {}:{} (address in use or not available here)", options_.host,
                                   options_.port);
  }
  size_t steps = scenario_.setup.size() + scenario_.timeline.size();
  std::string transport = "plaintext";
  if (options_.tls) transport = options_.tls->clientCerts == ServerTls::ClientCerts::kNone ? "TLS" : "mutual TLS";
  view_.Listening(server_.Address(), scenario_.things.size(), steps, tokenChecked, transport);
  return {};
}

std::string Simulator::Address() const { return server_.Address(); }

void Simulator::Stop() {
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  // Ends every stream, which wakes every player; no stream opens after this.
  server_.Stop();
  std::vector<Player> players;
  {
    MutexLock lock(mu_);
    players.swap(players_);
  }
  for (auto& player : players) player.thread.join();
}

void Simulator::OnStreamOpened(size_t stream) {
  MutexLock lock(mu_);
  if (stopping_) return;
  // Players of earlier streams that are done are joined here, so that a long run with many
  // reconnections keeps no dead threads.
  std::erase_if(players_, [](Player& player) {
    if (!player.finished->load()) return false;
    player.thread.join();
    return true;
  });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  players_.push_back(Player{std::jthread([this, stream, finished] {
                              agentkit::runtime::SetCurrentThreadName("scenario-" + std::to_string(stream + 1));
                              Play(stream);
                              finished->store(true);
                            }),
                            finished});
}

void Simulator::Play(size_t stream) {
  if (!PlaySteps(stream, scenario_.setup)) return;
  do {
    if (!PlaySteps(stream, scenario_.timeline)) return;
  } while (options_.repeat && Repeatable(scenario_.timeline));
  view_.TimelineDone(stream);
}

bool Simulator::PlaySteps(size_t stream, const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    if (step.delay.count() > 0 && server_.WaitForStreamEnd(stream, step.delay)) return false;
    if (!step.command) continue;
    if (!server_.SendAndWait(stream, *step.command, kAckLimit) && !server_.StreamOpen(stream)) return false;
  }
  return server_.StreamOpen(stream);
}

}  // namespace tools::gatewaysim

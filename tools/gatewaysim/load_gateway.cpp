#include "tools/gatewaysim/load_gateway.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "agentkit/runtime/thread.h"
#include "agentkit/runtime/thread_annotations.h"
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

std::vector<gateway::AgentCommand> LoadCommands(const LoadOptions& options) {
  std::vector<gateway::AgentCommand> commands;
  commands.reserve(1 + options.things * (3 + static_cast<size_t>(std::max(options.properties, 0))));
  gateway::AgentCommand ready;
  ready.mutable_communicationstatus()->set_status(gateway::ComState::READY);
  commands.push_back(std::move(ready));
  for (uint64_t index = 0; index < options.things; ++index) {
    const uint64_t id = index + 1;
    gateway::AgentCommand thing;
    thing.mutable_thing()->mutable_id()->set_thingid(id);
    commands.push_back(std::move(thing));

    gateway::AgentCommand config;
    config.mutable_config()->mutable_id()->set_thingid(id);
    auto& fields = *config.mutable_config()->mutable_value()->mutable_fields();
    auto& address = *fields["address"].mutable_struct_value()->mutable_fields();
    address["ip"].set_string_value(options.deviceHost);
    address["port"].set_number_value(options.devicePort);
    auto& multicast = *fields["multicast"].mutable_struct_value()->mutable_fields();
    multicast["ip"].set_string_value(kMulticastIp);
    multicast["port"].set_number_value(options.devicePort);
    fields["service-discovery"].set_bool_value(false);
    fields["rate"].set_number_value(options.rateMs);
    commands.push_back(std::move(config));

    for (int k = 0; k < options.properties; ++k) {
      gateway::AgentCommand command;
      gateway::Property* property = command.mutable_property();
      property->mutable_id()->set_thingid(id);
      std::string name = "p";
      name += std::to_string(k);
      property->mutable_id()->set_name(name);
      property->set_type(4);  // int64: the device's microseconds arrive exactly
      (*property->mutable_attributes()->mutable_fields())["path"].set_string_value(
          "t/" + std::to_string(index) + "/" + std::to_string(k));
      commands.push_back(std::move(command));
    }

    if (!options.connect) continue;
    gateway::AgentCommand connect;
    gateway::Action* action = connect.mutable_action();
    action->mutable_id()->set_thingid(id);
    action->mutable_id()->set_name("connect");
    action->mutable_request()->set_action_id("connect-" + std::to_string(id));
    commands.push_back(std::move(connect));
  }
  return commands;
}

struct LoadGateway::State {
  // Constant after construction.
  const LoadOptions options;
  const std::vector<gateway::AgentCommand> commands;
  std::function<void()> windowClosed;
  GatewayServer server;  // thread-safe by itself

  std::condition_variable changed;

  // Guarded by mu.
  mutable agentkit::runtime::Mutex mu;
  bool stopping GUARDED_BY(mu) = false;
  std::map<size_t, size_t> acks GUARDED_BY(mu);   // Acks read per stream, opening one included
  std::map<size_t, bool> ended GUARDED_BY(mu);    // streams that have ended
  size_t streams GUARDED_BY(mu) = 0;
  size_t failedAcks GUARDED_BY(mu) = 0;           // Acks of commands that were not SUCCESS
  std::optional<SteadyClock::time_point> opened GUARDED_BY(mu);  // the first stream
  std::optional<SteadyClock::time_point> setUp GUARDED_BY(mu);   // the last Ack of the first setup
  SteadyClock::time_point windowStart GUARDED_BY(mu) = SteadyClock::time_point::max();
  SteadyClock::time_point windowEnd GUARDED_BY(mu) = SteadyClock::time_point::max();
  bool complete GUARDED_BY(mu) = false;
  // Traffic.
  uint64_t connected GUARDED_BY(mu) = 0;
  uint64_t connectFailures GUARDED_BY(mu) = 0;
  uint64_t errorStates GUARDED_BY(mu) = 0;
  uint64_t updatesTotal GUARDED_BY(mu) = 0;
  uint64_t readings GUARDED_BY(mu) = 0;  // in the window
  uint64_t updates GUARDED_BY(mu) = 0;   // in the window
  std::vector<SteadyClock::time_point> lastUpdate GUARDED_BY(mu);  // by thing id
  std::vector<float> intervalsMs GUARDED_BY(mu);
  std::vector<float> latenciesMs GUARDED_BY(mu);
  std::vector<std::jthread> players GUARDED_BY(mu);

  std::jthread timer;

  State(LoadOptions given, std::function<void()> closed)
      : options(std::move(given)), commands(LoadCommands(options)), windowClosed(std::move(closed)) {
    lastUpdate.resize(options.things + 1);
  }

  void OnUpdate(const std::vector<RecordedDelta>& deltas) {
    const SteadyClock::time_point now = SteadyClock::now();
    const int64_t wallNow = WallMicros();
    MutexLock lock(mu);
    ++updatesTotal;
    const bool counted = now >= windowStart && now < windowEnd;
    if (counted) {
      ++updates;
      readings += deltas.size();
      for (const auto& delta : deltas) {
        if (delta.decoded && delta.value.value().kind_case() == google::protobuf::Value::kNumberValue) {
          latenciesMs.push_back(static_cast<float>(
              static_cast<double>(wallNow - static_cast<int64_t>(delta.value.value().number_value())) / 1000.0));
        }
      }
    }
    if (deltas.empty()) return;
    const uint64_t id = deltas.front().thingId;
    if (id >= lastUpdate.size()) return;
    SteadyClock::time_point& last = lastUpdate[id];
    if (counted && last != SteadyClock::time_point{}) {
      intervalsMs.push_back(static_cast<float>(Seconds(now - last) * 1000.0));
    }
    last = now;
  }

  void OnAck(size_t stream, const api::Ack& ack, const gateway::AgentCommand* answered) {
    {
      MutexLock lock(mu);
      const size_t count = ++acks[stream];
      if (answered && ack.status() != api::SUCCESS) ++failedAcks;
      if (stream == 0 && count == commands.size() + 1 && !setUp) setUp = SteadyClock::now();
    }
    changed.notify_all();
  }

  void OnStreamOpened(size_t stream) {
    MutexLock lock(mu);
    if (stopping) return;
    ++streams;
    if (!opened) opened = SteadyClock::now();
    players.emplace_back([this, stream] {
      agentkit::runtime::SetCurrentThreadName("load-" + std::to_string(stream + 1));
      Play(stream);
    });
    changed.notify_all();
  }

  void OnStreamEnded(size_t stream) {
    {
      MutexLock lock(mu);
      ended[stream] = true;
    }
    changed.notify_all();
  }

  // Sends the setup in windows, each after the Acks of the one before.
  void Play(size_t stream) {
    size_t next = 0;
    while (next < commands.size()) {
      const size_t until = std::min(commands.size(), next + std::max<size_t>(options.window, 1));
      for (; next < until; ++next) {
        if (!server.Send(stream, commands[next])) return;
      }
      MutexLock lock(mu);
      lock.Wait(changed, [&]() REQUIRES(mu) { return stopping || ended[stream] || acks[stream] >= until + 1; });
      if (stopping || ended[stream]) return;
    }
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
    windowStart = (setUp ? *setUp : SteadyClock::now()) + options.warmup;
    windowEnd = windowStart + options.measure;
    if (lock.WaitUntil(changed, windowEnd, [&]() REQUIRES(mu) { return stopping; })) return;
    complete = true;
    lock.Unlock();
    if (windowClosed) windowClosed();
  }
};

LoadGateway::LoadGateway(LoadOptions options, std::function<void()> windowClosed)
    : state_(std::make_shared<State>(std::move(options), std::move(windowClosed))) {}

LoadGateway::~LoadGateway() { Stop(); }

agentkit::Error LoadGateway::Start() {
  State& state = *state_;
  Hooks hooks;
  if (state.options.token) {
    hooks.admit = [expected = *state.options.token](const RecordedCall& call) { return CheckToken(call, expected); };
  }
  hooks.streamOpened = [&state](size_t stream, const RecordedCall&) { state.OnStreamOpened(stream); };
  hooks.ack = [&state](size_t stream, const api::Ack& ack, const gateway::AgentCommand* answered) {
    state.OnAck(stream, ack, answered);
  };
  hooks.streamEnded = [&state](size_t stream, const StreamEnd&) { state.OnStreamEnded(stream); };
  hooks.update = [&state](const std::vector<RecordedDelta>& deltas) { state.OnUpdate(deltas); };
  hooks.actionResponse = [&state](const RecordedActionResponse& response) {
    MutexLock lock(state.mu);
    if (response.decoded && response.executed.status() == api::SUCCESS) {
      ++state.connected;
    } else {
      ++state.connectFailures;
    }
  };
  hooks.trigger = [&state](const RecordedTrigger& trigger) {
    if (!trigger.decoded || trigger.name != "state") return;
    const auto& fields = trigger.value.value().struct_value().fields();
    const auto status = fields.find("status");
    if (status == fields.end() || status->second.string_value() != "error") return;
    MutexLock lock(state.mu);
    ++state.errorStates;
  };
  state.server.KeepUnaryRecords(false);
  state.server.SetHooks(std::move(hooks));
  if (!state.server.Start(state.options.host, state.options.port)) {
    return agentkit::Error::Format("cannot listen on {}:{} (address in use or not available here)",
                                   state.options.host, state.options.port);
  }
  state.timer = std::jthread([&state](std::stop_token stop) {
    agentkit::runtime::SetCurrentThreadName("load-timer");
    state.Time(stop);
  });
  return {};
}

std::string LoadGateway::Address() const { return state_->server.Address(); }

void LoadGateway::Stop() {
  State& state = *state_;
  {
    MutexLock lock(state.mu);
    if (state.stopping) return;
    state.stopping = true;
  }
  state.changed.notify_all();
  state.server.Stop();
  if (state.timer.joinable()) state.timer.join();
  std::vector<std::jthread> players;
  {
    MutexLock lock(state.mu);
    players.swap(state.players);
  }
  for (auto& player : players) player.join();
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
    out["commands"] = state.commands.size();
    out["acks"] = state.acks.count(0) ? state.acks.at(0) : 0;
    out["failed_acks"] = state.failedAcks;
    out["setup_s"] = state.setUp && state.opened ? nlohmann::json(Rounded(Seconds(*state.setUp - *state.opened), 3))
                                                 : nlohmann::json(nullptr);
    // Acks of the setup per second: the commands after the opening one over the setup time.
    out["setup_acks_per_s"] =
        state.setUp && state.opened && *state.setUp > *state.opened
            ? nlohmann::json(Rounded(static_cast<double>(state.commands.size()) / Seconds(*state.setUp - *state.opened), 1))
            : nlohmann::json(nullptr);
    out["streams"] = state.streams;
    out["connected"] = state.connected;
    out["connect_failures"] = state.connectFailures;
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

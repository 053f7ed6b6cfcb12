#include "agent/agent.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agentkit/errors/errors.h"
#include "agentkit/protoutils/action_response.h"
#include "agentkit/protoutils/convert.h"
#include "agentkit/protoutils/text_form.h"
#include "agentkit/thingstate/state_update.h"
#include "agentkit/token/token.h"
#include "agentkit/utils/multierror.h"
#include "device/coap_device.h"
#include "device/configuration.h"
#include "device/errors.h"

namespace agent {

using agentkit::Error;
using agentkit::basecache::CacheItem;
using agentkit::basecache::CacheKey;
using agentkit::ErrIdNotFound;
using agentkit::logger::Logger;
using agentkit::logger::String;
using agentkit::logger::Uint;
using agentkit::protoutils::NativeValue;
using agentkit::runtime::ReaderLock;
using agentkit::runtime::WriterLock;
using agentkit::thingstate::ThingStatus;

namespace {

// What a handler on the stream thread waits for from a step of a lane: first that the step
// starts (the steps ahead of it have ended), then its outcome. Both waits are bounded; a step
// that starts after its waiter gave up does nothing.
class Handoff {
 public:
  // On the loop, as the step starts: false when the waiter has given up.
  bool Start() EXCLUDES(mu_) {
    agentkit::runtime::MutexLock lock(mu_);
    if (gaveUp_) return false;
    started_ = true;
    cv_.notify_all();
    return true;
  }
  // The first outcome counts.
  void Set(const Error& err) EXCLUDES(mu_) {
    agentkit::runtime::MutexLock lock(mu_);
    if (outcome_) return;
    outcome_ = err;
    cv_.notify_all();
  }
  // The outcome; or, when the step has not started within `startLimit`, `notStarted`; or, when
  // its outcome did not follow within `limit`, a DeadlineExceeded error.
  // Both limits are counted on `time`.
  Error Wait(const agentkit::runtime::TimeSource& time, agentkit::runtime::SteadyClock::duration startLimit,
             agentkit::runtime::SteadyClock::duration limit, const Error& notStarted) EXCLUDES(mu_) {
    agentkit::runtime::MutexLock lock(mu_);
    if (!time.WaitFor(lock, cv_, startLimit, [&]() REQUIRES(mu_) { return started_ || outcome_.has_value(); })) {
      gaveUp_ = true;
      return notStarted;
    }
    if (!time.WaitFor(lock, cv_, limit, [&]() REQUIRES(mu_) { return outcome_.has_value(); })) {
      gaveUp_ = true;
      return Error::WithCode(agentkit::Code::kDeadlineExceeded,
                             fmt::format("no outcome within {}ms",
                                         std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    }
    return *outcome_;
  }

 private:
  agentkit::runtime::Mutex mu_;
  std::condition_variable cv_;
  bool started_ GUARDED_BY(mu_) = false;
  bool gaveUp_ GUARDED_BY(mu_) = false;
  std::optional<Error> outcome_ GUARDED_BY(mu_);
};

}  // namespace

namespace {

// The agent's devices share the gateway link's window: the agent's own unless `env` brings one.
device::Env WithWindow(device::Env env) {
  if (!env.window) env.window = std::make_shared<agentkit::runtime::UplinkWindow>();
  return env;
}

}  // namespace

CoapAgent::CoapAgent(device::Env env, ActionMapping actions, AgentOptions options)
    : logger_(Logger().Named("coap")),
      readLog_(logger_.Named("agent.multiple_read")),
      stateLog_(logger_.Named("agent.state_update")),
      actions_(std::move(actions)),
      env_(WithWindow(std::move(env))),
      devicesEnv_(std::make_shared<const device::Env>(env_)),
      options_(options),
      statusLog_(std::make_shared<StatusLog>(stateLog_, *env_.loop)) {}

std::shared_ptr<CoapAgent> NewCoapAgent(device::Env env, ActionMapping actions, AgentOptions options) {
  return std::make_shared<CoapAgent>(std::move(env), std::move(actions), options);
}

Error CoapAgent::Initialize(agentkit::runtime::ScopePtr ctx, std::shared_ptr<agentkit::baseagent::Service> service) {
  logger_.Debug("Initializing");
  auto scope = agentkit::runtime::Scope::WithCancel(ctx ? ctx : agentkit::runtime::Scope::Root());
  // The devices of a new connection start from nothing. The models fix the cache's key type
  // (the thing id) and item type (the device); they are not stored.
  auto cache = agentkit::basecache::NewInMemoryCache(CacheKey::Of<uint64_t>(0),
                                                     CacheItem::Of<device::Device>(nullptr));
  WriterLock lock(mu_);
  status_ = gateway::ComState::INITIALIZE;
  service_ = std::move(service);
  ctx_ = std::move(scope);
  cache_ = std::move(cache);
  lanes_.clear();
  return {};
}

Error CoapAgent::Close() {
  logger_.Warn("Closing agent");
  // The work still queued for the things ends with the connection, neither run nor answered.
  std::unordered_map<uint64_t, std::shared_ptr<Lane>> lanes;
  {
    WriterLock lock(mu_);
    lanes.swap(lanes_);
  }
  for (const auto& [thingId, lane] : lanes) lane->Finish(Lane::End::kConnectionEnded);
  agentkit::utils::MultiError errors;
  if (auto devices = Cache()) {
    for (const CacheItem& item : devices->All()) {
      const auto device = item.As<device::Device>();
      if (!device) continue;
      logger_.Debug("Disconnecting device", Uint("thing-id", device->ThingId()));
      errors.Append(device->Disconnect());
    }
  }
  agentkit::runtime::ScopePtr scope;
  std::shared_ptr<agentkit::basecache::AgentCache> dropped;  // released outside the lock
  {
    WriterLock lock(mu_);
    dropped = std::move(cache_);
    status_ = gateway::ComState::TERMINATED;
    scope = ctx_;
  }
  if (scope) scope->Cancel();  // ends every device's scope too
  return errors.Return();
}

Error CoapAgent::HandleComState(const gateway::ComState& state) {
  // The logger's name keeps its established spelling: log filters in the field match on it.
  const Logger log = logger_.Named("commmand");
  log.Debug("Command status", String("status", agentkit::protoutils::FormatComState(state)));
  if (state.status() == gateway::ComState::READY) log.Debug("Need to discover devices...");
  WriterLock lock(mu_);
  status_ = state.status();
  return {};
}

Error CoapAgent::HandleThing(const gateway::Thing& thing) {
  if (!thing.has_id()) return ErrIdNotFound;
  const uint64_t thingId = thing.id().thingid();
  const Logger log = StepLogger("thing", thingId);
  log.Debug("Handle thing creation");

  if (auto found = FindDevice(thingId); found.ok()) {
    log.Debug("Existing device");
    (void)found.value()->UpdateAttributes(thing.has_attributes() ? &thing.attributes() : nullptr);
    return {};
  }

  log.Debug("New device");
  std::shared_ptr<agentkit::basecache::AgentCache> devices;
  {
    ReaderLock lock(mu_);
    devices = cache_;
  }
  if (!devices) return ErrDeviceNotFound;  // no connection: nowhere to keep the device
  // A reading that arrives after the agent is gone is dropped.
  auto onReading = [agent = weak_from_this()](device::Device& dev, device::Reading reading,
                                              std::shared_ptr<const void> inFlight) {
    if (auto live = agent.lock()) live->HandleReading(dev, reading, std::move(inFlight));
  };
  std::shared_ptr<device::Device> created = device::NewCoapDevice(thingId, devicesEnv_, logger_, std::move(onReading));
  if (Error err = devices->Save(CacheKey::Of<uint64_t>(thingId), CacheItem::Of<device::Device>(created))) {
    return err;
  }
  {
    WriterLock lock(mu_);
    if (cache_ == devices) lanes_[thingId] = std::make_shared<Lane>(*env_.loop, kLaneCapacity);
  }
  ReportState(created->ThingId(), ThingStatus(agentkit::thingstate::kOffline), "");
  log.Debug("Device registered");
  return {};
}

Error CoapAgent::HandleConfiguration(const gateway::Config& config) {
  if (!config.has_id()) return ErrIdNotFound;
  const uint64_t thingId = config.id().thingid();
  const Logger log = StepLogger("config", thingId);
  log.Debug("Handling configuration", String("config", agentkit::protoutils::FormatID(config.id())));

  auto found = FindDevice(thingId);
  if (!found.ok()) return ErrDeviceNotFound;
  device::Device& dev = **found;

  if (Error err = device::ValidateConfiguration(config, env_.dtlsTrust)) {
    log.Error("Error validating configuration", String("err", err.Text()));
    return err;
  }
  if (log.Enabled(agentkit::logger::Level::kDebug)) {
    const agentkit::Result<device::coap::Security> security = device::ToSecurity(config, env_.dtlsTrust);
    if (security.ok()) log.Debug("Configuration security", String("security", device::DescribeSecurity(*security)));
  }
  const bool changed = dev.SaveConfiguration(config);
  if (!Ready() || !changed) return {};

  // A connected device takes a changed configuration by reconnecting, in its lane: a connect
  // still running ends first, and whether the device is connected is decided then. The
  // acknowledgement carries what fails up to the socket; a secured device's handshake goes on
  // in the lane and its outcome is the thing's status.
  std::shared_ptr<Lane> lane = LaneOf(thingId);
  if (!lane) return ErrDeviceNotFound;
  // Nothing in the lane and not connected: nothing to reconnect, and no wait for the loop (a
  // fleet's set-up configures every thing before it connects it). The thing's commands come
  // from this thread only, so no step of its can start meanwhile.
  if (lane->Idle() && !dev.IsConnected()) return {};
  auto handoff = std::make_shared<Handoff>();
  Lane::Step step;
  step.run = [weak = weak_from_this(), device = *found, lane, handoff, log, thingId](Lane::Done done) {
    auto self = weak.lock();
    if (!self || !handoff->Start()) return done();
    if (!device->IsConnected()) {
      handoff->Set({});
      return done();
    }
    log.Warn("Reconnecting after config update");
    if (Error err = device->Disconnect()) {
      log.Error(fmt::format("Error disconnecting: {}", err.Text()));
      self->HandleStatusUpdate(thingId, device->Status(), err.Text());
      handoff->Set(err);
      return done();
    }
    device->Connect(
        [weak, device, lane, handoff, log, thingId, done](const Error& err) {
          auto self = weak.lock();
          // A thing deleted meanwhile gets no report.
          if (self && lane->Ended() == Lane::End::kNone) {
            if (err) {
              log.Error(fmt::format("Error reconnecting: {}", err.Text()));
            } else {
              log.Info("Successfully reconnected");
            }
            self->HandleStatusUpdate(thingId, device->Status(), err ? err.Text() : "configuration updated");
          }
          handoff->Set(err);
          done();
        },
        [handoff](const Error& err, bool handshake) {
          if (!err && handshake) handoff->Set({});
        });
  };
  step.dropped = [handoff](Lane::End) { handoff->Set(ErrDeviceNotFound); };
  if (lane->Push(std::move(step), false) != Lane::Pushed::kQueued) return ErrDeviceNotFound;
  const device::coap::Settings& settings = env_.settings;
  return handoff->Wait(env_.loop->Time(), settings.handshakeLimit + settings.openLimit + std::chrono::seconds(2),
                       settings.openLimit + std::chrono::seconds(2),
                       Error::WithCode(agentkit::Code::kDeadlineExceeded,
                                       "configuration stored; the reconnect did not start: the thing's earlier "
                                       "commands are still running"));
}

Error CoapAgent::HandleProperty(const gateway::Property& property) {
  if (!property.has_id()) return ErrIdNotFound;
  const uint64_t thingId = property.id().thingid();
  const Logger log = StepLogger("property", thingId);
  log.Debug("Handling property", String("property", property.id().name()));
  auto found = FindDevice(thingId);
  if (!found.ok()) return ErrDeviceNotFound;
  (void)found.value()->SaveProperty(property);
  return {};
}

Error CoapAgent::HandleDelete(const gateway::Delete& del) {
  if (!del.has_id()) return ErrIdNotFound;
  const uint64_t thingId = del.id().thingid();
  const std::string& name = del.id().name();
  const Logger log = StepLogger("delete", thingId);
  log.Debug("Handling deletion", String("property", name));
  auto found = FindDevice(thingId);
  if (!found.ok()) return ErrDeviceNotFound;

  if (!name.empty()) {
    log.Debug("Deleting property", String("property", name));
    return found.value()->DeleteProperty(name);
  }
  // Its lane ends at once: the running action answers "thing deleted", those still waiting "thing
  // not found", once each.
  std::shared_ptr<Lane> lane;
  {
    WriterLock lock(mu_);
    if (auto it = lanes_.find(thingId); it != lanes_.end()) {
      lane = std::move(it->second);
      lanes_.erase(it);
    }
  }
  if (lane) lane->Finish(Lane::End::kThingDeleted);
  if (found.value()->IsConnected()) log.Debug("Disconnecting thing before deletion");
  // Also ends a connect in progress.
  (void)found.value()->Disconnect();
  log.Debug("Deleting thing");
  auto devices = Cache();
  if (!devices) return agentkit::ErrNotFound;
  return devices->Delete(CacheKey::Of<uint64_t>(thingId));
}

void CoapAgent::HandleStatusUpdate(uint64_t thingId, const ThingStatus& newStatus, const std::string& reason) {
  const Logger& log = stateLog_;
  const bool debug = log.Enabled(agentkit::logger::Level::kDebug);
  if (!gate_.Pass(thingId, newStatus, reason)) {
    if (debug) {
      log.Debug(fmt::format("Status already up-to-date: {} - {}", newStatus.String(), reason), Uint("thing-id", thingId));
    }
    return;
  }
  if (debug) log.Debug(fmt::format("Updating status: {} - {}", newStatus.String(), reason), Uint("thing-id", thingId));
  auto gateway = Gateway();
  if (!gateway) return;
  statusLog_->Reported(thingId, newStatus, reason);
  gateway->UpdateThingState(thingId, newStatus, {agentkit::thingstate::WithReasonText(reason)});
}

void CoapAgent::ReportStatus(uint64_t thingId, const ThingStatus& status, const std::string& reason) {
  HandleStatusUpdate(thingId, status, reason);
}

void CoapAgent::ReportState(uint64_t thingId, const ThingStatus& status, const std::string& reason) {
  gate_.Record(thingId, StatusReport{status, reason});
  auto gateway = Gateway();
  if (!gateway) return;
  statusLog_->Reported(thingId, status, reason);
  std::vector<agentkit::thingstate::StateOption> options;
  if (!reason.empty()) options.push_back(agentkit::thingstate::WithReasonText(reason));
  gateway->UpdateThingState(thingId, status, std::move(options));
}

gateway::ComState::ComStatus CoapAgent::ComStatus() {
  ReaderLock lock(mu_);
  return status_;
}

bool CoapAgent::Ready() { return ComStatus() == gateway::ComState::READY; }

agentkit::Result<std::shared_ptr<device::Device>> CoapAgent::FindDevice(uint64_t thingId) {
  auto devices = Cache();
  if (!devices) return agentkit::ErrNotFound;
  auto got = devices->Get(CacheKey::Of<uint64_t>(thingId));
  if (!got.ok()) return got.error();
  return got->As<device::Device>();
}

std::shared_ptr<Lane> CoapAgent::LaneOf(uint64_t thingId) {
  ReaderLock lock(mu_);
  const auto it = lanes_.find(thingId);
  return it == lanes_.end() ? nullptr : it->second;
}

std::map<std::string, uint64_t> CoapAgent::ThingsByStatus() {
  std::map<std::string, uint64_t> counts;
  auto devices = Cache();
  if (!devices) return counts;
  for (const auto& item : devices->All()) {
    std::shared_ptr<device::Device> held = item.As<device::Device>();
    if (!held) continue;
    std::optional<StatusReport> last = gate_.Last(held->ThingId());
    ++counts[last ? last->Status.String() : held->Status().String()];
  }
  return counts;
}

Logger CoapAgent::StepLogger(std::string_view step, uint64_t thingId) const {
  return logger_.Named(fmt::format("agent.{}", step)).With({Uint("thing-id", thingId)});
}

std::shared_ptr<agentkit::basecache::AgentCache> CoapAgent::Cache() {
  ReaderLock lock(mu_);
  return cache_;
}

std::shared_ptr<agentkit::baseagent::Service> CoapAgent::Gateway() {
  ReaderLock lock(mu_);
  return service_;
}

void CoapAgent::HandleReading(device::Device& dev, const device::Reading& reading,
                              std::shared_ptr<const void> inFlight) {
  const Logger& log = readLog_;
  const uint64_t thingId = dev.ThingId();
  const bool debug = log.Enabled(agentkit::logger::Level::kDebug);
  std::vector<std::string> names;
  std::vector<agentkit::baseagent::PropertyDelta> deltas;
  if (reading.values) {
    deltas.reserve(reading.values->size());
    for (const auto& [name, value] : *reading.values) {
      if (debug) names.push_back(name);
      deltas.push_back({name, value, 0});
    }
  }
  if (debug) {
    log.Debug(fmt::format("Handling reading of properties: [{}]", fmt::join(names, " ")),
              agentkit::logger::Uint("thing-id", thingId));
  }
  // Values read before another property failed are reported too.
  if (auto gateway = Gateway()) {
    auto token = gateway->UpdatePropertyValue(thingId, std::move(deltas));
    if (inFlight && token) token->OnComplete([inFlight = std::move(inFlight)] {});
  }

  const Error& err = reading.error;
  if (options_.reconnectDevices) {
    env_.loop->AssertOnThread();
    // The device answers: a later loss starts the back-off over.
    if (!recoveries_.empty() && !device::DeviceGone(err)) recoveries_.erase(thingId);
  }
  if (!err) {
    HandleStatusUpdate(thingId, dev.Status(), "property updates");
  } else if (device::DeviceGone(err)) {
    // The device is gone: stop the polling that delivered this result.
    (void)dev.Disconnect();
    HandleStatusUpdate(thingId, agentkit::thingstate::ThingStatus(agentkit::thingstate::kError),
                       "Failed polling: Connection error");
    if (options_.reconnectDevices) {
      env_.loop->AssertOnThread();
      Recover(thingId);
    }
  } else {
    HandleStatusUpdate(thingId, agentkit::thingstate::ThingStatus(agentkit::thingstate::kWarning),
                       fmt::format("{} with error: {}", "property updates", err.Text()));
  }
}

Error CoapAgent::HandleWrite(const gateway::Write& write) {
  if (!write.has_id()) return agentkit::ErrIdNotFound;
  const uint64_t thingId = write.id().thingid();
  const std::string& name = write.id().name();
  const Logger log = StepLogger("write", thingId);
  log.Debug("WriteProperty property", String("property", name));

  auto found = FindDevice(thingId);
  std::shared_ptr<Lane> lane = LaneOf(thingId);
  if (!found.ok() || !lane) return ErrDeviceNotFound;
  device::Device& dev = **found;

  // In the thing's lane: a connect or reconnect still running ends first, so a write that
  // follows a connect reaches the device. The wait for the steps ahead is bounded by one
  // connect's open and handshake; the write's own by its request limit.
  auto handoff = std::make_shared<Handoff>();
  Lane::Step step;
  step.run = [device = *found, write, handoff](Lane::Done done) {
    if (!handoff->Start()) return done();
    device->WriteProperty(write, [handoff, done](const Error& err) {
      handoff->Set(err);
      done();
    });
  };
  step.dropped = [handoff](Lane::End) { handoff->Set(ErrDeviceNotFound); };
  Error err = ErrDeviceNotFound;
  if (lane->Push(std::move(step), false) == Lane::Pushed::kQueued) {
    const device::coap::Settings& settings = env_.settings;
    err = handoff->Wait(env_.loop->Time(), settings.handshakeLimit + settings.openLimit + std::chrono::seconds(2),
                        device::WriteLimit(settings) + std::chrono::seconds(2),
                        Error::WithCode(agentkit::Code::kDeadlineExceeded,
                                        "write not sent: the thing's earlier commands are still running"));
  }
  if (err) {
    log.Warn("Error writing property", String("property", name), agentkit::logger::NamedError("err", err));
    ReportState(dev.ThingId(), agentkit::thingstate::ThingStatus(agentkit::thingstate::kWarning),
                fmt::format("write request error; {}", err.Text()));
    return err;
  }
  // The requested value is confirmed: nothing is read back from the device.
  NativeValue written;
  if (write.has_value()) written = NativeValue(std::make_shared<const google::protobuf::Value>(write.value()));
  else written = NativeValue(agentkit::protoutils::ProtoValue());
  if (auto gateway = Gateway()) gateway->ConfirmPropertyWrite(dev.ThingId(), {{name, std::move(written), 0}});
  log.Debug("WriteProperty complete", String("property", name));
  return {};
}

Error CoapAgent::HandleAction(const gateway::Action& action) {
  if (!action.has_id()) return agentkit::ErrIdNotFound;
  const uint64_t thingId = action.id().thingid();
  const std::string& name = action.id().name();
  const Logger log = StepLogger("action", thingId).With({String("action", name)});
  log.Debug("Handling action request");

  auto found = FindDevice(thingId);
  std::shared_ptr<Lane> lane = LaneOf(thingId);
  if (!found.ok() || !lane) {
    log.Debug("Device not found");
    SendActionResponse(action, api::REJECTED, "thing not found");
    return ErrDeviceNotFound;
  }
  const auto it = actions_.find(name);
  if (it == actions_.end()) {
    log.Debug("Unknown action");
    SendActionResponse(action, api::REJECTED, "action not supported");
    return ErrActionNotSupported;
  }

  // The action runs in the thing's lane, after the thing's earlier actions, and answers when it
  // ends; the command stream goes on at once.
  Lane::Step step;
  step.run = [weak = weak_from_this(), device = *found, lane, action, run = it->second, log](Lane::Done done) {
    auto self = weak.lock();
    if (!self) return done();
    log.Debug("Executing action");
    if (action.id().name() == "disconnect") {
      // The gateway wants the thing off: the agent stops connecting it again by itself.
      self->env_.loop->AssertOnThread();
      self->StopRecovery(action.id().thingid());
    }
    const google::protobuf::Value* input =
        action.has_request() && action.request().has_input() ? &action.request().input() : nullptr;
    run(*self, *device, input, [weak, device, lane, action, done](ActionResult result) {
      if (auto self = weak.lock()) self->ActionEnded(*lane, *device, action, result);
      done();
    });
  };
  step.dropped = [weak = weak_from_this(), action](Lane::End why) {
    // Dropped with the connection: neither run nor answered.
    if (why != Lane::End::kThingDeleted) return;
    if (auto self = weak.lock()) self->SendActionResponse(action, api::REJECTED, "thing not found");
  };
  switch (lane->Push(std::move(step))) {
    case Lane::Pushed::kQueued:
      return {};
    case Lane::Pushed::kFull: {
      const std::string text = fmt::format("too many actions waiting for the thing (at most {})", kLaneCapacity);
      log.Warn("Action refused", String("reason", text));
      SendActionResponse(action, api::FAILURE, text);
      return Error::WithCode(agentkit::Code::kResourceExhausted, text);
    }
    case Lane::Pushed::kEnded:
      break;
  }
  SendActionResponse(action, api::REJECTED, "thing not found");
  return ErrDeviceNotFound;
}

std::chrono::nanoseconds ReconnectWait(int attempt, std::chrono::nanoseconds rate, double spread) {
  const std::chrono::nanoseconds cap = std::max<std::chrono::nanoseconds>(std::chrono::minutes(1), rate);
  const int doublings = std::clamp(attempt, 0, 30);
  const std::chrono::nanoseconds base =
      std::min<std::chrono::nanoseconds>(std::chrono::seconds(1) * (int64_t{1} << doublings), cap);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base * std::clamp(spread, 0.8, 1.2));
}

void CoapAgent::Recover(uint64_t thingId) {
  Recovery& recovery = recoveries_[thingId];
  if (recovery.timer) return;
  std::chrono::nanoseconds rate{0};
  if (auto found = FindDevice(thingId); found.ok()) rate = (*found)->PollingRate();
  // At random within ±20 %, so that a fleet whose devices went at once does not retry in step.
  thread_local std::mt19937_64 random{std::random_device{}()};
  const double spread = std::uniform_real_distribution<double>(0.8, 1.2)(random);
  const std::chrono::nanoseconds wait = ReconnectWait(recovery.attempts++, rate, spread);
  recovery.timer = env_.loop->At(env_.loop->Now() + wait, [weak = weak_from_this(), thingId] {
    if (auto self = weak.lock()) {
      self->env_.loop->AssertOnThread();
      self->RecoveryDue(thingId);
    }
  });
}

void CoapAgent::RecoveryDue(uint64_t thingId) {
  const auto it = recoveries_.find(thingId);
  if (it == recoveries_.end()) return;
  it->second.timer = 0;
  auto found = FindDevice(thingId);
  std::shared_ptr<Lane> lane = LaneOf(thingId);
  if (!found.ok() || !lane || lane->Ended() != Lane::End::kNone) {
    recoveries_.erase(it);
    return;
  }
  // In the lane, behind whatever the gateway asked of the thing meanwhile.
  Lane::Step step;
  step.run = [weak = weak_from_this(), device = *found, thingId](Lane::Done done) {
    auto self = weak.lock();
    if (!self || device->IsConnected()) return done();
    self->env_.loop->AssertOnThread();
    if (!self->recoveries_.contains(thingId)) return done();  // the gateway disconnected it meanwhile
    device->Connect([weak, device, thingId, done](const Error& err) {
      if (auto self = weak.lock(); self && err) {
        self->env_.loop->AssertOnThread();
        self->HandleStatusUpdate(thingId, device->Status(), err.Text());
        if (self->recoveries_.contains(thingId)) self->Recover(thingId);
      }
      done();
    });
  };
  (void)lane->Push(std::move(step), false);
}

void CoapAgent::StopRecovery(uint64_t thingId) {
  const auto it = recoveries_.find(thingId);
  if (it == recoveries_.end()) return;
  if (it->second.timer) env_.loop->CancelTimer(it->second.timer);
  recoveries_.erase(it);
}

void CoapAgent::ActionEnded(const Lane& lane, device::Device& dev, const gateway::Action& action,
                            const ActionResult& result) {
  switch (lane.Ended()) {
    case Lane::End::kConnectionEnded:
      return;
    case Lane::End::kThingDeleted:
      SendActionResponse(action, api::FAILURE, "thing deleted");
      return;
    case Lane::End::kNone:
      break;
  }
  const Logger log = StepLogger("action", action.id().thingid()).With({String("action", action.id().name())});
  if (log.Enabled(agentkit::logger::Level::kDebug)) {
    log.Debug("Action result", String("status", api::ResponseStatus_Name(result.Status)),
              String("response", agentkit::protoutils::Describe(result.Response)));
  }
  // After "connect" the device's first reading, which follows at once, reports the status.
  if (result.Status != api::REJECTED && action.id().name() != "connect") {
    const std::string* text = result.Response.As<std::string>();
    HandleStatusUpdate(action.id().thingid(), dev.Status(),
                       text ? *text : agentkit::protoutils::Describe(result.Response));
  }
  SendActionResponse(action, result.Status, result.Response);
}

void CoapAgent::SendActionResponse(const gateway::Action& action, api::ResponseStatus status,
                                   const NativeValue& response) {
  auto gateway = Gateway();
  if (!gateway) return;
  const std::string& actionId = action.has_request() ? action.request().action_id() : std::string();
  gateway->ResponseToAction(
      agentkit::protoutils::ActionResponse(action.id().thingid(), actionId, action.id().name(), status, response));
}

}  // namespace agent

#include "device/coap_device.h"

#include <utility>

#include "agentkit/errors/errors.h"
#include "agentkit/protoutils/equal.h"
#include "agentkit/utils/text.h"
#include "device/configuration.h"
#include "device/property/attributes.h"
#include "device/property/property_io.h"

namespace device {
namespace {

using agentkit::Error;
using agentkit::protoutils::Equal;
using agentkit::runtime::MutexLock;
using agentkit::runtime::ReaderLock;
using agentkit::runtime::Scope;
using agentkit::runtime::ScopePtr;
using agentkit::runtime::WriterLock;
using agentkit::thingstate::ThingStatus;

const google::protobuf::Value* ValueOf(const gateway::Property& property) {
  return property.has_value() ? &property.value() : nullptr;
}

const google::protobuf::Struct* StructOf(const gateway::Config& config) {
  return config.has_value() ? &config.value() : nullptr;
}

// A copy of `record` whose value is `value` (absent when null).
std::shared_ptr<const gateway::Property> WithValue(const gateway::Property& record,
                                                   const google::protobuf::Value* value) {
  auto updated = std::make_shared<gateway::Property>(record);
  if (value != nullptr) {
    *updated->mutable_value() = *value;
  } else {
    updated->clear_value();
  }
  return updated;
}


}  // namespace

CoapDevice::CoapDevice(uint64_t id, Env env, ScopePtr scope, ReadingHandler onReading, agentkit::logger::Logger logger)
    : id_(id),
      env_(std::move(env)),
      scope_(std::move(scope)),
      onReading_(std::move(onReading)),
      logger_(std::move(logger)),
      status_(agentkit::thingstate::kOffline) {}

CoapDevice::~CoapDevice() {
  Drop();
  if (scope_) scope_->Cancel();
}

void CoapDevice::SetState(std::string_view status, std::optional<bool> connected) {
  MutexLock state(stateMu_);
  status_ = ThingStatus(status);
  if (connected) isConnected_ = *connected;
}

std::shared_ptr<coap::Connection> CoapDevice::OpenConnection() const {
  MutexLock state(stateMu_);
  return isConnected_ ? conn_ : nullptr;
}

std::chrono::milliseconds CoapDevice::WriteLimit() const {
  return 2 * env_.settings.responseLimit + env_.settings.transferLimit;
}

void CoapDevice::Replan() {
  std::shared_ptr<Observer> observer;
  std::shared_ptr<Poller> poller;
  {
    MutexLock state(stateMu_);
    observer = observer_;
    poller = poller_;
  }
  if (properties_.empty()) {
    plan_->Set(nullptr);
    if (observer) observer->Sync();
    if (poller) poller->Wake();
    return;
  }
  auto plan = std::make_shared<PollPlan>();
  plan->reserve(properties_.size());
  for (const auto& [name, record] : properties_) {
    agentkit::Result<property::Attributes> extracted = property::ExtractServiceAttributes(*record);
    if (extracted.ok()) {
      plan->push_back({name, std::move(extracted->Path), std::move(extracted->FromBytes), {}, extracted->Observe});
    } else {
      plan->push_back({name, {}, {}, extracted.error()});
    }
  }
  plan_->Set(std::move(plan));
  if (observer) observer->Sync();
  if (poller) poller->Wake();
}

uint64_t CoapDevice::ThingId() { return id_; }

ThingStatus CoapDevice::Status() {
  MutexLock state(stateMu_);
  return status_;
}

bool CoapDevice::IsConnected() {
  MutexLock state(stateMu_);
  return isConnected_;
}

bool CoapDevice::UpdateAttributes(const google::protobuf::Struct* attributes) {
  {
    ReaderLock lock(mu_);
    if (attributes_ && Equal(attributes_.get(), attributes)) return false;
  }
  auto stored = attributes ? std::make_shared<const google::protobuf::Struct>(*attributes) : nullptr;
  WriterLock lock(mu_);
  attributes_ = std::move(stored);
  return true;
}

bool CoapDevice::SaveConfiguration(const gateway::Config& config) {
  {
    ReaderLock lock(mu_);
    if (config_ && Equal(StructOf(*config_), StructOf(config))) return false;
  }
  auto stored = std::make_shared<const gateway::Config>(config);
  std::string address = ToAddress(*stored);
  std::string multicast = ToMulticast(*stored);
  const bool serviceDiscovery = ToServiceDiscovery(*stored);
  const std::chrono::nanoseconds rate = ToPollingRate(*stored);
  coap::Security security = ToSecurity(*stored, env_.dtlsTrust).value_or(coap::Security{});
  WriterLock lock(mu_);
  config_ = std::move(stored);
  address_ = std::move(address);
  multicast_ = std::move(multicast);
  serviceDiscovery_ = serviceDiscovery;
  rate_ = rate;
  security_ = std::move(security);
  return true;
}

bool CoapDevice::SaveProperty(const gateway::Property& property) {
  WriterLock lock(mu_);
  auto& stored = properties_[property.id().name()];
  if (stored && Equal(*stored, property)) return false;
  stored = std::make_shared<const gateway::Property>(property);
  Replan();
  return true;
}

Error CoapDevice::WriteProperty(const gateway::Write& write) {
  std::shared_ptr<const gateway::Property> written;
  {
    WriterLock lock(mu_);
    const auto it = properties_.find(write.id().name());
    if (it == properties_.end()) return agentkit::ErrPropDoesNotExist;
    const google::protobuf::Value* value = write.has_value() ? &write.value() : nullptr;
    if (Equal(ValueOf(*it->second), value)) return {};
    it->second = WithValue(*it->second, value);
    written = it->second;
  }
  const std::shared_ptr<coap::Connection> conn = OpenConnection();
  if (!conn) return {};
  agentkit::Result<property::Attributes> attributes = property::ExtractServiceAttributes(*written);
  if (!attributes.ok()) return attributes.error();
  agentkit::Result<coap::Request> request =
      property::WriteRequest(attributes->Path, write.has_value() ? &write.value() : nullptr, attributes->ToBytes);
  if (!request.ok()) return request.error();
  if (logger_.Enabled(agentkit::logger::Level::kDebug)) {
    logger_.Debug(fmt::format("Going to write to {}", attributes->Path), agentkit::logger::String("property", write.id().name()));
  }
  const coap::RequestResult got = conn->Await(std::move(request).value(), scope_, WriteLimit());
  if (got.ok() && got->code == coap::codes::kChanged && !got->body.empty()) {
    logger_.Debugw("Got unexpected response", "body", agentkit::utils::EscapeInvalidUtf8(got->BodyText()));
  }
  return property::InterpretWrite(attributes->Path, got);
}

Error CoapDevice::DeleteProperty(const std::string& name) {
  std::shared_ptr<const gateway::Property> removed;
  {
    WriterLock lock(mu_);
    const auto it = properties_.find(name);
    if (it == properties_.end()) return agentkit::ErrPropDoesNotExist;
    removed = std::move(it->second);
    properties_.erase(it);
    Replan();
  }
  // Deleting sends nothing to the device; a connected device still reports unusable attributes.
  if (!IsConnected()) return {};
  return property::ExtractServiceAttributes(*removed).error();
}

namespace {

// What Connect returns when the connection to `dialled` opened but its handshake failed.
Error HandshakeFailed(const std::string& dialled, const Error& err) {
  return Error::WithCode(agentkit::CodeOf(err), fmt::format("could not open connection to '{}': {}", dialled, err.Text()));
}

}  // namespace

Error CoapDevice::Connect() {
  AwaitConnect();
  std::string dialled;
  std::chrono::nanoseconds rate{0};
  agentkit::Result<std::shared_ptr<coap::Connection>> opened = Dial(dialled, rate);
  if (!opened.ok()) return opened.error();
  std::shared_ptr<coap::Connection> conn = std::move(opened).value();
  // The session's own limit ends a handshake first; the wait's margin only guards against a
  // stopped engine.
  if (Error err = conn->Establish(scope_, env_.settings.handshakeLimit + std::chrono::seconds(1))) {
    conn->Close(err);
    SetState(agentkit::thingstate::kError);
    return HandshakeFailed(dialled, err);
  }
  return Install(conn, rate, std::nullopt);
}

void CoapDevice::ConnectThen(std::function<void(Error)> done) {
  AwaitConnect();
  coap::Security security;
  {
    ReaderLock lock(mu_);
    security = security_;
  }
  if (!security.Enabled()) {
    done(Connect());
    return;
  }
  std::string dialled;
  std::chrono::nanoseconds rate{0};
  agentkit::Result<std::shared_ptr<coap::Connection>> opened = Dial(dialled, rate);
  if (!opened.ok()) {
    done(opened.error());
    return;
  }
  std::shared_ptr<coap::Connection> conn = std::move(opened).value();
  uint64_t generation = 0;
  {
    MutexLock state(stateMu_);
    generation = generation_;
    connecting_ = true;
    handshaking_ = conn;
  }
  // The handshake's end, on the shard: many devices' handshakes overlap instead of each
  // holding up the caller.
  auto ended = [weak = weak_from_this(), conn, rate, generation, dialled, done = std::move(done)](const Error& err) {
    std::shared_ptr<CoapDevice> self = weak.lock();
    bool superseded = !self;
    if (self) {
      MutexLock state(self->stateMu_);
      superseded = self->generation_ != generation;
    }
    if (superseded) {
      // Disconnected, or the device ended, while the handshake ran.
      conn->Close(agentkit::runtime::ErrCanceled);
      done(agentkit::runtime::ErrCanceled);
      if (self) self->ConnectEnded();
      return;
    }
    Error result;
    if (err) {
      conn->Close(err);
      self->SetState(agentkit::thingstate::kError);
      result = HandshakeFailed(dialled, err);
    } else {
      result = self->Install(conn, rate, generation);
    }
    // Answered before the waiting actions of this device go on, so that answers keep their order.
    done(result);
    self->ConnectEnded();
  };
  // Posted: the connection is not re-entered from inside its own handling of the session.
  conn->EstablishThen([ended = std::move(ended), &shard = conn->Shard()](Error err) mutable {
    shard.Post([ended = std::move(ended), err = std::move(err)] { ended(err); });
  });
}

void CoapDevice::AwaitConnect() {
  if (env_.shard->OnThread()) return;
  MutexLock state(stateMu_);
  state.WaitFor(connectEnded_, env_.settings.handshakeLimit + std::chrono::seconds(2),
                [&]() REQUIRES(stateMu_) { return !connecting_; });
}

void CoapDevice::ConnectEnded() {
  {
    MutexLock state(stateMu_);
    connecting_ = false;
    handshaking_ = nullptr;
  }
  connectEnded_.notify_all();
}

agentkit::Result<std::shared_ptr<coap::Connection>> CoapDevice::Dial(std::string& dialled,
                                                                    std::chrono::nanoseconds& rate) {
  // A poller still running would be replaced and lost below: end it as Disconnect does.
  Drop();

  std::string address;
  coap::Security security;
  {
    ReaderLock lock(mu_);
    address = address_;
    rate = rate_;
    security = security_;
  }
  SetState(agentkit::thingstate::kOffline);
  dialled = env_.route ? env_.route(address) : address;
  agentkit::Result<std::shared_ptr<coap::Connection>> opened =
      coap::Connection::Dial(*env_.shard, env_.settings, dialled, security);
  if (!opened.ok()) SetState(agentkit::thingstate::kError);
  return opened;
}

Error CoapDevice::Install(const std::shared_ptr<coap::Connection>& conn, std::chrono::nanoseconds rate,
                          std::optional<uint64_t> generation) {
  // The poller never delivers after this device is gone: Disconnect (also from the destructor)
  // stops it first. The handler is a copy, so a handler that drops the last reference to this
  // device still returns through code that is alive.
  auto deliver = [this, handler = onReading_](Reading reading, std::shared_ptr<const void> inFlight) {
    if (handler) handler(*this, std::move(reading), std::move(inFlight));
  };
  auto poller = std::make_shared<Poller>(conn, rate, plan_, deliver, env_.window, logger_);
  auto observer = std::make_shared<Observer>(conn, rate, env_.settings.observeMargin, plan_, std::move(deliver), logger_);
  std::shared_ptr<coap::Connection> replacedConn;
  std::shared_ptr<Poller> replacedPoller;
  std::shared_ptr<Observer> replacedObserver;
  bool superseded = false;
  {
    MutexLock state(stateMu_);
    if (generation && generation_ != *generation) {
      // Disconnected (or ended) while the handshake ran: the session is not wanted.
      superseded = true;
    } else {
      status_ = ThingStatus(agentkit::thingstate::kOnline);
      isConnected_ = true;
      // Not empty only when another Connect ran meanwhile.
      replacedConn = std::exchange(conn_, conn);
      replacedPoller = std::exchange(poller_, poller);
      replacedObserver = std::exchange(observer_, observer);
    }
  }
  if (superseded) {
    conn->Close(agentkit::runtime::ErrCanceled);
    return agentkit::runtime::ErrCanceled;
  }
  if (replacedPoller) replacedPoller->Stop();
  if (replacedConn) {
    replacedConn->Shard().Run([&] {
      replacedConn->Shard().AssertOnThread();
      if (replacedObserver) replacedObserver->Stop(nullptr);
    });
    replacedConn->Close(agentkit::runtime::ErrCanceled);
  }
  poller->Start();
  observer->Start();
  return {};
}

Error CoapDevice::Disconnect() {
  Drop();
  return {};
}

void CoapDevice::Drop() {
  std::shared_ptr<coap::Connection> handshaking;
  std::shared_ptr<coap::Connection> conn;
  std::shared_ptr<Poller> poller;
  std::shared_ptr<Observer> observer;
  {
    MutexLock state(stateMu_);
    ++generation_;
    isConnected_ = false;
    conn = std::exchange(conn_, nullptr);
    poller = std::exchange(poller_, nullptr);
    observer = std::exchange(observer_, nullptr);
    handshaking = std::exchange(handshaking_, nullptr);
  }
  // A ConnectThen's handshake ends at once; its end finds the generation changed.
  if (handshaking) handshaking->Close(agentkit::runtime::ErrCanceled);
  // No lock is held here: this waits for the shard, whose code takes this device's locks. Both
  // run in one visit to the shard (inline when called from the reading path).
  // Requests still waiting end with "connection was closed: context canceled".
  const Error reason = agentkit::runtime::ErrCanceled;
  if (conn) {
    // The observations are deregistered before the socket closes, which happens on the shard
    // once the device answered them or the deregistration limit passed: nothing here waits for
    // a device, so a silent one cannot hold a disconnect (or the agent's shutdown) up. Without
    // observations the connection closes at once.
    const std::chrono::milliseconds limit = env_.settings.deregisterLimit;
    const bool ran = conn->Shard().Run([&] {
      coap::IoShard& shard = conn->Shard();
      shard.AssertOnThread();
      if (poller) poller->Stop();
      auto close = [conn, reason] { conn->Close(reason); };
      if (!observer) {
        close();
        return;
      }
      const coap::IoShard::TimerId bound = shard.At(shard.Now() + limit, close);
      observer->Stop([&shard, bound, close] {
        shard.AssertOnThread();
        shard.CancelTimer(bound);
        close();
      });
    });
    if (!ran) {
      if (poller) poller->Stop();
      conn->Close(reason);
    }
  } else if (poller) {
    poller->Stop();
  }
  // Only now: a reading handled while the poller stopped must not see (and report) "offline".
  SetState(agentkit::thingstate::kOffline);
}

std::shared_ptr<Device> NewCoapDevice(uint64_t thingId, const Env& env, const ScopePtr& agentScope,
                                      agentkit::logger::Logger logger, ReadingHandler onReading) {
  ScopePtr scope = Scope::WithCancel(agentScope ? agentScope : Scope::Root());
  return std::make_shared<CoapDevice>(thingId, env, std::move(scope), std::move(onReading), std::move(logger));
}

}  // namespace device

#include "device/coap_device.h"

#include <utility>

#include "agentkit/errors/errors.h"
#include "agentkit/protoutils/equal.h"
#include "agentkit/utils/text.h"
#include "device/coap/address.h"
#include "device/coap/link_format.h"
#include "device/metrics.h"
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

// A stored record or configuration read back; it was written by SerializeAsString, so it parses.
template <typename Message>
Message Parsed(const std::string& stored) {
  Message message;
  message.ParseFromString(stored);
  return message;
}


}  // namespace

CoapDevice::CoapDevice(uint64_t id, std::shared_ptr<const Env> env, ReadingHandler onReading,
                       agentkit::logger::Logger logger)
    : id_(id),
      sharedEnv_(std::move(env)),
      env_(*sharedEnv_),
      onReading_(std::move(onReading)),
      logger_(std::move(logger)),
      status_(agentkit::thingstate::kOffline) {}

CoapDevice::~CoapDevice() {
  Drop();
  ForgetDiscovery();
}

void CoapDevice::SetState(std::string_view status, std::optional<bool> connected) {
  MutexLock state(stateMu_);
  status_ = ThingStatus(status);
  if (connected) isConnected_ = *connected;
}

std::shared_ptr<coap::Connection> CoapDevice::CurrentConnection() const {
  MutexLock state(stateMu_);
  return isConnected_ ? conn_ : nullptr;
}

std::chrono::milliseconds WriteLimit(const coap::Settings& settings) {
  return 2 * settings.responseLimit + settings.transferLimit;
}

std::chrono::milliseconds CoapDevice::WriteLimit() const { return device::WriteLimit(env_.settings); }

void CoapDevice::Replan() {
  std::shared_ptr<Observer> observer;
  std::shared_ptr<Poller> poller;
  {
    MutexLock state(stateMu_);
    observer = observer_;
    poller = poller_;
  }
  if (properties_.empty()) {
    Metrics().observedByDiscovery.Add(-std::exchange(observedByDiscovery_, 0));
    plan_->Set(nullptr);
    if (observer) observer->Sync();
    if (poller) poller->Wake();
    return;
  }
  auto plan = std::make_shared<PollPlan>();
  plan->reserve(properties_.size());
  int64_t byDiscovery = 0;
  for (const auto& [name, stored] : properties_) {
    agentkit::Result<property::Attributes> extracted =
        property::ExtractServiceAttributes(Parsed<gateway::Property>(stored));
    if (extracted.ok()) {
      // The attributes' "observe" wins; without one, what the device offers decides.
      bool observe = extracted->Observe.value_or(false);
      if (!extracted->Observe && discovery_ && discovery_->observable.contains(coap::NormalisePath(extracted->Path))) {
        observe = true;
        ++byDiscovery;
      }
      plan->push_back({name, std::move(extracted->Path), std::move(extracted->FromBytes), {}, observe});
    } else {
      plan->push_back({name, {}, {}, extracted.error()});
    }
  }
  Metrics().observedByDiscovery.Add(byDiscovery - std::exchange(observedByDiscovery_, byDiscovery));
  plan_->Set(std::move(plan));
  if (observer) observer->Sync();
  if (poller) poller->Wake();
}

uint64_t CoapDevice::ThingId() { return id_; }

std::chrono::nanoseconds CoapDevice::PollingRate() {
  ReaderLock lock(mu_);
  return rate_;
}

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
    if (config_ && Equal(StructOf(Parsed<gateway::Config>(*config_)), StructOf(config))) return false;
  }
  std::string stored = config.SerializeAsString();
  std::string address = ToAddress(config);
  std::string multicast = ToMulticast(config);
  const bool serviceDiscovery = ToServiceDiscovery(config);
  const std::chrono::nanoseconds rate = ToPollingRate(config);
  agentkit::Result<coap::Security> security = ToSecurity(config, env_.dtlsTrust);
  WriterLock lock(mu_);
  config_ = std::move(stored);
  address_ = std::move(address);
  multicast_ = std::move(multicast);
  serviceDiscovery_ = serviceDiscovery;
  rate_ = rate;
  securityError_ = security.error();
  security_ = security.ok() ? std::move(security).value() : coap::Security{};
  return true;
}

bool CoapDevice::SaveProperty(const gateway::Property& property) {
  WriterLock lock(mu_);
  const auto [it, added] = properties_.try_emplace(property.id().name());
  if (!added && Equal(Parsed<gateway::Property>(it->second), property)) return false;
  it->second = property.SerializeAsString();
  Replan();
  return true;
}

void CoapDevice::WriteProperty(const gateway::Write& write, Callback done) {
  coap::EventLoop& loop = *env_.loop;
  if (loop.OnThread()) {
    env_.loop->AssertOnThread();
    WriteOnLoop(write, done);
    return;
  }
  loop.Post([weak = weak_from_this(), write, done = std::move(done)] {
    auto self = weak.lock();
    if (!self) {
      done(agentkit::runtime::ErrCanceled);
      return;
    }
    self->env_.loop->AssertOnThread();
    self->WriteOnLoop(write, done);
  });
}

void CoapDevice::WriteOnLoop(const gateway::Write& write, Callback done) {
  gateway::Property written;
  {
    WriterLock lock(mu_);
    const auto it = properties_.find(write.id().name());
    if (it == properties_.end()) return done(agentkit::ErrPropDoesNotExist);
    written = Parsed<gateway::Property>(it->second);
    const google::protobuf::Value* value = write.has_value() ? &write.value() : nullptr;
    if (Equal(ValueOf(written), value)) return done({});
    if (value != nullptr) {
      *written.mutable_value() = *value;
    } else {
      written.clear_value();
    }
    it->second = written.SerializeAsString();
  }
  const std::shared_ptr<coap::Connection> conn = CurrentConnection();
  if (!conn) return done({});
  agentkit::Result<property::Attributes> attributes = property::ExtractServiceAttributes(written);
  if (!attributes.ok()) return done(attributes.error());
  agentkit::Result<coap::Request> request =
      property::WriteRequest(attributes->Path, write.has_value() ? &write.value() : nullptr, attributes->ToBytes);
  if (!request.ok()) return done(request.error());
  if (logger_.Enabled(agentkit::logger::Level::kDebug)) {
    logger_.Debug(fmt::format("Going to write to {}", attributes->Path), agentkit::logger::String("property", write.id().name()));
  }
  conn->Submit(std::move(request).value(), WriteLimit(),
               [path = attributes->Path, logger = logger_, done = std::move(done)](coap::RequestResult got) {
                 if (got.ok() && got->code == coap::codes::kChanged && !got->body.empty()) {
                   logger.Debugw("Got unexpected response", "body", agentkit::utils::EscapeInvalidUtf8(got->BodyText()));
                 }
                 done(property::InterpretWrite(path, got));
               });
}

Error CoapDevice::DeleteProperty(const std::string& name) {
  std::string removed;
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
  return property::ExtractServiceAttributes(Parsed<gateway::Property>(removed)).error();
}

struct CoapDevice::Attempt {
  Callback done;
  Opened opened;
  uint64_t generation = 0;  // of the device when the connect began
  std::string dialled;
  std::chrono::nanoseconds rate{0};
  double requestsPerSecond = 0;  // what polling the properties at `rate` asks of the device
  coap::Security security;
  std::shared_ptr<coap::Connection> conn;  // once open
  coap::EventLoop::TimerId openLimit = 0;    // while a host name is looked up
  bool ended = false;
};

namespace {

Error OpenFailed(const std::string& dialled, const Error& err) {
  return Error::WithCode(agentkit::CodeOf(err), fmt::format("could not open connection to '{}': {}", dialled, err.Text()));
}

}  // namespace

void CoapDevice::Connect(Callback done, Opened opened) {
  coap::EventLoop& loop = *env_.loop;
  if (loop.OnThread()) {
    env_.loop->AssertOnThread();
    StartConnect(std::move(done), std::move(opened));
    return;
  }
  loop.Post([weak = weak_from_this(), done = std::move(done), opened = std::move(opened)]() mutable {
    auto self = weak.lock();
    if (!self) {
      if (opened) opened(agentkit::runtime::ErrCanceled, false);
      done(agentkit::runtime::ErrCanceled);
      return;
    }
    self->env_.loop->AssertOnThread();
    self->StartConnect(std::move(done), std::move(opened));
  });
}

void CoapDevice::StartConnect(Callback done, Opened opened) {
  // A poller still running would be replaced and lost below: end it as Disconnect does.
  Drop();

  auto attempt = std::make_shared<Attempt>();
  attempt->done = std::move(done);
  attempt->opened = std::move(opened);
  std::string address;
  Error securityError;
  {
    ReaderLock lock(mu_);
    address = address_;
    attempt->rate = rate_;
    // Observed properties ask less; this is what the socket's share of message ids is sized by.
    const double seconds = std::chrono::duration<double>(rate_).count();
    attempt->requestsPerSecond = static_cast<double>(std::max<size_t>(properties_.size(), 1)) / std::max(seconds, 0.001);
    attempt->security = security_;
    securityError = securityError_;
  }
  {
    MutexLock state(stateMu_);
    attempt->generation = generation_;
    attempt_ = attempt;
  }
  attempt->dialled = env_.route ? env_.route(address) : address;
  // A secured device whose security cannot be read is never dialled in plain CoAP.
  if (securityError) return EndAttempt(attempt, securityError, true);
  coap::HostPort where;
  if (Error err = coap::SplitHostPort(attempt->dialled, where)) {
    return EndAttempt(attempt, OpenFailed(attempt->dialled, err), true);
  }
  sockaddr_storage remote{};
  socklen_t length = 0;
  if (coap::ResolveNumeric(where, remote, length)) return OpenResolved(attempt, remote, length);

  // A host name: looked up off the loop, within the open limit on the loop's clock. Whichever
  // comes first, the answer or the limit, decides; the other finds the attempt ended.
  coap::EventLoop& loop = *env_.loop;
  const std::chrono::milliseconds limit = env_.settings.openLimit;
  std::weak_ptr<CoapDevice> weak = weak_from_this();
  attempt->openLimit = env_.loop->At(loop.Now() + limit, [weak, attempt, limit] {
    auto self = weak.lock();
    if (!self) return;
    self->env_.loop->AssertOnThread();
    attempt->openLimit = 0;
    self->EndAttempt(attempt,
                     OpenFailed(attempt->dialled, Error::Format("opening took longer than {}ms", limit.count())), true);
  });
  // Only weak references travel through the resolver: its thread never holds the last one.
  std::weak_ptr<Attempt> weakAttempt = attempt;
  env_.resolver->Lookup(where, [weak, weakAttempt, &loop](Error err, const sockaddr_storage& found, socklen_t size) {
    loop.Post([weak, weakAttempt, err = std::move(err), found, size] {
      auto self = weak.lock();
      auto attempt = weakAttempt.lock();
      if (!self || !attempt) return;
      self->env_.loop->AssertOnThread();
      if (attempt->ended) return;
      self->env_.loop->CancelTimer(attempt->openLimit);
      attempt->openLimit = 0;
      if (err) return self->EndAttempt(attempt, OpenFailed(attempt->dialled, err), true);
      self->OpenResolved(attempt, found, size);
    });
  });
}

void CoapDevice::OpenResolved(const std::shared_ptr<Attempt>& attempt, const sockaddr_storage& remote,
                              socklen_t length) {
  agentkit::Result<std::shared_ptr<coap::Connection>> opened =
      coap::Connection::Open(*env_.loop, env_.settings, remote, length, attempt->dialled, attempt->security,
                             attempt->requestsPerSecond);
  if (!opened.ok()) return EndAttempt(attempt, OpenFailed(attempt->dialled, opened.error()), true);
  attempt->conn = std::move(opened).value();
  const bool handshake = attempt->security.Enabled();
  if (Opened tell = std::exchange(attempt->opened, nullptr)) tell({}, handshake);
  if (attempt->ended) return;  // `opened` disconnected the device
  if (!handshake) return Established(attempt, {});
  // Posted: the connection is not re-entered from inside its own handling of the session. Many
  // devices' handshakes overlap; none holds up the loop.
  attempt->conn->EstablishThen([weak = weak_from_this(), attempt, &loop = *env_.loop](Error err) {
    loop.Post([weak, attempt, err = std::move(err)] {
      auto self = weak.lock();
      if (!self) {
        attempt->conn->Close(agentkit::runtime::ErrCanceled);
        return;
      }
      self->env_.loop->AssertOnThread();
      self->Established(attempt, err);
    });
  });
}

void CoapDevice::Established(const std::shared_ptr<Attempt>& attempt, const Error& err) {
  if (attempt->ended) {
    attempt->conn->Close(agentkit::runtime::ErrCanceled);
    return;
  }
  if (err) {
    return EndAttempt(attempt, OpenFailed(attempt->dialled, err), true);
  }
  {
    MutexLock state(stateMu_);
    if (attempt_ == attempt) attempt_ = nullptr;
  }
  const Error installed = Install(attempt->conn, attempt->rate, attempt->generation);
  EndAttempt(attempt, installed, false);
}

void CoapDevice::EndAttempt(const std::shared_ptr<Attempt>& attempt, const Error& err, bool failed) {
  if (attempt->ended) return;
  attempt->ended = true;
  if (attempt->openLimit) env_.loop->CancelTimer(attempt->openLimit);
  attempt->openLimit = 0;
  {
    MutexLock state(stateMu_);
    if (attempt_ == attempt) attempt_ = nullptr;
  }
  if (err && attempt->conn) attempt->conn->Close(err);
  if (failed) SetState(agentkit::thingstate::kError);
  if (Opened tell = std::exchange(attempt->opened, nullptr)) tell(err, false);
  Callback done = std::exchange(attempt->done, nullptr);
  if (done) done(err);
}

Error CoapDevice::Install(const std::shared_ptr<coap::Connection>& conn, std::chrono::nanoseconds rate,
                          uint64_t generation) {
  // The properties start as their attributes say; a discovery changes them when it arrives.
  ForgetDiscovery();
  // The poller never delivers after this device is gone: Disconnect (also from the destructor)
  // stops it first. The handler is a copy, so a handler that drops the last reference to this
  // device still returns through code that is alive.
  auto deliver = [this, handler = onReading_](Reading reading, std::shared_ptr<const void> inFlight) {
    if (handler) handler(*this, std::move(reading), std::move(inFlight));
  };
  auto outlet = std::make_shared<const Outlet>(conn->Loop(), std::move(deliver), env_.window);
  auto poller = std::make_shared<Poller>(conn, rate, plan_, outlet, logger_);
  // A property the device does not offer observation of goes back to the poller.
  auto handBack = [weak = std::weak_ptr<Poller>(poller)](const std::string& name, bool polled) {
    if (auto held = weak.lock()) held->Adopt(name, polled);
  };
  auto observer = std::make_shared<Observer>(conn, rate, env_.settings.observeMargin, plan_, outlet,
                                             std::move(handBack), logger_);
  {
    MutexLock state(stateMu_);
    // Disconnected (or ended) while the handshake ran: the session is not wanted.
    if (generation_ != generation) return agentkit::runtime::ErrCanceled;
    status_ = ThingStatus(agentkit::thingstate::kOnline);
    isConnected_ = true;
    conn_ = conn;
    poller_ = poller;
    observer_ = observer;
  }
  poller->Start();
  observer->Start();
  bool discover = false;
  {
    ReaderLock lock(mu_);
    discover = serviceDiscovery_;
  }
  if (discover) {
    env_.loop->AssertOnThread();
    Discover(conn, generation);
    // A secured device that lost its session (it restarted) may offer other resources now.
    conn->OnSessionReopened([weak = weak_from_this(), conn = std::weak_ptr<coap::Connection>(conn), generation] {
      auto self = weak.lock();
      auto held = conn.lock();
      if (!self || !held) return;
      self->env_.loop->AssertOnThread();
      self->Discover(held, generation);
    });
  }
  return {};
}

void CoapDevice::Discover(const std::shared_ptr<coap::Connection>& conn, uint64_t generation) {
  coap::Request request;
  request.method = coap::Request::Method::kGet;
  request.path = ".well-known/core";
  conn->Submit(std::move(request), [weak = weak_from_this(), generation](coap::RequestResult result) {
    auto self = weak.lock();
    if (!self) return;
    self->env_.loop->AssertOnThread();
    self->Discovered(generation, result);
  });
}

void CoapDevice::Discovered(uint64_t generation, const coap::RequestResult& result) {
  {
    MutexLock state(stateMu_);
    if (generation_ != generation) return;  // disconnected, or connected again, meanwhile
  }
  const agentkit::logger::Logger log = logger_.With({agentkit::logger::Uint("thing-id", id_)});
  auto nothing = [&](const std::string& why) {
    if (log.Enabled(agentkit::logger::Level::kDebug)) {
      log.Debug("Service discovery found nothing; the properties are read as their attributes say",
                agentkit::logger::String("reason", why));
    }
  };
  if (!result.ok()) return nothing(result.error().Text());
  if (result->code != coap::codes::kContent) {
    return nothing(fmt::format("/.well-known/core answered {}", coap::CodeName(result->code)));
  }
  agentkit::Result<std::vector<coap::Link>> links = coap::ParseLinkFormat(result->BodyText());
  if (!links.ok()) return nothing(links.error().Text());

  coap::HostPort device;
  std::string address;
  {
    ReaderLock lock(mu_);
    address = address_;
  }
  (void)coap::SplitHostPort(env_.route ? env_.route(address) : address, device);
  Discovery found;
  for (const coap::Link& link : *links) {
    std::optional<std::string> path = coap::LocalPath(link, device);
    if (!path) continue;
    found.offered.insert(*path);
    if (link.Has("obs")) found.observable.insert(*path);
  }
  log.Info("Device resources discovered", agentkit::logger::Uint("links", links->size()));
  WriterLock lock(mu_);
  for (const auto& [name, stored] : properties_) {
    agentkit::Result<property::Attributes> attributes =
        property::ExtractServiceAttributes(Parsed<gateway::Property>(stored));
    if (attributes.ok() && !found.offered.contains(coap::NormalisePath(attributes->Path))) {
      log.Warn("Property not offered by the device", agentkit::logger::String("property", name),
               agentkit::logger::String("path", attributes->Path));
    }
  }
  discovery_ = std::make_unique<const Discovery>(std::move(found));
  Replan();
}

void CoapDevice::ForgetDiscovery() {
  WriterLock lock(mu_);
  if (!discovery_ && observedByDiscovery_ == 0) return;
  discovery_.reset();
  Replan();
}

Error CoapDevice::Disconnect() {
  Drop();
  ForgetDiscovery();
  return {};
}

void CoapDevice::Drop() {
  std::shared_ptr<Attempt> attempt;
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
    attempt = std::exchange(attempt_, nullptr);
  }
  // No lock is held here: this waits for the loop, whose code takes this device's locks. All
  // of it runs in one visit to the loop (inline when called from the loop).
  // Requests still waiting end with "connection was closed: context canceled".
  const Error reason = agentkit::runtime::ErrCanceled;
  if (conn || attempt) {
    coap::EventLoop& loop = *env_.loop;
    const std::chrono::milliseconds limit = env_.settings.deregisterLimit;
    const bool ran = loop.Run([&] {
      loop.AssertOnThread();
      env_.loop->AssertOnThread();  // the same loop, for the analysis
      // A connect in progress ends at once, its handshake with it.
      if (attempt) EndAttempt(attempt, reason, false);
      if (!conn) return;
      if (poller) poller->Stop();
      // The observations are deregistered before the socket closes, which happens on the loop
      // once the device answered them or the deregistration limit passed: nothing here waits for
      // a device, so a silent one cannot hold a disconnect (or the agent's shutdown) up. Without
      // observations the connection closes at once.
      auto close = [conn, reason] { conn->Close(reason); };
      if (!observer) {
        close();
        return;
      }
      const coap::EventLoop::TimerId bound = loop.At(loop.Now() + limit, close);
      observer->Stop([&loop, bound, close] {
        loop.AssertOnThread();
        loop.CancelTimer(bound);
        close();
      });
    });
    if (!ran && conn) {
      if (poller) poller->Stop();
      conn->Close(reason);
    }
  } else if (poller) {
    poller->Stop();
  }
  // Only now: a reading handled while the poller stopped must not see (and report) "offline".
  SetState(agentkit::thingstate::kOffline);
}

std::shared_ptr<Device> NewCoapDevice(uint64_t thingId, const Env& env, agentkit::logger::Logger logger,
                                      ReadingHandler onReading) {
  return NewCoapDevice(thingId, std::make_shared<const Env>(env), std::move(logger), std::move(onReading));
}

std::shared_ptr<Device> NewCoapDevice(uint64_t thingId, std::shared_ptr<const Env> env, agentkit::logger::Logger logger,
                                      ReadingHandler onReading) {
  return std::make_shared<CoapDevice>(thingId, std::move(env), std::move(onReading), std::move(logger));
}

}  // namespace device

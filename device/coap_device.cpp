#include "device/coap_device.h"

#include <condition_variable>
#include <optional>
#include <utility>

#include "agentkit/constants/errors.h"
#include "agentkit/protoutils/convert.h"
#include "agentkit/protoutils/equal.h"
#include "agentkit/utils/multierror.h"
#include "device/coap/dialer.h"
#include "device/coap/io_shard.h"
#include "device/configuration.h"
#include "device/service/attributes.h"
#include "device/service/errors.h"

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

const Error ErrNoServiceFactory = Error::New("device has no service factory");

const google::protobuf::Value* valueOf(const gateway::Property& property) {
  return property.has_value() ? &property.value() : nullptr;
}

const google::protobuf::Struct* structOf(const gateway::Config& config) {
  return config.has_value() ? &config.value() : nullptr;
}

// A copy of `record` whose value is `value` (absent when null).
std::shared_ptr<const gateway::Property> withValue(const gateway::Property& record,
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

CoapDevice::CoapDevice(uint64_t id, ScopePtr ctx, std::shared_ptr<service::ServiceFactory> factory,
                       std::shared_ptr<polling::Subscriber> subscriber, agentkit::logger::Logger logger,
                       ThingStatus status)
    : id_(id),
      ctx_(std::move(ctx)),
      factory_(std::move(factory)),
      subscriber_(std::move(subscriber)),
      logger_(std::move(logger)),
      status_(std::move(status)) {}

CoapDevice::CoapDevice() : id_(0) {}

CoapDevice::~CoapDevice() {
  Disconnect();
  if (ctx_) ctx_->Cancel();
}

void CoapDevice::setState(std::string_view status, std::optional<bool> connected) {
  MutexLock state(stateMu_);
  status_ = ThingStatus(status);
  if (connected) isConnected_ = *connected;
}

std::shared_ptr<coap::Connection> CoapDevice::connection() const {
  MutexLock state(stateMu_);
  return isConnected_ ? conn_ : nullptr;
}

void CoapDevice::replan() {
  if (properties_.empty()) {
    plan_->Set(nullptr);
    return;
  }
  auto plan = std::make_shared<PollPlan>();
  plan->reserve(properties_.size());
  for (const auto& [name, record] : properties_) {
    agentkit::Result<service::Attributes> extracted = service::ExtractServiceAttributes(*record);
    if (extracted.ok()) {
      plan->push_back({name, std::move(extracted->Path), std::move(extracted->FromBytes), {}});
    } else {
      plan->push_back({name, {}, {}, extracted.error()});
    }
  }
  plan_->Set(std::move(plan));
}

bool CoapDevice::AutoReconnect() { return true; }

void CoapDevice::EnableAutoReconnect(bool) {}

uint64_t CoapDevice::ThingId() { return id_; }

ThingStatus CoapDevice::Status() {
  MutexLock state(stateMu_);
  return status_;
}

bool CoapDevice::IsConnected() {
  MutexLock state(stateMu_);
  return isConnected_;
}

bool CoapDevice::ContainsProperty(const std::string& name) {
  ReaderLock lock(mu_);
  return properties_.contains(name);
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
    if (config_ && Equal(structOf(*config_), structOf(config))) return false;
  }
  auto stored = std::make_shared<const gateway::Config>(config);
  std::string address = ToAddress(*stored);
  std::string multicast = ToMulticast(*stored);
  const bool serviceDiscovery = ToServiceDiscovery(*stored);
  const std::chrono::nanoseconds rate = ToPollingRate(*stored);
  WriterLock lock(mu_);
  config_ = std::move(stored);
  address_ = std::move(address);
  multicast_ = std::move(multicast);
  serviceDiscovery_ = serviceDiscovery;
  rate_ = rate;
  return true;
}

agentkit::Result<google::protobuf::Struct> CoapDevice::ConfigurationValue() {
  ReaderLock lock(mu_);
  if (!config_) return agentkit::constants::ErrConfigNotFound;
  if (!config_->has_value() || config_->value().fields().empty()) return agentkit::constants::ErrConfigEmpty;
  return config_->value();
}

bool CoapDevice::SaveProperty(const gateway::Property& property) {
  WriterLock lock(mu_);
  auto& stored = properties_[property.id().name()];
  if (stored && Equal(*stored, property)) return false;
  stored = std::make_shared<const gateway::Property>(property);
  replan();
  return true;
}

PropertyResult CoapDevice::FindProperty(const std::string& name) {
  std::shared_ptr<const gateway::Property> record;
  std::string address;
  {
    ReaderLock lock(mu_);
    const auto it = properties_.find(name);
    if (it == properties_.end()) return {nullptr, agentkit::constants::ErrPropDoesNotExist};
    record = it->second;
    address = address_;
  }
  const std::shared_ptr<coap::Connection> conn = connection();
  if (!conn) return {record, {}};
  service::ReadResult read =
      factory_->ForProperty(conn->Context(), address, *record, coap::BorrowedDialer(conn))->Read();
  // The value read is stored into the record that was read: when that record has been
  // replaced or removed meanwhile, the newer state is kept.
  std::shared_ptr<const gateway::Property> updated = withValue(*record, read.value ? &*read.value : nullptr);
  {
    WriterLock lock(mu_);
    const auto it = properties_.find(name);
    if (it != properties_.end() && it->second == record) it->second = updated;
  }
  return {std::move(updated), read.error};
}

Error CoapDevice::WriteProperty(const gateway::Write& write) {
  std::shared_ptr<const gateway::Property> written_record;
  std::string address;
  {
    WriterLock lock(mu_);
    const auto it = properties_.find(write.id().name());
    if (it == properties_.end()) return agentkit::constants::ErrPropDoesNotExist;
    const google::protobuf::Value* written = write.has_value() ? &write.value() : nullptr;
    if (Equal(valueOf(*it->second), written)) return {};
    it->second = withValue(*it->second, written);
    written_record = it->second;
    address = address_;
  }
  const std::shared_ptr<coap::Connection> conn = connection();
  if (!conn) return {};
  return factory_->ForProperty(conn->Context(), address, *written_record, coap::BorrowedDialer(conn))
      ->WriteValue(write.has_value() ? &write.value() : nullptr);
}

Error CoapDevice::DeleteProperty(const std::string& name) {
  std::shared_ptr<const gateway::Property> removed;
  std::string address;
  {
    WriterLock lock(mu_);
    const auto it = properties_.find(name);
    if (it == properties_.end()) return agentkit::constants::ErrPropDoesNotExist;
    removed = std::move(it->second);
    properties_.erase(it);
    replan();
    address = address_;
  }
  const std::shared_ptr<coap::Connection> conn = connection();
  if (!conn) return {};
  return factory_->ForProperty(conn->Context(), address, *removed, coap::BorrowedDialer(conn))->Delete();
}

polling::Reading CoapDevice::ReadAll() {
  std::shared_ptr<Poller> poller;
  std::shared_ptr<coap::Connection> conn;
  {
    MutexLock state(stateMu_);
    if (!isConnected_) return {std::nullopt, service::ErrPollAborted};
    poller = poller_;
    conn = conn_;
  }
  if (!poller || !conn) return {std::nullopt, service::ErrPollAborted};
  struct Wait {
    agentkit::runtime::Mutex mu;
    std::condition_variable cv;
    std::optional<polling::Reading> reading GUARDED_BY(mu);
  };
  auto wait = std::make_shared<Wait>();
  poller->PollOnce([wait](polling::Reading reading) {
    MutexLock lock(wait->mu);
    wait->reading = std::move(reading);
    wait->cv.notify_all();
  });
  // Bounded: every request of the poll ends within the response limit, and Disconnect ends
  // them at once; the slices notice an engine stopped before the poll ran.
  MutexLock lock(wait->mu);
  while (!lock.WaitFor(wait->cv, std::chrono::milliseconds(500),
                       [&]() REQUIRES(wait->mu) { return wait->reading.has_value(); })) {
    if (conn->Shard().Stopped()) return {std::nullopt, service::ErrPollAborted};
  }
  return std::move(*wait->reading);
}

Error CoapDevice::Connect() {
  // A poller still running would be replaced and lost below: end it as Disconnect does.
  Disconnect();

  std::string address;
  std::chrono::nanoseconds rate;
  {
    ReaderLock lock(mu_);
    address = address_;
    rate = rate_;
  }
  setState(agentkit::thingstate::kOffline);
  if (!factory_ || !ctx_) {
    setState(agentkit::thingstate::kError);
    return ErrNoServiceFactory;
  }
  // The connection lives within the device scope; opening it is bounded by the open limit.
  coap::DialResult opened = coap::DefaultDialer(ctx_, address);
  if (!opened.ok()) {
    setState(agentkit::thingstate::kError);
    return opened.error();
  }
  // The connection outlives the attempt: it lives within the device scope.
  std::shared_ptr<coap::Connection> conn = *opened;

  auto deliver = [subscriber = subscriber_](polling::Reading reading, std::shared_ptr<const void> inFlight) {
    if (!subscriber) return;
    subscriber->Notify(std::make_shared<polling::Update>(
        polling::Update{std::move(reading.Values), std::move(reading.Error), std::move(inFlight)}));
  };
  auto poller = std::make_shared<Poller>(conn, rate, plan_, std::move(deliver));
  std::shared_ptr<coap::Connection> replacedConn;
  std::shared_ptr<Poller> replacedPoller;
  {
    MutexLock state(stateMu_);
    status_ = ThingStatus(agentkit::thingstate::kOnline);
    isConnected_ = true;
    // Not empty only when another Connect ran meanwhile.
    replacedConn = std::exchange(conn_, conn);
    replacedPoller = std::exchange(poller_, poller);
  }
  if (replacedPoller) replacedPoller->Stop();
  if (replacedConn) replacedConn->Close();
  poller->Start();
  return {};
}

Error CoapDevice::Disconnect() {
  std::shared_ptr<coap::Connection> conn;
  std::shared_ptr<Poller> poller;
  {
    MutexLock state(stateMu_);
    isConnected_ = false;
    conn = std::exchange(conn_, nullptr);
    poller = std::exchange(poller_, nullptr);
  }
  // No lock is held here: this waits for the shard, whose code takes this device's locks. Both
  // run in one visit to the shard (inline when called from the reading path).
  if (conn) {
    const bool ran = conn->Shard().Run([&] {
      if (poller) poller->Stop();
      conn->Close();
    });
    if (!ran) {
      if (poller) poller->Stop();
      conn->Close();
    }
  } else if (poller) {
    poller->Stop();
  }
  // Only now: a reading handled while the poller stopped must not see (and report) "offline".
  setState(agentkit::thingstate::kOffline);
  return {};
}

std::shared_ptr<Device> NewCoAPDevice(uint64_t thingId, const ScopePtr& agentScope, agentkit::logger::Logger logger,
                                      std::shared_ptr<polling::Subscriber> subscriber) {
  ScopePtr ctx = Scope::WithCancel(agentScope ? agentScope : Scope::Root());
  auto factory = service::NewGenericServiceFactory(logger.Named("service"));
  return std::make_shared<CoapDevice>(thingId, std::move(ctx), std::move(factory), std::move(subscriber),
                                      std::move(logger), ThingStatus(agentkit::thingstate::kOffline));
}

std::shared_ptr<Device> CoAPModel() { return std::make_shared<CoapDevice>(); }

}  // namespace device

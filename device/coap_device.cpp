#include "device/coap_device.h"

#include <utility>

#include "agentkit/constants/errors.h"
#include "agentkit/protoutils/convert.h"
#include "agentkit/protoutils/equal.h"
#include "agentkit/utils/multierror.h"
#include "device/coap/dialer.h"
#include "device/configuration.h"
#include "device/service/errors.h"

namespace device {
namespace {

using agentkit::Error;
using agentkit::protoutils::Equal;
using agentkit::runtime::Scope;
using agentkit::runtime::ScopePtr;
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

coapDevice::coapDevice(uint64_t id, ScopePtr ctx, std::shared_ptr<service::ServiceFactory> factory,
                       std::shared_ptr<utils::Subscriber> subscriber, agentkit::logger::Logger logger,
                       ThingStatus status)
    : id_(id),
      ctx_(std::move(ctx)),
      factory_(std::move(factory)),
      subscriber_(std::move(subscriber)),
      logger_(std::move(logger)),
      status_(std::move(status)) {}

coapDevice::coapDevice() : id_(0) {}

coapDevice::~coapDevice() {
  Disconnect();
  if (ctx_) ctx_->Cancel();
}

void coapDevice::setState(std::string_view status, std::optional<bool> connected) {
  std::lock_guard state(stateMu_);
  status_ = ThingStatus(status);
  if (connected) isConnected_ = *connected;
}

ScopePtr coapDevice::swapConnScope(ScopePtr conn) {
  std::lock_guard state(stateMu_);
  return std::exchange(connScope_, std::move(conn));
}

bool coapDevice::AutoReconnect() { return true; }

void coapDevice::EnableAutoReconnect(bool) {}

uint64_t coapDevice::ThingId() { return id_; }

ThingStatus coapDevice::Status() {
  std::lock_guard state(stateMu_);
  return status_;
}

bool coapDevice::IsConnected() {
  std::lock_guard state(stateMu_);
  return isConnected_;
}

bool coapDevice::ContainsProperty(const std::string& name) {
  std::shared_lock lock(mu_);
  return properties_.contains(name);
}

ChangeResult coapDevice::UpdateAttributes(const google::protobuf::Struct* attributes) {
  {
    std::shared_lock lock(mu_);
    if (attributes_ && Equal(attributes_.get(), attributes)) return {false, {}};
  }
  auto stored = attributes ? std::make_shared<const google::protobuf::Struct>(*attributes) : nullptr;
  std::unique_lock lock(mu_);
  attributes_ = std::move(stored);
  return {true, {}};
}

ChangeResult coapDevice::SaveConfiguration(const gateway::Config& config) {
  {
    std::shared_lock lock(mu_);
    if (config_ && Equal(structOf(*config_), structOf(config))) return {false, {}};
  }
  auto stored = std::make_shared<const gateway::Config>(config);
  std::string address = ToAddress(*stored);
  std::string multicast = ToMulticast(*stored);
  const bool serviceDiscovery = ToServiceDiscovery(*stored);
  const std::chrono::nanoseconds rate = ToPollingRate(*stored);
  std::unique_lock lock(mu_);
  config_ = std::move(stored);
  address_ = std::move(address);
  multicast_ = std::move(multicast);
  serviceDiscovery_ = serviceDiscovery;
  rate_ = rate;
  return {true, {}};
}

ConfigurationResult coapDevice::ConfigurationValue() {
  std::shared_lock lock(mu_);
  if (!config_) return {std::nullopt, agentkit::constants::ErrConfigNotFound};
  if (!config_->has_value() || config_->value().fields().empty()) {
    return {std::nullopt, agentkit::constants::ErrConfigEmpty};
  }
  return {config_->value(), {}};
}

ChangeResult coapDevice::SaveProperty(const gateway::Property& property) {
  std::unique_lock lock(mu_);
  auto& stored = properties_[property.id().name()];
  if (stored && Equal(*stored, property)) return {false, {}};
  stored = std::make_shared<const gateway::Property>(property);
  return {true, {}};
}

PropertyResult coapDevice::FindProperty(const std::string& name) {
  std::shared_ptr<const gateway::Property> record;
  service::ReadResult read;
  {
    std::shared_lock lock(mu_);
    const auto it = properties_.find(name);
    if (it == properties_.end()) return {nullptr, agentkit::constants::ErrPropDoesNotExist};
    record = it->second;
    if (!isConnected_) return {record, {}};
    read = factory_->ForProperty(connScope_, address_, *record)->Read();
  }
  // The value read is stored under the exclusive lock, into the record that was read: when
  // that record has been replaced or removed meanwhile, the newer state is kept.
  std::shared_ptr<const gateway::Property> updated = withValue(*record, read.value ? &*read.value : nullptr);
  {
    std::unique_lock lock(mu_);
    const auto it = properties_.find(name);
    if (it != properties_.end() && it->second == record) it->second = updated;
  }
  return {std::move(updated), read.error};
}

Error coapDevice::WriteProperty(const gateway::Write& write) {
  std::unique_lock lock(mu_);
  const auto it = properties_.find(write.id().name());
  if (it == properties_.end()) return agentkit::constants::ErrPropDoesNotExist;
  const google::protobuf::Value* written = write.has_value() ? &write.value() : nullptr;
  if (Equal(valueOf(*it->second), written)) return {};
  it->second = withValue(*it->second, written);
  if (!isConnected_) return {};
  return factory_->ForProperty(connScope_, address_, *it->second)->WriteValue(written);
}

Error coapDevice::DeleteProperty(const std::string& name) {
  std::unique_lock lock(mu_);
  const auto it = properties_.find(name);
  if (it == properties_.end()) return agentkit::constants::ErrPropDoesNotExist;
  const std::shared_ptr<const gateway::Property> removed = std::move(it->second);
  properties_.erase(it);
  if (!isConnected_) return {};
  return factory_->ForProperty(connScope_, address_, *removed)->Delete();
}

utils::Reading coapDevice::ReadAll() {
  std::unique_lock lock(mu_);
  const ScopePtr conn = connScope_;
  if (!isConnected_ || !conn || conn->Done()) return {std::nullopt, service::ErrPollAborted};

  utils::ValueMap values;
  agentkit::utils::multiError errors;
  for (const auto& [name, record] : properties_) {
    service::ReadResult read = factory_->ForProperty(conn, address_, *record)->Read();
    if (read.error) {
      // Disconnect ended the request: the failure says nothing about the device.
      if (conn->Done()) return {std::nullopt, service::ErrPollAborted};
      if (agentkit::CodeOf(read.error) == agentkit::Code::kUnavailable) return {std::nullopt, read.error};
      errors.Append(read.error);
      continue;
    }
    values[name] = read.value ? agentkit::protoutils::FromValue(*read.value) : agentkit::protoutils::NativeValue();
  }
  return {std::move(values), errors.Return()};
}

Error coapDevice::Connect() {
  // A subscription still running would be replaced and lost below, its polling task left to
  // poll on its own: end it as Disconnect does.
  Disconnect();

  std::shared_ptr<utils::Subscription> replaced;
  ScopePtr replacedConn;
  {
    std::unique_lock lock(mu_);
    setState(agentkit::thingstate::kOffline);
    if (!factory_ || !ctx_) {
      setState(agentkit::thingstate::kError);
      return ErrNoServiceFactory;
    }
    const ScopePtr attempt = Scope::WithTimeout(ctx_, kConnectTimeout);
    coap::DialResult opened = coap::DefaultDialer(attempt, address_);
    if (opened.error) {
      setState(agentkit::thingstate::kError);
      attempt->Cancel();
      return opened.error;
    }

    const ScopePtr conn = Scope::WithCancel(ctx_);
    replacedConn = swapConnScope(conn);
    // The first poll starts now and waits for mu_, which this thread holds until the end.
    std::shared_ptr<utils::Subscription> subscription = factory_->Subscribe(rate_, *this, subscriber_);
    if (subscription) {
      setState(agentkit::thingstate::kOnline, true);
      // Not empty only when another Connect ran between the Disconnect above and this one.
      replaced = std::exchange(subscription_, std::move(subscription));
    } else {
      swapConnScope(nullptr);
      conn->Cancel();
    }
    opened.connection->Close();
    attempt->Cancel();
  }
  if (replacedConn) replacedConn->Cancel();
  if (replaced) replaced->Close();
  return {};
}

Error coapDevice::Disconnect() {
  // End the current connection's requests before waiting for the lock, which a poll, read or
  // write in progress holds across its requests.
  {
    ScopePtr conn;
    {
      std::lock_guard state(stateMu_);
      conn = connScope_;
    }
    if (conn) conn->Cancel();
  }

  std::shared_ptr<utils::Subscription> subscription;
  ScopePtr conn;
  {
    std::unique_lock lock(mu_);
    subscription = std::exchange(subscription_, nullptr);
    setState(agentkit::thingstate::kOffline, false);
    // A Connect that finished after the cancel above left a new connection scope.
    conn = swapConnScope(nullptr);
  }
  if (conn) conn->Cancel();
  // Without the lock: the poll that Close may wait for can itself be waiting for it.
  if (subscription) subscription->Close();
  return {};
}

std::shared_ptr<Device> NewCoAPDevice(uint64_t thingId, const ScopePtr& agentScope, agentkit::logger::Logger logger,
                                      std::shared_ptr<utils::Subscriber> subscriber) {
  ScopePtr ctx = Scope::WithCancel(agentScope ? agentScope : Scope::Root());
  auto factory = service::NewGenericServiceFactory(logger.Named("service"));
  return std::make_shared<coapDevice>(thingId, std::move(ctx), std::move(factory), std::move(subscriber),
                                      std::move(logger), ThingStatus(agentkit::thingstate::kOffline));
}

std::shared_ptr<Device> CoAPModel() { return std::make_shared<coapDevice>(); }

}  // namespace device

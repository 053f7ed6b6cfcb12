// CoapDevice: the Device of a CoAP thing, and its constructors.
#ifndef DEVICE_COAP_DEVICE_H_
#define DEVICE_COAP_DEVICE_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "agentkit/logger/logger.h"
#include "agentkit/runtime/scope.h"
#include "agentkit/runtime/thread_annotations.h"
#include "device/coap/connection.h"
#include "device/device.h"
#include "device/poller.h"
#include "device/service/factory.h"
#include "polling/subscriber.h"
#include "polling/subscription.h"

namespace device {

// Map from property name (the name in the record's id) to the stored record. Records are
// never changed once stored: a new value replaces the record with an updated copy.
using Properties = std::map<std::string, std::shared_ptr<const gateway::Property>>;

// Locking: `mu_` guards the records and settings; it is held only for short updates and reads,
// never across a CoAP request and never while waiting for an I/O shard (code on the shard, the
// poller and the agent's reading handler, takes it). The connection state (status, connected
// flag) is also kept under the small `stateMu_`, so that Status and IsConnected are cheap.
//
// Connections: Connect opens the device's connection (one UDP socket on an I/O shard) and
// keeps it until Disconnect; every request of the device (polls, reads, writes) runs on it, one
// at a time. Polls run on the shard (see poller.h) and hand their readings to the subscriber
// there. Disconnect stops the poller (after it returns no reading is delivered) and closes the
// connection, which ends a request in flight at once; it is safe from inside Notify.
class CoapDevice final : public Device {
 public:
  // Use NewCoAPDevice (or CoAPModel); this constructor lets tests inject the factory.
  CoapDevice(uint64_t id, agentkit::runtime::ScopePtr ctx, std::shared_ptr<service::ServiceFactory> factory,
             std::shared_ptr<polling::Subscriber> subscriber, agentkit::logger::Logger logger,
             agentkit::thingstate::ThingStatus status);
  // Every field at its zero value: thing id 0, empty status, no scope, no factory.
  CoapDevice();
  // Disconnects (closing a running subscription) and ends the device scope.
  ~CoapDevice() override;

  CoapDevice(const CoapDevice&) = delete;
  CoapDevice& operator=(const CoapDevice&) = delete;

  // Always true.
  bool AutoReconnect() override;
  // (absent, ErrConfigNotFound) before any configuration; (absent, ErrConfigEmpty) when the
  // saved record has no struct or an empty one.
  agentkit::Result<google::protobuf::Struct> ConfigurationValue() override;
  // Disconnects first (a device connected twice would otherwise keep an orphaned poller), then:
  // status "offline"; opens the device's connection with coap::DefaultDialer within the device
  // scope (bounded by the dialler's open limit); on failure status "error" and the open error
  // unchanged; on success status "online", connected, and the first poll starts.
  agentkit::Error Connect() override;
  // ErrPropDoesNotExist, or the removed property's Delete when connected.
  agentkit::Error DeleteProperty(const std::string& name) override;
  // Status "offline", not connected; stops the poller and closes the connection (the requests
  // in flight end at once). Always succeeds. Safe from inside the subscriber's Notify.
  agentkit::Error Disconnect() override;
  // Does nothing.
  void EnableAutoReconnect(bool enable) override;
  // ErrPropDoesNotExist; disconnected: the stored record; connected: reads the property and
  // stores the value read (null after a failed request, absent when no connection opened)
  // in a new record, returned with Read's error.
  PropertyResult FindProperty(const std::string& name) override;
  bool IsConnected() override;
  // One poll, waited for (never call it on an I/O shard). Not connected: (absent,
  // service::ErrPollAborted). Otherwise every property in turn: a read ended by Disconnect gives
  // (absent, ErrPollAborted); an error with the code Unavailable ends the poll with (absent,
  // that error); other errors are collected (MultiError) and the values read are returned with
  // them.
  polling::Reading ReadAll() override;
  // Unchanged when the saved struct equals the new one (the record id is not compared);
  // otherwise stores the record and derives address, multicast, service discovery and rate.
  // Expects a record that passed ValidateConfiguration; one without a struct is stored and
  // gives empty settings.
  bool SaveConfiguration(const gateway::Config& config) override;
  // Unchanged (false) when an equal record is stored under the name; else stores a copy.
  bool SaveProperty(const gateway::Property& property) override;
  // Status and IsConnected never wait for a request in progress (see stateMu_).
  agentkit::thingstate::ThingStatus Status() override;
  uint64_t ThingId() override;
  // Changed when no attributes are stored or they differ from `attributes` (an absent new
  // value differs from present ones); then stores a copy (or absence).
  bool UpdateAttributes(const google::protobuf::Struct* attributes) override;
  // ErrPropDoesNotExist; an equal value (both absent included) succeeds without sending;
  // otherwise the stored value becomes the written one and, when connected, the property's
  // WriteValue error is returned (the value stays stored even when the write fails). The PUT
  // runs after the lock is released, queued behind the device's other requests.
  agentkit::Error WriteProperty(const gateway::Write& write) override;

  // Whether a record is stored under `name` (shared lock).
  bool ContainsProperty(const std::string& name);

 private:
  // Sets the status, and the connected flag when given.
  void setState(std::string_view status, std::optional<bool> connected = std::nullopt) EXCLUDES(stateMu_);
  // Rebuilds the poll plan from properties_.
  void replan() REQUIRES(mu_);
  // The connection while connected, or null.
  std::shared_ptr<coap::Connection> connection() const EXCLUDES(stateMu_);

  // Constant after construction.
  const uint64_t id_;
  const agentkit::runtime::ScopePtr ctx_;  // the device scope, a child of the agent's
  const std::shared_ptr<service::ServiceFactory> factory_;
  const std::shared_ptr<PlanHolder> plan_ = std::make_shared<PlanHolder>();  // rebuilt under mu_
  const std::shared_ptr<polling::Subscriber> subscriber_;
  const agentkit::logger::Logger logger_;

  // Guarded by mu_: what the gateway configured.
  mutable agentkit::runtime::SharedMutex mu_;
  Properties properties_ GUARDED_BY(mu_);
  std::shared_ptr<const google::protobuf::Struct> attributes_ GUARDED_BY(mu_);  // absent: null
  std::shared_ptr<const gateway::Config> config_ GUARDED_BY(mu_);               // absent: null
  std::string address_ GUARDED_BY(mu_);
  std::string multicast_ GUARDED_BY(mu_);
  bool serviceDiscovery_ GUARDED_BY(mu_) = false;
  std::chrono::nanoseconds rate_ GUARDED_BY(mu_){0};

  // Guarded by stateMu_: the connection state. A leaf lock: nothing is called and no other lock
  // is taken while it is held; mu_ (and the plan's lock under mu_) come before it.
  mutable agentkit::runtime::Mutex stateMu_ ACQUIRED_AFTER(mu_);
  agentkit::thingstate::ThingStatus status_ GUARDED_BY(stateMu_);
  bool isConnected_ GUARDED_BY(stateMu_) = false;
  std::shared_ptr<coap::Connection> conn_ GUARDED_BY(stateMu_);  // the open connection; null when none
  std::shared_ptr<Poller> poller_ GUARDED_BY(stateMu_);          // polls conn_; null when none
};

// A new device: status "offline", not connected, no properties, a device scope made as a child
// of `agentScope` (a new root when it is null), a GenericServiceFactory whose logger is
// `logger` named "service". `subscriber` receives every polling result while connected.
std::shared_ptr<Device> NewCoAPDevice(uint64_t thingId, const agentkit::runtime::ScopePtr& agentScope,
                                      agentkit::logger::Logger logger, std::shared_ptr<polling::Subscriber> subscriber);

// A device with every field at its zero value (thing id 0, empty status, no factory): the
// model of the item type in the agent's thing cache. Never connected or configured.
std::shared_ptr<Device> CoAPModel();

}  // namespace device

#endif  // DEVICE_COAP_DEVICE_H_

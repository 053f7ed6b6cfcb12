// CoapDevice: the Device of a CoAP thing.
#ifndef DEVICE_COAP_DEVICE_H_
#define DEVICE_COAP_DEVICE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agentkit/logger/logger.h"
#include "agentkit/runtime/scope.h"
#include "agentkit/runtime/thread_annotations.h"
#include "device/coap/connection.h"
#include "device/device.h"
#include "device/env.h"
#include "device/observer.h"
#include "device/poller.h"
#include "device/reading.h"

namespace device {

// Map from property name (the name in the record's id) to the stored record, serialised: a
// parsed record with its attributes costs several times its bytes, and at a hundred thousand
// things that was the larger part of a thing's memory. Records are parsed where they are used
// (a change of the plan, a write, a delete), none of which is on the path of a reading.
using Properties = std::map<std::string, std::string>;

// Locking: `mu_` guards the records and settings; it is held only for short updates and reads,
// never across a CoAP request and never while waiting for the event loop (code on the loop, the
// poller and the agent's reading handler, takes it). The connection state (status, connected
// flag) is kept under the small `stateMu_`, so that Status and IsConnected are cheap.
//
// Connections: Connect opens the device's connection (one UDP socket on the loop of `env`)
// and keeps it until Disconnect; every request of the device (polls and writes) runs on it, one
// at a time. Polls run on the loop (see poller.h) and hand their readings to `onReading`
// there; the properties whose attributes ask for observation are observed instead (see
// observer.h), their readings handed to `onReading` alike. Disconnect stops the poller and
// the observer (after it returns no reading is delivered) and closes the connection, which ends
// a request in flight at once; it is safe from inside `onReading`. A device with observations
// keeps its socket until they are deregistered, at most the deregistration limit (Disconnect
// does not wait for that).
//
// Service discovery ("service-discovery": true): each time the device is connected (and when a
// secured connection makes a new session after losing one), its /.well-known/core is read on
// the connection like any request, without holding the connect up. A property whose attributes
// hold no boolean "observe" is observed when the device lists its path with `obs`; a discovery
// that fails leaves every property as its attributes say. The result stands until the next
// connect.
class CoapDevice final : public Device, public std::enable_shared_from_this<CoapDevice> {
 public:
  // `scope` is the device's own scope (a child of the agent's); its end also ends a write in
  // progress.
  // `env` is shared by the devices of one agent.
  CoapDevice(uint64_t id, std::shared_ptr<const Env> env, ReadingHandler onReading, agentkit::logger::Logger logger);
  // Disconnects.
  ~CoapDevice() override;

  CoapDevice(const CoapDevice&) = delete;
  CoapDevice& operator=(const CoapDevice&) = delete;

  // Disconnects first (a device connected twice would otherwise keep an orphaned poller), then:
  // status "offline"; resolves the address (a host name on the environment's resolver, within
  // the open limit) and opens the device's socket, which `opened` learns; for a secured device
  // makes the DTLS handshake (bounded by the handshake limit). On failure status "error" and
  // `done` gets the open error ("could not open connection to '<address>': <reason>", a
  // handshake's reason after "DTLS handshake failed: "); on success status "online", connected,
  // the first poll starts, then `done`. A configuration whose "security" cannot be read fails
  // the connect with its error: it never falls back to plain CoAP. Runs on the loop (posted
  // there from another thread), as do the callbacks; a Disconnect or the device's end meanwhile
  // ends the connect at once with ErrCanceled.
  void Connect(Callback done, Opened opened = nullptr) override;
  // ErrPropDoesNotExist; otherwise the record is removed and nothing is sent. Connected, a
  // property whose attributes cannot be used returns their error.
  agentkit::Error DeleteProperty(const std::string& name) override;
  // Status "offline", not connected; stops the poller and closes the connection (the requests
  // in flight end at once), or ends a connect in progress. Always succeeds, without waiting
  // for a device (from another thread it waits for the loop, microseconds). Safe from inside
  // the reading handler.
  agentkit::Error Disconnect() override;
  bool IsConnected() override;
  // Unchanged when the saved struct equals the new one (the record id is not compared);
  // otherwise stores the record and derives address, multicast, service discovery and rate.
  // Expects a record that passed ValidateConfiguration; one without a struct is stored and
  // gives empty settings.
  bool SaveConfiguration(const gateway::Config& config) override;
  // Unchanged (false) when an equal record is stored under the name; else stores a copy.
  bool SaveProperty(const gateway::Property& property) override;
  // Status and IsConnected never wait for a request in progress (see stateMu_).
  agentkit::thingstate::ThingStatus Status() override;
  std::chrono::nanoseconds PollingRate() override EXCLUDES(mu_);
  uint64_t ThingId() override;
  // Changed when no attributes are stored or they differ from `attributes` (an absent new
  // value differs from present ones); then stores a copy (or absence).
  bool UpdateAttributes(const google::protobuf::Struct* attributes) override;
  // ErrPropDoesNotExist; an equal value (both absent included) succeeds without sending;
  // otherwise the stored value becomes the written one and, when connected, `done` gets the
  // PUT's outcome (property::InterpretWrite); the value stays stored even when the write fails.
  // Runs on the loop like Connect; the PUT queues behind the device's request in flight and is
  // given at most WriteLimit().
  void WriteProperty(const gateway::Write& write, Callback done) override;

  // WriteLimit of the device's settings.
  std::chrono::milliseconds WriteLimit() const;

 private:
  // One connect in progress. Touched on the loop only.
  struct Attempt;

  // Sets the status, and the connected flag when given.
  void SetState(std::string_view status, std::optional<bool> connected = std::nullopt) EXCLUDES(stateMu_);
  // Rebuilds the poll plan from properties_, and has the observer follow it.
  void Replan() REQUIRES(mu_);
  // The connection while connected, or null.
  std::shared_ptr<coap::Connection> CurrentConnection() const EXCLUDES(stateMu_);
  // The steps of a connect, on the loop: resolve the address, open the socket, make the
  // handshake, install the connection.
  void StartConnect(Callback done, Opened opened) REQUIRES(env_.loop->Thread());
  void OpenResolved(const std::shared_ptr<Attempt>& attempt, const sockaddr_storage& remote, socklen_t length)
      REQUIRES(env_.loop->Thread());
  void Established(const std::shared_ptr<Attempt>& attempt, const agentkit::Error& err) REQUIRES(env_.loop->Thread());
  // Ends `attempt` with `err` (status "error" when `failed`): `opened` first if it has not run,
  // then `done`. Later calls do nothing.
  void EndAttempt(const std::shared_ptr<Attempt>& attempt, const agentkit::Error& err, bool failed)
      REQUIRES(env_.loop->Thread()) EXCLUDES(stateMu_);
  // What Connect does after the handshake: `conn` becomes the device's connection and polling
  // starts; ErrCanceled when a Disconnect came after the connect of `generation` began.
  agentkit::Error Install(const std::shared_ptr<coap::Connection>& conn, std::chrono::nanoseconds rate,
                          uint64_t generation) EXCLUDES(stateMu_);
  // Disconnect (also the destructor's, and the start of Connect).
  void Drop() EXCLUDES(stateMu_);
  // Service discovery: reads the device's /.well-known/core on `conn` (of the connect of
  // `generation`) and observes what it lists with `obs`, unless the property's attributes say.
  void Discover(const std::shared_ptr<coap::Connection>& conn, uint64_t generation) REQUIRES(env_.loop->Thread());
  void Discovered(uint64_t generation, const coap::RequestResult& result) REQUIRES(env_.loop->Thread());
  // The properties go back to what their attributes say until the next discovery.
  void ForgetDiscovery() EXCLUDES(mu_);
  void WriteOnLoop(const gateway::Write& write, Callback done) REQUIRES(env_.loop->Thread());

  // Constant after construction.
  const uint64_t id_;
  const std::shared_ptr<const Env> sharedEnv_;
  const Env& env_;  // *sharedEnv_
  const std::shared_ptr<PlanHolder> plan_ = std::make_shared<PlanHolder>();  // rebuilt under mu_
  const ReadingHandler onReading_;
  const agentkit::logger::Logger logger_;

  // Guarded by mu_: what the gateway configured.
  mutable agentkit::runtime::SharedMutex mu_;
  Properties properties_ GUARDED_BY(mu_);
  std::shared_ptr<const google::protobuf::Struct> attributes_ GUARDED_BY(mu_);  // absent: null
  std::optional<std::string> config_ GUARDED_BY(mu_);  // serialised, like the property records
  std::string address_ GUARDED_BY(mu_);
  std::string multicast_ GUARDED_BY(mu_);
  bool serviceDiscovery_ GUARDED_BY(mu_) = false;
  std::chrono::nanoseconds rate_ GUARDED_BY(mu_){0};
  coap::Security security_ GUARDED_BY(mu_);
  agentkit::Error securityError_ GUARDED_BY(mu_);  // the "security" member could not be read
  // What the last discovery of the connection found: the normalised paths the device lists, and
  // those it lists as observable. Absent while none stands.
  struct Discovery {
    std::set<std::string> offered;
    std::set<std::string> observable;
  };
  std::unique_ptr<const Discovery> discovery_ GUARDED_BY(mu_);  // null: none (the common case)
  int64_t observedByDiscovery_ GUARDED_BY(mu_) = 0;  // this device's share of the gauge

  // Guarded by stateMu_: the connection state. A leaf lock: nothing is called and no other lock
  // is taken while it is held; mu_ (and the plan's lock under mu_) come before it.
  mutable agentkit::runtime::Mutex stateMu_ ACQUIRED_AFTER(mu_);
  agentkit::thingstate::ThingStatus status_ GUARDED_BY(stateMu_);
  bool isConnected_ GUARDED_BY(stateMu_) = false;
  std::shared_ptr<coap::Connection> conn_ GUARDED_BY(stateMu_);  // the open connection; null when none
  std::shared_ptr<Poller> poller_ GUARDED_BY(stateMu_);          // polls conn_; null when none
  std::shared_ptr<Observer> observer_ GUARDED_BY(stateMu_);      // observes on conn_; null when none
  uint64_t generation_ GUARDED_BY(stateMu_) = 0;  // counts the drops of the connection
  std::shared_ptr<Attempt> attempt_ GUARDED_BY(stateMu_);  // the connect in progress; null when none
};

// The longest a write takes: one request ahead of it in the device's queue (a poll's GET) plus
// its own exchange, each bounded by the response limit, and a block-wise transfer.
std::chrono::milliseconds WriteLimit(const coap::Settings& settings);

// A new device on `env`: status "offline", not connected, no properties. `onReading` receives
// every reading while connected. An agent shares one Env between its devices; the first form
// gives the device a copy of its own.
std::shared_ptr<Device> NewCoapDevice(uint64_t thingId, const Env& env, agentkit::logger::Logger logger,
                                      ReadingHandler onReading);
std::shared_ptr<Device> NewCoapDevice(uint64_t thingId, std::shared_ptr<const Env> env, agentkit::logger::Logger logger,
                                      ReadingHandler onReading);

}  // namespace device

#endif  // DEVICE_COAP_DEVICE_H_

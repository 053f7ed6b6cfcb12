// Observing the properties of one connected device that ask for it ("observe": true), beside
// its Poller and on the same I/O shard: one coap::Observation per property, its requests queued
// on the device's one connection (never overlapping), its notifications routed there by token.
// Every response it hands on becomes a reading of that one property, delivered like the
// poller's readings.
#ifndef DEVICE_OBSERVER_H_
#define DEVICE_OBSERVER_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "agentkit/logger/logger.h"
#include "agentkit/runtime/thread_annotations.h"
#include "device/coap/connection.h"
#include "device/coap/io_shard.h"
#include "device/coap/observation.h"
#include "device/poller.h"
#include "device/reading.h"

namespace device {

// Readings go to `deliver` on the shard thread. A gateway slower than the device: at most one
// reading per property is with the receiver (until its in-flight ticket is released) and one
// waits behind it; a newer notification replaces the waiting one (the latest value wins,
// counted), so memory stays bounded however fast the device notifies.
class Observer : public std::enable_shared_from_this<Observer> {
 public:
  // `margin`: see coap::Settings::observeMargin.
  Observer(std::shared_ptr<coap::Connection> connection, std::chrono::nanoseconds rate,
           std::chrono::milliseconds margin, std::shared_ptr<const PlanHolder> plan, Poller::Deliver deliver,
           agentkit::logger::Logger logger);
  ~Observer();

  // Registers the observed properties of the plan. Any thread.
  void Start();
  // The plan changed: observes the properties that became observed, deregisters the others.
  // Any thread; does nothing once stopped.
  void Sync();
  // Deregisters every observation (their GETs with Observe = 1 queue on the connection); after
  // it nothing is delivered. `deregistered`, when given, runs on the shard once every
  // deregistration ended. On the shard thread only (checked in debug builds).
  void Stop(std::function<void()> deregistered);

 private:
  struct Entry;
  using EntryPtr = std::shared_ptr<Entry>;

  void Reconcile() REQUIRES(shard_.Thread());
  void Begin(const PlannedRead& read) REQUIRES(shard_.Thread());
  // Deregisters and forgets `entry`; `ended` runs when its deregistration ended (at once
  // without one).
  void End(const EntryPtr& entry, std::function<void()> ended) REQUIRES(shard_.Thread());
  // Submits what the observation asks for, hands on what it gives, re-arms its timer.
  void Drive(const EntryPtr& entry) REQUIRES(shard_.Thread());
  void OnNotification(const EntryPtr& entry, const coap::Message& message) REQUIRES(shard_.Thread());
  void Offer(const EntryPtr& entry, Reading reading) REQUIRES(shard_.Thread());
  void Hand(const EntryPtr& entry, Reading reading) REQUIRES(shard_.Thread());
  void Released(const EntryPtr& entry) REQUIRES(shard_.Thread());
  void CountState(Entry& entry) REQUIRES(shard_.Thread());

  const std::shared_ptr<coap::Connection> connection_;
  coap::IoShard& shard_;
  const std::chrono::nanoseconds rate_;
  const std::chrono::milliseconds margin_;
  const std::shared_ptr<const PlanHolder> plan_;
  const Poller::Deliver deliver_;
  const agentkit::logger::Logger logger_;
  std::atomic<bool> stopped_{false};

  std::map<std::string, EntryPtr> entries_ GUARDED_BY(shard_.Thread());  // by property name
};

}  // namespace device

#endif  // DEVICE_OBSERVER_H_

// Observing the properties of one connected device that ask for it ("observe": true), beside
// its Poller and on the same event loop: one coap::Observation per property, its requests queued
// on the device's one connection (never overlapping), its notifications routed there by token.
// Every response it hands on becomes a reading of that one property, handed on through the
// device's outlet like the poller's readings.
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
#include "device/coap/clock.h"
#include "device/coap/observation.h"
#include "device/outlet.h"
#include "device/plan.h"
#include "device/reading.h"

namespace device {

// Each observed property is a source of the outlet. A gateway slower than the device: at most
// one reading per property is with the receiver (until its in-flight ticket is released) and
// one waits for its turn (the reading before it delivered, a place in the uplink window); a
// newer notification replaces the waiting one (the latest value wins, counted), so memory stays
// bounded however fast the device notifies. A property whose device does not offer observation
// is handed back (`handBack(name, true)`) to be polled with the device's other properties, and
// taken again (`false`) when the plan changes it.
class Observer : public std::enable_shared_from_this<Observer> {
 public:
  using HandBack = std::function<void(const std::string& name, bool polled)>;
  // `margin`: see coap::Settings::observeMargin. `handBack` runs on the loop.
  Observer(std::shared_ptr<coap::Connection> connection, std::chrono::nanoseconds rate,
           std::chrono::milliseconds margin, std::shared_ptr<const PlanHolder> plan,
           std::shared_ptr<const Outlet> outlet, HandBack handBack, agentkit::logger::Logger logger);
  ~Observer();

  // Registers the observed properties of the plan. Any thread.
  void Start();
  // The plan changed: observes the properties that became observed, deregisters the others.
  // Any thread; does nothing once stopped.
  void Sync();
  // Deregisters every observation (their GETs with Observe = 1 queue on the connection); after
  // it nothing is delivered. `deregistered`, when given, runs on the loop once every
  // deregistration ended. On the loop thread only (checked in debug builds).
  void Stop(std::function<void()> deregistered);

 private:
  struct Entry;
  using EntryPtr = std::shared_ptr<Entry>;

  void Reconcile() REQUIRES(loop_.Thread());
  void Begin(const PlannedRead& read) REQUIRES(loop_.Thread());
  // Deregisters and forgets `entry`; `ended` runs when its deregistration ended (at once
  // without one).
  void End(const EntryPtr& entry, std::function<void()> ended) REQUIRES(loop_.Thread());
  // Submits what the observation asks for, hands on what it gives, re-arms its timer.
  void Drive(const EntryPtr& entry) REQUIRES(loop_.Thread());
  void OnNotification(const EntryPtr& entry, const coap::Message& message) REQUIRES(loop_.Thread());
  // `reading` waits for the property's turn, replacing one that waited.
  void Offer(const EntryPtr& entry, Reading reading) REQUIRES(loop_.Thread());
  void CountState(Entry& entry) REQUIRES(loop_.Thread());

  const std::shared_ptr<coap::Connection> connection_;
  coap::EventLoop& loop_;
  const std::chrono::nanoseconds rate_;
  const std::chrono::milliseconds margin_;
  const std::shared_ptr<const PlanHolder> plan_;
  const std::shared_ptr<const Outlet> outlet_;
  const HandBack handBack_;
  const agentkit::logger::Logger logger_;
  std::atomic<bool> stopped_{false};

  std::map<std::string, EntryPtr> entries_ GUARDED_BY(loop_.Thread());  // by property name
};

}  // namespace device

#endif  // DEVICE_OBSERVER_H_

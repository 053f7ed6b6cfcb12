// The service factory: per-property CoAP services, and the polling subscription of a
// connected device together with its notification task.
#ifndef DEVICE_SERVICE_FACTORY_H_
#define DEVICE_SERVICE_FACTORY_H_

#include <chrono>
#include <memory>
#include <string>

#include "agentkit/logger/logger.h"
#include "agentkit/runtime/scope.h"
#include "device/coap/dialer.h"
#include "device/service/property_service.h"
#include "gateway/gateway.pb.h"
#include "polling/fetcher.h"
#include "polling/subscriber.h"
#include "polling/subscription.h"

namespace device::service {

class ServiceFactory {
 public:
  virtual ~ServiceFactory() = default;

  // A service for one read, write or delete of `property` on the device at `address`; every
  // connection it opens lives within `scope`, so ending `scope` ends its request at once.
  // The same, its connections opened with `dialer` instead of coap::DefaultDialer.
  virtual std::shared_ptr<PropertyService> ForProperty(const agentkit::runtime::ScopePtr& scope,
                                                       const std::string& address, const gateway::Property& property,
                                                       coap::DialerFunc dialer) = 0;
  std::shared_ptr<PropertyService> ForProperty(const agentkit::runtime::ScopePtr& scope, const std::string& address,
                                               const gateway::Property& property) {
    return ForProperty(scope, address, property, coap::DefaultDialer);
  }

  // Starts polling `fetcher` every `rate` and a notification task that hands each result to
  // `subscriber`. See GenericServiceFactory::Subscribe for the contract.
  virtual std::shared_ptr<polling::Subscription> Subscribe(std::chrono::nanoseconds rate, polling::Fetcher& fetcher,
                                                         std::shared_ptr<polling::Subscriber> subscriber) = 0;
};

// Safe to use from any number of threads: it holds only its logger.
class GenericServiceFactory final : public ServiceFactory {
 public:
  explicit GenericServiceFactory(agentkit::logger::Logger logger) : logger_(std::move(logger)) {}

  // A FailingService holding the error of ExtractServiceAttributes when the attributes cannot
  // be used; otherwise a GenericPropertyService with the logger child "<thing id>.<name>",
  // coap::DefaultDialer, the path, content format 0 and the data type's codec pair.
  using ServiceFactory::ForProperty;
  std::shared_ptr<PropertyService> ForProperty(const agentkit::runtime::ScopePtr& scope, const std::string& address,
                                               const gateway::Property& property, coap::DialerFunc dialer) override;

  // Starts polling::NewPollingSubscription(rate, fetcher) and a thread named "notify" that
  // takes each result from its Updates() in fetch order and calls subscriber->Notify with it,
  // one at a time, until the updates queue is closed. Results whose error is ErrPollAborted
  // (a poll that lost the race with a disconnect) are dropped, not handed on.
  //
  // The returned subscription owns both tasks:
  // - Close() closes the polling subscription (at most one running fetch later; this also
  //   closes the updates queue) and then waits for a Notify in progress to return and the
  //   notification thread to end. Called from inside Notify (the subscriber disconnects its
  //   device after a lost connection) it does not wait for its own thread, which ends as
  //   soon as that Notify returns. After Close has returned on any other thread, Notify is
  //   not called again. A second Close does nothing.
  // - Destroying it closes it the same way; destroyed on the notification thread, the thread
  //   is handed to the reaper (agentkit/runtime/reaper.h).
  // The notification thread keeps its own references to the polling subscription and the
  // subscriber, so destroying the returned object, even from inside Notify, never frees what
  // that thread still uses. `fetcher` must stay valid until Close has returned; Notify must
  // not throw, and must not wait for anything the closer holds while it closes.
  std::shared_ptr<polling::Subscription> Subscribe(std::chrono::nanoseconds rate, polling::Fetcher& fetcher,
                                                 std::shared_ptr<polling::Subscriber> subscriber) override;

 private:
  const agentkit::logger::Logger logger_;  // parent of the services' loggers
};

std::shared_ptr<ServiceFactory> NewGenericServiceFactory(agentkit::logger::Logger logger);

}  // namespace device::service

#endif  // DEVICE_SERVICE_FACTORY_H_

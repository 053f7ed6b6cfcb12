#include "device/service/factory.h"

#include <atomic>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agentkit/runtime/reaper.h"
#include "agentkit/runtime/thread.h"
#include "device/coap/dialer.h"
#include "device/coap/response.h"
#include "device/service/attributes.h"
#include "device/service/errors.h"
#include "polling/polling.h"

namespace device::service {
namespace {

// Runs on the notification thread. Everything it touches is held by its own references.
void notifyLoop(std::shared_ptr<polling::Subscription> polling, std::shared_ptr<polling::Subscriber> subscriber) {
  agentkit::runtime::SetCurrentThreadName("notify");
  // Take() waits until the next result or until Close has closed the queue.
  while (std::optional<std::shared_ptr<polling::Update>> next = polling->Updates().Take()) {
    std::shared_ptr<polling::Update> result = std::move(*next);
    if (!result || result->Error.Is(ErrPollAborted)) continue;
    if (subscriber) subscriber->Notify(std::move(result));
  }
}

// The subscription handed to the device: the polling subscription plus the notification
// thread that reads it.
class NotifyingSubscription final : public polling::Subscription {
 public:
  NotifyingSubscription(std::shared_ptr<polling::Subscription> polling, std::shared_ptr<polling::Subscriber> subscriber)
      : polling_(std::move(polling)),
        thread_(notifyLoop, polling_, std::move(subscriber)),
        notifyThreadId_(thread_.get_id()) {}

  ~NotifyingSubscription() override {
    polling_->Close();
    if (!joinClaimed_.exchange(true)) agentkit::runtime::JoinOrReap(thread_);
  }

  void Close() override {
    // Ends the polling loop and closes Updates(), which ends the notification loop once the
    // Notify in progress (if any) has returned.
    polling_->Close();
    // The notification thread cannot wait for itself; the destructor reaps it.
    if (std::this_thread::get_id() == notifyThreadId_) return;
    if (!joinClaimed_.exchange(true)) thread_.join();
  }

  polling::UpdateQueue& Updates() override { return polling_->Updates(); }

 private:
  const std::shared_ptr<polling::Subscription> polling_;
  std::thread thread_;                       // joined by the one caller that claims it
  const std::thread::id notifyThreadId_;     // thread_'s id, readable while thread_ is joined
  std::atomic<bool> joinClaimed_{false};
};

}  // namespace

std::shared_ptr<PropertyService> GenericServiceFactory::ForProperty(const agentkit::runtime::ScopePtr& scope,
                                                                    const std::string& address,
                                                                    const gateway::Property& property,
                                                                    coap::DialerFunc dialer) {
  agentkit::Result<Attributes> extracted = ExtractServiceAttributes(property);
  if (!extracted.ok()) return std::make_shared<FailingService>(extracted.error());
  return std::make_shared<GenericPropertyService>(
      logger_.Named(fmt::format("{}.{}", property.id().thingid(), property.id().name())), scope, std::move(dialer),
      address, std::move(extracted->Path), coap::kTextPlain, std::move(extracted->FromBytes),
      std::move(extracted->ToBytes));
}

std::shared_ptr<polling::Subscription> GenericServiceFactory::Subscribe(std::chrono::nanoseconds rate,
                                                                      polling::Fetcher& fetcher,
                                                                      std::shared_ptr<polling::Subscriber> subscriber) {
  return std::make_shared<NotifyingSubscription>(polling::NewPollingSubscription(rate, fetcher), std::move(subscriber));
}

std::shared_ptr<ServiceFactory> NewGenericServiceFactory(agentkit::logger::Logger logger) {
  return std::make_shared<GenericServiceFactory>(std::move(logger));
}

}  // namespace device::service

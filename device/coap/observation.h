// One observed resource (RFC 7641) as a pure state machine: the owner feeds it the time, the
// results of the requests it asks for and the notifications carrying its token; it answers
// with the request to submit next and the responses to hand on as readings. No I/O, no clock
// reads, no threads.
//
// Life of an observation:
//   - registering: a GET with Observe = 0 on the observation's token. A response with an Observe
//     option makes it registered; one without (handed on) means the device does not offer
//     observation of the resource: the observation asks nothing more and its owner polls the
//     resource instead (polling); a failed registration is handed on as the failed read it is
//     and tried again `rate` later;
//   - registered: notifications newer than the last one by the sequence rule of RFC 7641 3.4
//     are handed on, older ones dropped. A notification whose body comes in blocks is fetched
//     whole with a plain GET (RFC 7959 2.4; asking again from the first block means a
//     representation that changed meanwhile is never spliced). A notification with an error
//     code or without Observe ends the registration at the device: handed on, then registered
//     again `rate` later;
//   - re-registering: when no notification came within max(Max-Age, rate) + margin of the last
//     one (the device may have rebooted and forgotten its observers), the registration GET goes
//     again on the same token; the device's sequence numbers then start afresh;
//   - ended: Deregister gives the GET with Observe = 1; nothing is asked or handed on after it.
#ifndef DEVICE_COAP_OBSERVATION_H_
#define DEVICE_COAP_OBSERVATION_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "device/coap/exchange.h"
#include "device/coap/message.h"
#include "device/coap/response.h"

namespace device::coap {

// Observe option values of a request.
inline constexpr uint32_t kObserveRegister = 0;
inline constexpr uint32_t kObserveDeregister = 1;
// Max-Age when a response carries none (RFC 7252 5.10.5).
inline constexpr std::chrono::seconds kDefaultMaxAge{60};

// RFC 7641 3.4: whether the notification (v2, received at t2) is newer than the last one taken
// (v1, at t1). Sequence numbers are 24 bits and wrap; after 128 s any number counts as newer.
bool IsNewerNotification(uint32_t v1, TimePoint t1, uint32_t v2, TimePoint t2);

class Observation {
 public:
  enum class State { kRegistering, kRegistered, kPolling, kReregistering, kEnded };
  // What became of a notification.
  enum class Verdict {
    kIgnored,   // not a response, or the observation is not listening
    kStale,     // older than the last one taken: dropped
    kDelivered, // its response is ready to take
    kFetching,  // its body comes in blocks: fetched whole first
    kEnded,     // handed on, and the device ended the registration
  };

  // `rate` is the thing's polling rate: the retry delay and the floor of the freshness wait.
  Observation(std::string path, MessageToken token, Clock::duration rate, Clock::duration margin);

  // Asks for the registration GET.
  void Start(TimePoint now);
  // The result of the last request taken with TakeRequest.
  void OnResult(RequestResult result, TimePoint now);
  // A message carrying this observation's token that no exchange claimed. The owner has
  // acknowledged it when it was confirmable.
  Verdict OnNotification(const Message& message, TimePoint now);
  // Call when now >= Deadline().
  void OnTimer(TimePoint now);
  // The GET with Observe = 1 on this token, when the device may still hold a registration;
  // the observation ends either way.
  std::optional<Request> Deregister();

  // The request to submit now, if any (at most one is outstanding at a time).
  std::optional<Request> TakeRequest();
  // A response (or a failed request) to hand on as a reading of the property, if any. A
  // notification with an error code that ended the registration (a device that shuts down
  // says 4.04 to its observers) comes as an error saying so.
  std::optional<RequestResult> TakeDelivery();
  // Whether the delivery ready to take is such an end (its error is no failed read of the
  // resource).
  bool DeliveryEndsObservation() const { return deliveryEnds_; }
  // When OnTimer is due next: a retry or the freshness limit; none while a request is
  // outstanding, once polling and once ended.
  std::optional<TimePoint> Deadline() const;

  State GetState() const { return state_; }
  const MessageToken& Token() const { return token_; }
  const std::string& Path() const { return path_; }
  // Registrations sent after the first (freshness expiry, retries, a device that ended it).
  uint64_t Reregistrations() const { return reregistrations_; }

 private:
  enum class Asked { kNone, kRegister, kFetch };

  void Ask(Asked what);
  void Register(TimePoint now);
  void Retry(TimePoint now);
  void Refresh(uint32_t sequence, std::optional<uint32_t> maxAge, TimePoint now);

  const std::string path_;
  const MessageToken token_;
  const Clock::duration rate_;
  const Clock::duration margin_;

  State state_ = State::kRegistering;
  bool everRegistered_ = false;   // the device accepted a registration at some point
  Asked asked_ = Asked::kNone;    // the request outstanding (taken and not yet answered)
  std::optional<Request> request_;  // to be taken
  std::optional<RequestResult> delivery_;
  bool deliveryEnds_ = false;  // delivery_ says the device ended the observation
  bool fetchAgain_ = false;  // a newer block-wise notification came while one was fetched
  std::optional<TimePoint> retryAt_;
  // The last notification taken (or the registration's response).
  uint32_t lastSequence_ = 0;
  TimePoint lastTime_{};
  TimePoint freshUntil_{};
  uint64_t reregistrations_ = 0;
};

}  // namespace device::coap

#endif  // DEVICE_COAP_OBSERVATION_H_

#include "device/coap/observation.h"

#include <algorithm>
#include <utility>

namespace device::coap {
namespace {

constexpr uint32_t kSequenceMask = 0xFFFFFF;
constexpr uint32_t kHalfRange = 1u << 23;
constexpr Clock::duration kReorderWindow = std::chrono::seconds(128);

bool IsSuccess(uint8_t code) { return (code >> 5) == 2; }

}  // namespace

bool IsNewerNotification(uint32_t v1, TimePoint t1, uint32_t v2, TimePoint t2) {
  v1 &= kSequenceMask;
  v2 &= kSequenceMask;
  return (v1 < v2 && v2 - v1 < kHalfRange) || (v1 > v2 && v1 - v2 > kHalfRange) || t2 > t1 + kReorderWindow;
}

Observation::Observation(std::string path, MessageToken token, Clock::duration rate, Clock::duration margin)
    : path_(std::move(path)), token_(token), rate_(std::max(rate, Clock::duration::zero())), margin_(margin) {}

void Observation::Start(TimePoint now) {
  if (state_ == State::kEnded) return;
  Register(now);
}

void Observation::Ask(Asked what) {
  Request request;
  request.method = Request::Method::kGet;
  request.path = path_;
  if (what == Asked::kRegister) {
    request.observe = kObserveRegister;
    request.token = token_;
  }
  asked_ = what;
  retryAt_.reset();
  request_ = std::move(request);
}

void Observation::Register(TimePoint) {
  state_ = everRegistered_ || state_ == State::kReregistering ? State::kReregistering : State::kRegistering;
  Ask(Asked::kRegister);
}

void Observation::Retry(TimePoint now) {
  retryAt_ = now + rate_;
}

void Observation::Refresh(uint32_t sequence, std::optional<uint32_t> maxAge, TimePoint now) {
  lastSequence_ = sequence & kSequenceMask;
  lastTime_ = now;
  const Clock::duration age = maxAge ? Clock::duration(std::chrono::seconds(*maxAge)) : Clock::duration(kDefaultMaxAge);
  freshUntil_ = now + std::max(age, rate_) + margin_;
}

void Observation::OnResult(RequestResult result, TimePoint now) {
  const Asked asked = std::exchange(asked_, Asked::kNone);
  if (state_ == State::kEnded || asked == Asked::kNone) return;
  switch (asked) {
    case Asked::kRegister:
      if (result.ok() && IsSuccess(result->code) && result->observe) {
        state_ = State::kRegistered;
        everRegistered_ = true;
        Refresh(*result->observe, result->maxAge, now);
      } else if (result.ok() && IsSuccess(result->code)) {
        // The device does not offer observation of the resource: its owner polls it.
        state_ = State::kPolling;
      } else {
        // A failed read; the registration is tried again `rate` later.
        if (everRegistered_) state_ = State::kReregistering;
        Retry(now);
      }
      break;
    case Asked::kFetch:
      if (std::exchange(fetchAgain_, false) && state_ == State::kRegistered) {
        Ask(Asked::kFetch);
        return;  // the newer representation is fetched; this one is superseded
      }
      break;
    case Asked::kNone:
      break;
  }
  deliveryEnds_ = false;
  delivery_ = std::move(result);
}

Observation::Verdict Observation::OnNotification(const Message& message, TimePoint now) {
  if (!message.IsResponse() || message.IsEmpty()) return Verdict::kIgnored;
  // While the registration is being sent again, the old one may still be notifying; those
  // notifications carry the same token and are as good as any.
  if (state_ != State::kRegistered && state_ != State::kReregistering) return Verdict::kIgnored;
  if (!message.observe || !IsSuccess(message.code)) {
    // The device ended the observation (RFC 7641 3.2): the response stands, the registration
    // is renewed later unless one is on its way. An error code is no answer about the
    // resource but the end of the observation (a device that shuts down says 4.04).
    if (IsSuccess(message.code)) {
      deliveryEnds_ = false;
      delivery_ = Response{message.code, message.payload, message.observe, message.maxAge};
    } else {
      delivery_ = agentkit::Error::Format("the device ended the observation of '{}' ({}.{:02d})", path_,
                                          message.code >> 5, message.code & 0x1F);
      deliveryEnds_ = true;
    }
    if (asked_ != Asked::kRegister) {
      state_ = State::kReregistering;
      Retry(now);
    }
    return Verdict::kEnded;
  }
  if (state_ == State::kRegistered && !IsNewerNotification(lastSequence_, lastTime_, *message.observe, now)) {
    return Verdict::kStale;
  }
  if (state_ == State::kReregistering) {
    // A notification proves the registration alive; a retry still due is not needed.
    if (asked_ == Asked::kNone) {
      state_ = State::kRegistered;
      retryAt_.reset();
    }
  }
  Refresh(*message.observe, message.maxAge, now);
  if (message.block2 && message.block2->more) {
    if (asked_ == Asked::kFetch) {
      fetchAgain_ = true;
    } else if (asked_ == Asked::kNone && !request_) {
      Ask(Asked::kFetch);
    }
    return Verdict::kFetching;
  }
  deliveryEnds_ = false;
  delivery_ = Response{message.code, message.payload, message.observe, message.maxAge};
  return Verdict::kDelivered;
}

void Observation::OnTimer(TimePoint now) {
  if (state_ == State::kEnded || asked_ != Asked::kNone || request_) return;
  if (retryAt_) {
    if (now < *retryAt_) return;
    retryAt_.reset();
    if (everRegistered_) ++reregistrations_;
    Register(now);
    return;
  }
  if (state_ == State::kRegistered && now >= freshUntil_) {
    ++reregistrations_;
    state_ = State::kReregistering;
    Ask(Asked::kRegister);
  }
}

std::optional<Request> Observation::Deregister() {
  const bool held = state_ == State::kRegistered || state_ == State::kReregistering || asked_ == Asked::kRegister;
  state_ = State::kEnded;
  request_.reset();
  delivery_.reset();
  retryAt_.reset();
  asked_ = Asked::kNone;
  if (!held) return std::nullopt;
  Request request;
  request.method = Request::Method::kGet;
  request.path = path_;
  request.observe = kObserveDeregister;
  request.token = token_;
  return request;
}

std::optional<Request> Observation::TakeRequest() { return std::exchange(request_, std::nullopt); }

std::optional<RequestResult> Observation::TakeDelivery() {
  deliveryEnds_ = false;
  return std::exchange(delivery_, std::nullopt);
}

std::optional<TimePoint> Observation::Deadline() const {
  if (state_ == State::kEnded || asked_ != Asked::kNone || request_) return std::nullopt;
  if (retryAt_) return *retryAt_;
  if (state_ == State::kRegistered) return freshUntil_;
  return std::nullopt;
}

}  // namespace device::coap

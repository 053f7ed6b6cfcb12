// The observation state machine, driven step by step on a scripted clock: each case is a table
// of events and what the observation asks for and hands on after each.
#include "device/coap/observation.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace device::coap {
namespace {

using std::chrono::seconds;

constexpr MessageToken kToken = {1, 2, 3, 4, 5, 6, 7, 8};
const TimePoint kT0 = TimePoint{} + std::chrono::hours(1);
// The rate is both the floor under Max-Age for freshness and the wait before a failed registration
// is tried again. The margin is added to freshness but not to retries: a failure at 35 s is due
// again at 45 s.
constexpr seconds kRate{10};
constexpr seconds kMargin{5};
constexpr uint8_t kServiceUnavailable = MakeCode(5, 3);

// One event of a script.
struct Step {
  // kResult is an answer to a request, be it a registration or the fetch of a whole body, and
  // kFailure is such a request timing out; kNotify is a message the device sends on its own.
  enum class Kind { kStart, kResult, kFailure, kNotify, kTimer, kDeregister };
  int at = 0;  // seconds after kT0
  Kind kind = Kind::kStart;
  std::optional<uint32_t> observe{};  // of a result or notification
  std::string body{};
  uint8_t code = codes::kContent;
  // Unset means the default of 60, so a result at 0 s is due at 0 + 60 + 5 = 65.
  std::optional<uint32_t> maxAge{};
  bool moreBlocks = false;  // a notification with Block2 0/1
  // Expected afterwards.
  std::string asks{};     // "", "register", "poll", "fetch", "deregister"
  std::string hands{};    // "", a body, "error", "code <n>", or the text of an ended observation
  Observation::State state = Observation::State::kRegistering;
  // Leaving it out demands that no deadline is pending; it does not skip the check.
  std::optional<int> deadline{};  // seconds after kT0
};

using K = Step::Kind;
using S = Observation::State;

// The token is part of the match, since deregistering has to carry the token of the registration.
// A fetch of a whole body has neither Observe nor token, so it too reads "poll", and a request of
// another shape gives a text no script expects.
std::string Describe(const std::optional<Request>& request) {
  if (!request) return "";
  if (request->observe == kObserveRegister && request->token == kToken) return "register";
  if (request->observe == kObserveDeregister && request->token == kToken) return "deregister";
  if (!request->observe && !request->token) return "poll";
  return "unexpected request";
}

// Turns a delivery into one comparable text. The error that ends an observation is kept word for
// word, while others shrink to "error". A delivered empty body reads "" just like no delivery, so
// scripts need non-empty bodies to tell the two apart.
std::string Describe(const std::optional<RequestResult>& delivered) {
  if (!delivered) return "";
  if (!delivered->ok()) return delivered->error().Text().rfind("the device ended", 0) == 0 ? delivered->error().Text() : "error";
  if ((*delivered)->code != codes::kContent) return fmt::format("code {}", (*delivered)->code);
  return std::string((*delivered)->BodyText());
}

Message Notification(const Step& step) {
  Message message;
  message.type = MessageType::kNonConfirmable;
  message.code = step.code;
  message.token.assign(kToken.begin(), kToken.end());
  message.observe = step.observe;
  message.maxAge = step.maxAge;
  message.payload.assign(step.body.begin(), step.body.end());
  if (step.moreBlocks) message.block2 = BlockOption{0, true, 4};
  return message;
}

struct Script {
  std::string name;
  std::vector<Step> steps;
};

// Runs one Observation through all steps, so each step builds on the state the earlier ones left.
// After every event it takes what the observation asks and hands on, then compares state and
// deadline. Time enters only as the now argument, so nothing waits.
void Play(const Script& script) {
  Observation observation("/temp", kToken, kRate, kMargin);
  for (size_t i = 0; i < script.steps.size(); ++i) {
    const Step& step = script.steps[i];
    SCOPED_TRACE(fmt::format("{}: step {} at {}s", script.name, i, step.at));
    const TimePoint now = kT0 + seconds(step.at);
    std::string asks;
    switch (step.kind) {
      case K::kStart:
        observation.Start(now);
        break;
      case K::kResult:
        // While a fetch is under way, a newer block-wise notification asks for nothing at once.
        // The result that then arrives ("whole 2") is dropped and a second fetch is asked for,
        // whose body is handed on.
        observation.OnResult(Response{step.code, {step.body.begin(), step.body.end()}, step.observe, step.maxAge}, now);
        break;
      case K::kFailure:
        observation.OnResult(agentkit::Error::WithCode(agentkit::Code::kDeadlineExceeded, "request timed out"), now);
        break;
      case K::kNotify:
        // A dropped notification must not refresh anything: after 102 at 1 s, the late 101 leaves
        // the deadline at 66. Once polling or ended, the observation ignores notifications
        // altogether.
        observation.OnNotification(Notification(step), now);
        break;
      case K::kTimer:
        // With no deadline the timer still fires, which shows that a polling observation does
        // nothing on it. A script that fires a timer early stops here, as its later steps would
        // mean nothing.
        if (const auto due = observation.Deadline()) {
          ASSERT_LE(*due, now) << "the timer is not due yet";
        }
        observation.OnTimer(now);
        break;
      case K::kDeregister:
        // Deregister returns its request directly instead of leaving it for TakeRequest, and
        // returns none when the resource was polled.
        asks = Describe(observation.Deregister());
        break;
    }
    if (step.kind != K::kDeregister) asks = Describe(observation.TakeRequest());
    EXPECT_EQ(asks, step.asks);
    EXPECT_EQ(Describe(observation.TakeDelivery()), step.hands);
    EXPECT_EQ(observation.GetState(), step.state);
    // The deadline counts from the notification, not from the fetch that completes it: block-wise
    // news at 1 s with its body at 2 s is due at 1 + 60 + 5 = 66. While the fetch runs there is
    // none.
    const std::optional<TimePoint> deadline = observation.Deadline();
    EXPECT_EQ(deadline, step.deadline ? std::optional<TimePoint>(kT0 + seconds(*step.deadline)) : std::nullopt);
  }
}

// Freshness: max(Max-Age, rate) + margin after the last notification; Max-Age 60 by default.
const std::vector<Script>& Scripts() {
  // Max-Age 30 at 3 s is due at 3 + 30 + 5 = 38, but Max-Age 2 at 4 s is raised to the rate: 4 +
  // 10 + 5 = 19. Sequence numbers are compared within one registration: 2 after 9000 is accepted
  // because it answers a new registration, while a plain notification with it would be dropped as
  // old. The 128 s limit is exclusive: a lower number at 128 s is dropped, and at 129 s it is
  // taken and due at 129 + 300 + 5 = 434.
  static const std::vector<Script> scripts = {
      {"registration, then notifications",
       {{.kind = K::kStart, .asks = "register"},
        {.kind = K::kResult, .observe = 7, .body = "20", .hands = "20", .state = S::kRegistered, .deadline = 65},
        {.at = 3, .kind = K::kNotify, .observe = 8, .body = "21", .maxAge = 30, .hands = "21", .state = S::kRegistered,
         .deadline = 38},
        {.at = 4, .kind = K::kNotify, .observe = 9, .body = "22", .maxAge = 2, .hands = "22", .state = S::kRegistered,
         .deadline = 19}}},
      {"no Observe option: the owner polls it, the observation asks nothing more",
       {{.kind = K::kStart, .asks = "register"},
        {.at = 1, .kind = K::kResult, .body = "5", .hands = "5", .state = S::kPolling},
        {.at = 11, .kind = K::kTimer, .state = S::kPolling},
        {.at = 12, .kind = K::kNotify, .observe = 3, .body = "x", .state = S::kPolling}}},
      {"reordered notifications are dropped",
       {{.kind = K::kStart, .asks = "register"},
        {.kind = K::kResult, .observe = 100, .body = "a", .hands = "a", .state = S::kRegistered, .deadline = 65},
        {.at = 1, .kind = K::kNotify, .observe = 102, .body = "c", .hands = "c", .state = S::kRegistered, .deadline = 66},
        {.at = 2, .kind = K::kNotify, .observe = 101, .body = "b", .state = S::kRegistered, .deadline = 66},
        {.at = 2, .kind = K::kNotify, .observe = 102, .body = "c", .state = S::kRegistered, .deadline = 66},
        // Far ahead by more than half the number space counts as behind.
        {.at = 3, .kind = K::kNotify, .observe = 102 + (1u << 23) + 1, .body = "far", .state = S::kRegistered,
         .deadline = 66}}},
      {"after 128 s any sequence number is newer",
       {{.kind = K::kStart, .asks = "register"},
        {.kind = K::kResult, .observe = 500, .body = "a", .maxAge = 300, .hands = "a", .state = S::kRegistered,
         .deadline = 305},
        {.at = 128, .kind = K::kNotify, .observe = 20, .body = "early", .maxAge = 300, .state = S::kRegistered,
         .deadline = 305},
        {.at = 129, .kind = K::kNotify, .observe = 20, .body = "b", .maxAge = 300, .hands = "b",
         .state = S::kRegistered, .deadline = 434}}},
      {"24-bit wrap",
       {{.kind = K::kStart, .asks = "register"},
        {.kind = K::kResult, .observe = 0xFFFFFE, .body = "a", .hands = "a", .state = S::kRegistered, .deadline = 65},
        {.at = 1, .kind = K::kNotify, .observe = 0xFFFFFF, .body = "b", .hands = "b", .state = S::kRegistered,
         .deadline = 66},
        {.at = 2, .kind = K::kNotify, .observe = 0, .body = "c", .hands = "c", .state = S::kRegistered, .deadline = 67},
        {.at = 3, .kind = K::kNotify, .observe = 1, .body = "d", .hands = "d", .state = S::kRegistered, .deadline = 68},
        {.at = 4, .kind = K::kNotify, .observe = 0xFFFFFF, .body = "old", .state = S::kRegistered, .deadline = 68}}},
      {"Max-Age expiry re-registers; a device that rebooted starts its numbers afresh",
       {{.kind = K::kStart, .asks = "register"},
        {.kind = K::kResult, .observe = 9000, .body = "a", .maxAge = 20, .hands = "a", .state = S::kRegistered,
         .deadline = 25},
        {.at = 25, .kind = K::kTimer, .asks = "register", .state = S::kReregistering},
        {.at = 26, .kind = K::kResult, .observe = 2, .body = "b", .maxAge = 20, .hands = "b", .state = S::kRegistered,
         .deadline = 51},
        {.at = 27, .kind = K::kNotify, .observe = 3, .body = "c", .maxAge = 20, .hands = "c", .state = S::kRegistered,
         .deadline = 52}}},
      {"a re-registration that times out is a failed read, retried at the rate",
       {{.kind = K::kStart, .asks = "register"},
        {.kind = K::kResult, .observe = 1, .body = "a", .maxAge = 1, .hands = "a", .state = S::kRegistered,
         .deadline = 15},
        {.at = 15, .kind = K::kTimer, .asks = "register", .state = S::kReregistering},
        {.at = 35, .kind = K::kFailure, .hands = "error", .state = S::kReregistering, .deadline = 45},
        {.at = 45, .kind = K::kTimer, .asks = "register", .state = S::kReregistering},
        {.at = 46, .kind = K::kResult, .observe = 1, .body = "b", .maxAge = 1, .hands = "b", .state = S::kRegistered,
         .deadline = 61}}},
      {"a failed first registration is retried at the rate",
       {{.kind = K::kStart, .asks = "register"},
        {.at = 2, .kind = K::kFailure, .hands = "error", .state = S::kRegistering, .deadline = 12},
        {.at = 12, .kind = K::kTimer, .asks = "register", .state = S::kRegistering},
        {.at = 12, .kind = K::kResult, .code = kServiceUnavailable, .hands = "code 163", .state = S::kRegistering,
         .deadline = 22}}},
      {"an error notification ends the registration at the device (one that shuts down says 4.04)",
       {{.kind = K::kStart, .asks = "register"},
        {.kind = K::kResult, .observe = 4, .body = "a", .hands = "a", .state = S::kRegistered, .deadline = 65},
        {.at = 5, .kind = K::kNotify, .code = codes::kNotFound,
         .hands = "the device ended the observation of '/temp' (4.04)", .state = S::kReregistering, .deadline = 15},
        {.at = 15, .kind = K::kTimer, .asks = "register", .state = S::kReregistering}}},
      {"block-wise notifications are fetched whole, the latest winning",
       {{.kind = K::kStart, .asks = "register"},
        {.kind = K::kResult, .observe = 1, .body = "a", .hands = "a", .state = S::kRegistered, .deadline = 65},
        {.at = 1, .kind = K::kNotify, .observe = 2, .body = "first block", .moreBlocks = true, .asks = "poll",
         .state = S::kRegistered},
        {.at = 1, .kind = K::kNotify, .observe = 3, .body = "newer block", .moreBlocks = true,
         .state = S::kRegistered},
        {.at = 2, .kind = K::kResult, .body = "whole 2", .asks = "poll", .state = S::kRegistered},
        {.at = 2, .kind = K::kResult, .body = "whole 3", .hands = "whole 3", .state = S::kRegistered, .deadline = 66}}},
      {"deregistration ends the observation",
       {{.kind = K::kStart, .asks = "register"},
        {.kind = K::kResult, .observe = 1, .body = "a", .hands = "a", .state = S::kRegistered, .deadline = 65},
        {.at = 1, .kind = K::kDeregister, .asks = "deregister", .state = S::kEnded},
        {.at = 2, .kind = K::kNotify, .observe = 2, .body = "late", .state = S::kEnded},
        {.at = 3, .kind = K::kResult, .observe = 1, .body = "late", .state = S::kEnded}}},
      {"a polled resource needs no deregistration",
       {{.kind = K::kStart, .asks = "register"},
        {.kind = K::kResult, .body = "a", .hands = "a", .state = S::kPolling},
        {.at = 1, .kind = K::kDeregister, .state = S::kEnded}}},
  };
  return scripts;
}

class ObservationScript : public ::testing::TestWithParam<size_t> {};

TEST_P(ObservationScript, Runs) { Play(Scripts()[GetParam()]); }

// The parameter is an index into Scripts(), so a script added to the table becomes a test of its
// own with no change here.
INSTANTIATE_TEST_SUITE_P(Scripts, ObservationScript, ::testing::Range<size_t>(0, Scripts().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           // GoogleTest accepts only letters, digits and underscores in parameter
                           // names, and they must be unique: "24-bit wrap" becomes "24_bit_wrap",
                           // so two scripts must not differ in punctuation alone.
                           std::string name = Scripts()[info.param].name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

struct SequenceCase {
  uint32_t v1;
  uint32_t v2;
  int secondsLater;
  bool newer;
};

// A number counts as newer when it is ahead by less than 2^23 in 24-bit wrapping order, or when
// more than 128 s have passed, and then even an equal one does. Exactly 2^23 apart, neither is
// newer in either direction. From 2^23 + 1 to 0 the wrapped distance is 2^24 - (2^23 + 1) = 2^23 -
// 1, so 0 is newer.
TEST(IsNewerNotification, FollowsTheSequenceRule) {
  const SequenceCase cases[] = {
      {1, 2, 0, true},
      {2, 1, 0, false},
      {5, 5, 0, false},
      {5, 5, 129, true},
      {5, 4, 128, false},
      {0xFFFFFF, 0, 0, true},
      {0, 0xFFFFFF, 0, false},
      {0, (1u << 23) - 1, 0, true},
      {0, 1u << 23, 0, false},
      {1u << 23, 0, 0, false},
      {(1u << 23) + 1, 0, 0, true},
  };
  for (const SequenceCase& c : cases) {
    EXPECT_EQ(IsNewerNotification(c.v1, kT0, c.v2, kT0 + seconds(c.secondsLater)), c.newer)
        << c.v1 << " then " << c.v2 << " " << c.secondsLater << "s later";
  }
}

}  // namespace
}  // namespace device::coap

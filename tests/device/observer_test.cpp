// The observer of one device against a scripted observable device, on the loop's manual clock:
// notifications become readings, stale ones are dropped, silence re-registers, the fallback to
// polling, block-wise notifications, a slow receiver, deregistration and unknown tokens.
#include "device/observer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "agentkit/logger/logger.h"
#include "device/metrics.h"
#include "device/coap/connection.h"
#include "device/coap/clock.h"
#include "device/encoding/converter.h"
#include "tests/support/coap_profiles.h"
#include "tests/support/poll_until.h"
#include "tests/support/raw_coap_device.h"
#include "tests/support/reading_receiver.h"

namespace device {
namespace {

using namespace std::chrono_literals;
using agentkit::metrics::Index;
using device::ObserveState;
using coap::MessageType;
using tests::support::FastCoap;
using tests::support::PollUntil;
using tests::support::RawCoapDevice;
using tests::support::Receiver;
using Notice = RawCoapDevice::Notice;

constexpr auto kRate = 10s;
constexpr auto kMargin = 5000ms;

double ValueOf(const Reading& reading) {
  if (!reading.values || !reading.values->contains("temp")) return -1;
  const double* value = reading.values->at("temp").As<double>();
  return value ? *value : -2;
}

int64_t Observed(ObserveState state) { return Metrics().observed[Index(state)].Value(); }

class ObserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dialled = coap::Connection::Dial(loop_, FastCoap(), device_.Address());
    ASSERT_FALSE(dialled.error()) << dialled.error().Text();
    connection_ = dialled.value();
    auto plan = std::make_shared<PollPlan>();
    plan->push_back({"temp", "temp", encoding::GetConverter(12).decode, {}, true});
    plan_->Set(std::move(plan));
  }
  void TearDown() override {
    if (observer_) Stop();
    if (connection_) connection_->Close(agentkit::runtime::ErrCanceled);
  }
  // `hold`: the receiver keeps each reading's ticket (a gateway that has not taken it yet).
  void Start(bool hold = false) {
    auto outlet = std::make_shared<const Outlet>(
        loop_, [this, hold](Reading r, std::shared_ptr<const void> t) {
          receiver_.Take(std::move(r), hold ? std::move(t) : nullptr);
        },
        nullptr);
    observer_ = std::make_shared<Observer>(connection_, kRate, kMargin, plan_, outlet,
                                           [this](const std::string& name, bool polled) {
                                             handedBack_.push_back({name, polled});
                                           },
                                           agentkit::logger::Logger());
    observer_->Start();
  }
  // Stops the observer; true once its deregistrations ended.
  bool Stop() {
    auto ended = std::make_shared<std::promise<void>>();
    loop_.Run([&] {
      loop_.AssertOnThread();
      observer_->Stop([ended] { ended->set_value(); });
    });
    observer_.reset();
    return ended->get_future().wait_for(5s) == std::future_status::ready;
  }
  // The requests the device got that are not acknowledgements or resets.
  std::vector<RawCoapDevice::Received> Gets() {
    std::vector<RawCoapDevice::Received> gets;
    for (auto& received : device_.Requests()) {
      if (received.message.code == 1) gets.push_back(received);
    }
    return gets;
  }
  // Waits for the device to have received a datagram of `type` with message id `mid`.
  bool Received(MessageType type, uint16_t mid) {
    return PollUntil([&] {
      for (auto& received : device_.Requests()) {
        if (received.message.type == type && received.message.mid == mid) return true;
      }
      return false;
    });
  }
  // What the observer handed back to the poller, in order (read on the loop).
  std::vector<std::pair<std::string, bool>> HandedBack() {
    std::vector<std::pair<std::string, bool>> copy;
    loop_.Run([&] { copy = handedBack_; });
    return copy;
  }
  // The next reading; fails the test when none comes.
  Reading Next() {
    const size_t want = ++taken_;
    EXPECT_TRUE(receiver_.WaitFor(want, 5s)) << "reading " << want << " did not come";
    return receiver_.Count() >= want ? receiver_.At(want - 1) : Reading{};
  }

  coap::ManualTime time_;
  coap::EventLoop loop_{"test-io", time_};
  RawCoapDevice device_;
  std::shared_ptr<coap::Connection> connection_;
  std::shared_ptr<PlanHolder> plan_ = std::make_shared<PlanHolder>();
  std::shared_ptr<Observer> observer_;
  Receiver receiver_;
  size_t taken_ = 0;
  std::vector<std::pair<std::string, bool>> handedBack_;  // loop thread only
};

TEST_F(ObserverTest, NotificationsBecomeReadingsAndStaleOnesAreDropped) {
  device_.SetObservable(true, 5);
  device_.SetPayload("20.5");
  const int64_t registered = Observed(ObserveState::kRegistered);
  Start();
  EXPECT_EQ(ValueOf(Next()), 20.5);
  ASSERT_EQ(Gets().size(), 1u);
  EXPECT_EQ(Gets()[0].message.observe, 0u);
  EXPECT_TRUE(PollUntil([&] { return Observed(ObserveState::kRegistered) == registered + 1; }));

  struct Case {
    MessageType type;
    uint32_t sequence;
    const char* payload;
    bool delivered;
  } cases[] = {
      {MessageType::kConfirmable, 6, "21", true},
      {MessageType::kNonConfirmable, 7, "22", true},
      {MessageType::kNonConfirmable, 6, "1", false},   // reordered
      {MessageType::kConfirmable, 7, "2", false},      // repeated
      {MessageType::kNonConfirmable, 9, "23", true},
  };
  const uint64_t notifications = Metrics().notifications.Value();
  uint16_t mid = 0x100;
  for (const Case& c : cases) {
    ASSERT_TRUE(device_.Notify({.type = c.type, .sequence = c.sequence, .payload = c.payload, .mid = ++mid}));
    // A confirmable notification is acknowledged, whether it is taken or not.
    if (c.type == MessageType::kConfirmable) {
      EXPECT_TRUE(Received(MessageType::kAcknowledgement, mid));
    }
    if (c.delivered) {
      EXPECT_EQ(ValueOf(Next()), std::stod(c.payload)) << c.sequence;
    }
  }
  EXPECT_EQ(receiver_.Count(), taken_) << "a stale notification was delivered";
  EXPECT_EQ(Metrics().notifications.Value(), notifications + std::size(cases));
  EXPECT_EQ(Gets().size(), 1u) << "notifications need no request";
}

// The registration's answer is the first reading; then the property goes back to the poller and
// the observer asks nothing more.
TEST_F(ObserverTest, AResourceWithoutObserveIsHandedBackToThePoller) {
  device_.SetPayload("7");
  const int64_t polling = Observed(ObserveState::kPolling);
  Start();
  EXPECT_EQ(ValueOf(Next()), 7);
  EXPECT_TRUE(PollUntil([&] { return Observed(ObserveState::kPolling) == polling + 1; }));
  time_.Advance(0s);  // the loop settles
  EXPECT_EQ(HandedBack(), (std::vector<std::pair<std::string, bool>>{{"temp", true}}));
  time_.Advance(3 * kRate);
  EXPECT_EQ(connection_->MessagesSentForTesting(), 1u) << "the observer polls nothing itself";

  // A plan that changes the property's path starts it over: the poller gives it up and the
  // new registration is tried (this device answers it without Observe again).
  auto plan = std::make_shared<PollPlan>();
  plan->push_back({"temp", "other", encoding::GetConverter(12).decode, {}, true});
  plan_->Set(std::move(plan));
  observer_->Sync();
  EXPECT_EQ(ValueOf(Next()), 7);
  time_.Advance(0s);  // the loop settles
  EXPECT_EQ(HandedBack(),
            (std::vector<std::pair<std::string, bool>>{{"temp", true}, {"temp", false}, {"temp", true}}));
}

TEST_F(ObserverTest, SilenceReregistersAndARebootedDeviceIsFollowed) {
  device_.SetObservable(true, 9000, 20);  // Max-Age 20 s: fresh for 25 s
  device_.SetPayload("1");
  const uint64_t reregistrations = Metrics().reregistrations.Value();
  Start();
  EXPECT_EQ(ValueOf(Next()), 1);
  const std::vector<uint8_t> token = device_.ObserverToken();
  time_.Advance(24999ms);
  EXPECT_EQ(Gets().size(), 1u) << "re-registered too early";
  // The device reboots: its numbers start again, far below the last one.
  device_.SetObservable(true, 3, 20);
  device_.SetPayload("2");
  time_.Advance(1ms);
  EXPECT_EQ(ValueOf(Next()), 2);
  ASSERT_EQ(Gets().size(), 2u);
  EXPECT_EQ(Gets()[1].message.observe, 0u);
  EXPECT_EQ(Gets()[1].message.token, token) << "re-registered on the same token";
  EXPECT_EQ(Metrics().reregistrations.Value(), reregistrations + 1);
  ASSERT_TRUE(device_.Notify({.sequence = 4, .payload = "3"}));
  EXPECT_EQ(ValueOf(Next()), 3);
}

TEST_F(ObserverTest, AFailedReregistrationIsAFailedReadRetriedAtTheRate) {
  device_.SetObservable(true, 1, 1);  // fresh for max(1 s, rate) + margin = 15 s
  Start();
  Next();
  device_.SetSilent(true);
  time_.Advance(15s);
  // The re-registration goes unanswered through its retransmissions (0.1 + 0.15 + 0.2 s).
  ASSERT_TRUE(device_.WaitForRequests(2, 5s));
  for (int step = 0; step < 3; ++step) {
    time_.Advance(250ms);
  }
  const Reading failed = Next();
  EXPECT_FALSE(failed.values && failed.values->contains("temp"));
  EXPECT_TRUE(failed.error);
  // Every copy of the unanswered registration has reached the device before it answers again
  // (the registration and the re-registration with its two repetitions): a late copy would be
  // answered, and its answer would pass for a notification.
  ASSERT_TRUE(PollUntil([&] { return Gets().size() == 4; }));
  device_.SetSilent(false);
  const size_t sent = Gets().size();
  time_.Advance(kRate);
  EXPECT_EQ(ValueOf(Next()), 1);
  EXPECT_EQ(Gets().size(), sent + 1);
}

TEST_F(ObserverTest, BlockWiseNotificationsAreFetchedWhole) {
  device_.SetObservable(true, 1);
  device_.SetPayload("1");
  Start();
  EXPECT_EQ(ValueOf(Next()), 1);
  const std::vector<uint8_t> token = device_.ObserverToken();
  device_.SetPayload("42.5");
  ASSERT_TRUE(device_.Notify({.sequence = 2, .payload = "0123456789abcdef", .block2 = coap::BlockOption{0, true, 0}}));
  EXPECT_EQ(ValueOf(Next()), 42.5);
  ASSERT_EQ(Gets().size(), 2u);
  EXPECT_FALSE(Gets()[1].message.observe);
  EXPECT_NE(Gets()[1].message.token, token);
}

TEST_F(ObserverTest, ASlowReceiverGetsTheLatestValue) {
  device_.SetObservable(true, 1);
  device_.SetPayload("1");
  Start(/*hold=*/true);
  EXPECT_EQ(ValueOf(Next()), 1);
  const uint64_t notifications = Metrics().notifications.Value();
  const uint64_t replaced = Metrics().notificationsReplaced.Value();
  for (uint32_t sequence = 2; sequence <= 4; ++sequence) {
    ASSERT_TRUE(device_.Notify({.sequence = sequence, .payload = std::to_string(sequence)}));
  }
  ASSERT_TRUE(PollUntil([&] { return Metrics().notifications.Value() == notifications + 3; }));
  time_.Advance(0s);  // the loop settles
  EXPECT_EQ(receiver_.Count(), 1u) << "nothing goes while the gateway holds the last reading";
  receiver_.ReleaseAll();
  EXPECT_EQ(ValueOf(Next()), 4);
  EXPECT_EQ(Metrics().notificationsReplaced.Value(), replaced + 2);
  receiver_.ReleaseAll();
  time_.Advance(0s);  // the loop settles
  EXPECT_EQ(receiver_.Count(), 2u);
}

TEST_F(ObserverTest, StopDeregistersAndLaterNotificationsAreReset) {
  device_.SetObservable(true, 1);
  Start();
  Next();
  const std::vector<uint8_t> token = device_.ObserverToken();
  // A token the agent never used is reset, even on a non-confirmable notification.
  ASSERT_TRUE(device_.Notify({.type = MessageType::kNonConfirmable, .sequence = 2, .token = std::vector<uint8_t>(8, 9),
                              .mid = 0x200}));
  EXPECT_TRUE(Received(MessageType::kReset, 0x200));

  ASSERT_TRUE(Stop());
  const auto gets = Gets();
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1].message.observe, 1u);
  EXPECT_EQ(gets[1].message.token, token);
  // The device kept the observation anyway: its next notification is reset.
  ASSERT_TRUE(device_.Notify(
      {.type = MessageType::kConfirmable, .sequence = 3, .payload = "9", .token = token, .mid = 0x201}));
  EXPECT_TRUE(Received(MessageType::kReset, 0x201));
  EXPECT_EQ(receiver_.Count(), 1u);
}

}  // namespace
}  // namespace device

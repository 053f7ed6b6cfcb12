// The poller of one device on an event loop: readings in order, the bound on undelivered
// readings under a slow receiver, and stopping from inside a delivery.
#include "device/poller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "device/metrics.h"
#include "agentkit/runtime/scope.h"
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
using agentkit::runtime::Scope;
using tests::support::FastCoap;
using tests::support::PollUntil;
using tests::support::RawCoapDevice;
using tests::support::Receiver;

std::shared_ptr<const Outlet> OutletOf(const std::shared_ptr<coap::Connection>& connection, Outlet::Deliver deliver,
                                       std::shared_ptr<agentkit::runtime::UplinkWindow> window = nullptr) {
  return std::make_shared<const Outlet>(connection->Loop(), std::move(deliver), std::move(window));
}

// Readings of one source with the receiver at a time.
constexpr int kInFlight = 1;

class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dialled = coap::Connection::Dial(loop_, FastCoap(), device_.Address());
    ASSERT_FALSE(dialled.error()) << dialled.error().Text();
    connection_ = dialled.value();
    auto plan = std::make_shared<PollPlan>();
    plan->push_back({"temp", "temp", encoding::GetConverter(12).decode, {}});
    plan_->Set(std::move(plan));
  }
  void TearDown() override {
    if (poller_) poller_->Stop();
    if (connection_) connection_->Close(agentkit::runtime::ErrCanceled);
  }
  void Start(std::chrono::nanoseconds rate, Outlet::Deliver deliver) {
    poller_ = std::make_shared<Poller>(connection_, rate, plan_, OutletOf(connection_, std::move(deliver)));
    poller_->Start();
  }

  RawCoapDevice device_;
  coap::ManualTime time_;
  coap::EventLoop loop_{"test-io", time_};
  std::shared_ptr<coap::Connection> connection_;
  std::shared_ptr<PlanHolder> plan_ = std::make_shared<PlanHolder>();
  std::shared_ptr<Poller> poller_;
  Receiver receiver_;
};

TEST_F(PollerTest, ReadingsCarryTheDecodedValues) {
  device_.SetPayload("21.5");
  Start(1ms, [this](device::Reading r, std::shared_ptr<const void> t) { receiver_.Take(std::move(r), std::move(t)); });
  ASSERT_TRUE(receiver_.WaitFor(1, 5s));
  device::Reading first = receiver_.At(0);
  EXPECT_FALSE(first.error) << first.error.Text();
  ASSERT_TRUE(first.values);
  ASSERT_TRUE(first.values->contains("temp"));
  receiver_.ReleaseAll();
}

// At rate 0 each poll follows the delivery of the last reading; that is no wait for the gateway.
TEST_F(PollerTest, SlowReceiverHoldsThePollsAtTheBoundUntilOneIsDelivered) {
  const uint64_t heldBefore = device::Metrics().pollsHeld.Value();
  Start(0ms, [this](device::Reading r, std::shared_ptr<const void> t) { receiver_.Take(std::move(r), std::move(t)); });
  ASSERT_TRUE(receiver_.WaitFor(kInFlight, 5s));
  // The last delivery's task decides whether the next poll starts: once the loop has settled, a
  // held poller has sent nothing more.
  time_.Advance(0s);
  EXPECT_EQ(receiver_.Count(), static_cast<size_t>(kInFlight));
  EXPECT_EQ(connection_->MessagesSentForTesting(), static_cast<uint64_t>(kInFlight));
  receiver_.ReleaseOne();
  ASSERT_TRUE(receiver_.WaitFor(kInFlight + 1, 5s));
  receiver_.ReleaseAll();
  EXPECT_EQ(device::Metrics().pollsHeld.Value(), heldBefore);
}

TEST_F(PollerTest, StopFromInsideADeliveryEndsThePolling) {
  std::promise<void> stopped;
  int deliveries = 0;
  Start(0ms, [&](device::Reading, std::shared_ptr<const void>) {
    if (++deliveries == 2) {
      poller_->Stop();
      stopped.set_value();
    }
  });
  ASSERT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);
  time_.Advance(0s);
  EXPECT_EQ(deliveries, 2);
  EXPECT_EQ(connection_->MessagesSentForTesting(), 2u) << "no poll after the stop";
}

TEST_F(PollerTest, NoDeliveryAfterStopReturns) {
  std::atomic<bool> stopped{false};
  std::atomic<int> late{0};
  Start(0ms, [&](device::Reading, std::shared_ptr<const void>) {
    if (stopped) ++late;
  });
  ASSERT_TRUE(device_.WaitForRequests(20, 5s));
  poller_->Stop();
  stopped = true;
  // Answers to requests still in flight come back through the loop: let them.
  device_.WaitForRequests(device_.Requests().size() + 1, 50ms);
  time_.Advance(0s);
  EXPECT_EQ(late.load(), 0);
}

// Silent devices (whose requests only time out) hold up nobody else: on a manual clock, every
// answering device is polled at its rate however many silent ones share the loop, and
// stopping them all returns promptly.
TEST(PollerFairnessTest, SilentDevicesHoldUpNobodyElse) {
  coap::ManualTime time;
  coap::EventLoop loop("test-io", time);
  RawCoapDevice answering;
  RawCoapDevice silent;
  silent.SetSilent(true);
  auto plan = std::make_shared<PlanHolder>();
  plan->Set(std::make_shared<PollPlan>(PollPlan{{"temp", "temp", encoding::GetConverter(12).decode, {}}}));
  constexpr int kAnswering = 100;
  constexpr int kSilent = 20;
  std::vector<std::atomic<int>> readings(kAnswering + kSilent);
  std::vector<std::shared_ptr<Poller>> pollers;
  std::vector<std::shared_ptr<coap::Connection>> connections;
  for (int i = 0; i < kAnswering + kSilent; ++i) {
    const std::string address = i < kAnswering ? answering.Address() : silent.Address();
    auto dialled = coap::Connection::Dial(loop, FastCoap(), address);
    ASSERT_FALSE(dialled.error()) << dialled.error().Text();
    connections.push_back(dialled.value());
    pollers.push_back(std::make_shared<Poller>(
        dialled.value(), 200ms, plan,
        OutletOf(dialled.value(), [&readings, i](device::Reading, std::shared_ptr<const void>) { ++readings[i]; })));
    pollers.back()->Start();
  }
  auto answered = [&](int polls) {
    for (int i = 0; i < kAnswering; ++i) {
      if (readings[i].load() < polls) return false;
    }
    return true;
  };
  // The answers travel in real time; the polls fall due on the manual clock only.
  for (int poll = 1; poll <= 5; ++poll) {
    ASSERT_TRUE(PollUntil([&] { return answered(poll); }, 10s)) << "poll " << poll;
    time.Advance(200ms);
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto& poller : pollers) poller->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  for (auto& connection : connections) connection->Close(agentkit::runtime::ErrCanceled);
}

// Pollers reading "temp" from raw test devices, on a loop that runs on a manual clock.
class PollerCadenceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& poller : pollers_) poller->Stop();
    for (auto& connection : connections_) connection->Close(agentkit::runtime::ErrCanceled);
  }
  // Null (and the test failed) when the device cannot be dialled.
  std::shared_ptr<coap::Connection> Dial(RawCoapDevice& device) {
    auto dialled = coap::Connection::Dial(loop_, FastCoap(), device.Address());
    EXPECT_FALSE(dialled.error()) << dialled.error().Text();
    if (dialled.error()) return nullptr;
    connections_.push_back(dialled.value());
    return dialled.value();
  }
  static std::shared_ptr<const PollPlan> Plan(bool observed) {
    return std::make_shared<PollPlan>(PollPlan{{"temp", "temp", encoding::GetConverter(12).decode, {}, observed}});
  }
  // `holdTickets`: the receiver keeps each reading undelivered until it releases it.
  std::shared_ptr<Poller> NewPoller(const std::shared_ptr<coap::Connection>& connection, bool holdTickets,
                                    std::shared_ptr<agentkit::runtime::UplinkWindow> window = nullptr,
                                    std::chrono::nanoseconds rate = 1s) {
    auto deliver = [this, holdTickets](device::Reading r, std::shared_ptr<const void> t) {
      receiver_.Take(std::move(r), holdTickets ? std::move(t) : nullptr);
    };
    pollers_.push_back(
        std::make_shared<Poller>(connection, rate, plan_, OutletOf(connection, deliver, std::move(window))));
    return pollers_.back();
  }

  coap::ManualTime time_;
  coap::EventLoop loop_{"test-io", time_};
  RawCoapDevice device_;
  RawCoapDevice second_;
  std::shared_ptr<PlanHolder> plan_ = [] {
    auto plan = std::make_shared<PlanHolder>();
    plan->Set(Plan(false));
    return plan;
  }();
  Receiver receiver_;
  std::vector<std::shared_ptr<coap::Connection>> connections_;
  std::vector<std::shared_ptr<Poller>> pollers_;
};

// The cadence rule (see Poller): the next poll falls due `rate` after the previous one ended,
// less how late the loop started that one (at most half the rate), at the end of its kSlot from
// kSlottedRate up. Times are from the first poll, which ends where it starts: the manual clock
// stands still while the device answers.
TEST_F(PollerCadenceTest, NextPollFollowsTheCadenceRule) {
  struct Case {
    const char* name;
    std::chrono::milliseconds rate;
    std::chrono::milliseconds offGrid;  // where the first poll starts within its slot
    std::chrono::milliseconds second;   // the clock moves here at once: the second poll starts
    std::chrono::milliseconds third;    // the third poll starts here, not a millisecond before
  } cases[] = {
      {"on time", 1000ms, 0ms, 1000ms, 2000ms},
      {"started late: keeps its place in the cycle", 1000ms, 0ms, 1300ms, 2000ms},
      {"started later than half the rate: half the rate after", 1000ms, 0ms, 1800ms, 2300ms},
      {"off the grid: at the end of the slot", 1000ms, 1ms, 1003ms, 2003ms},
      {"below the slotted rates: no slot", 100ms, 1ms, 100ms, 200ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = Dial(device_);
    ASSERT_TRUE(connection);
    // The clock to the start of a slot, then into it.
    const auto slot = std::chrono::duration_cast<coap::Clock::duration>(Poller::kSlot);
    time_.Advance((slot - time_.Now().time_since_epoch() % slot) % slot + c.offGrid);
    const coap::TimePoint first = time_.Now();
    const size_t before = receiver_.Count();
    auto poller = NewPoller(connection, /*holdTickets=*/false, nullptr, c.rate);
    poller->Start();
    ASSERT_TRUE(receiver_.WaitFor(before + 1, 5s));
    time_.Advance(first + c.second - time_.Now());
    EXPECT_EQ(connection->MessagesSentForTesting(), 2u);
    ASSERT_TRUE(receiver_.WaitFor(before + 2, 5s));
    time_.Advance(first + c.third - 1ms - time_.Now());
    EXPECT_EQ(connection->MessagesSentForTesting(), 2u) << "too early";
    time_.Advance(1ms);
    EXPECT_EQ(connection->MessagesSentForTesting(), 3u);
    ASSERT_TRUE(receiver_.WaitFor(before + 3, 5s));
    poller->Stop();
  }
}

// A poll that falls due while the last reading is undelivered waits for it, is counted as
// waiting, and starts the moment the reading is delivered rather than a whole rate later.
TEST_F(PollerCadenceTest, ADuePollWaitsForTheLastReadingAndStartsOnItsDelivery) {
  auto connection = Dial(device_);
  ASSERT_TRUE(connection);
  auto poller = NewPoller(connection, /*holdTickets=*/true);
  DeviceMetrics& metrics = Metrics();
  const int64_t waitingBefore = metrics.pollsWaitingForGateway.Value();
  const uint64_t heldBefore = metrics.pollsHeld.Value();
  poller->Start();
  ASSERT_TRUE(receiver_.WaitFor(1, 5s));
  time_.Advance(5s);  // due four seconds ago, and still waiting: no request, one held poll
  EXPECT_EQ(connection->MessagesSentForTesting(), 1u);
  EXPECT_EQ(metrics.pollsWaitingForGateway.Value(), waitingBefore + 1);
  EXPECT_EQ(metrics.pollsHeld.Value(), heldBefore + 1);

  receiver_.ReleaseOne();
  ASSERT_TRUE(receiver_.WaitFor(2, 5s)) << "the delivery starts the waiting poll without the clock moving";
  EXPECT_EQ(metrics.pollsWaitingForGateway.Value(), waitingBefore);
  receiver_.ReleaseAll();
  time_.Advance(999ms);
  EXPECT_EQ(connection->MessagesSentForTesting(), 2u) << "the next poll is a rate after this one";
  time_.Advance(1ms);
  EXPECT_EQ(connection->MessagesSentForTesting(), 3u);
  poller->Stop();
  EXPECT_EQ(metrics.pollsWaitingForGateway.Value(), waitingBefore);
}

// Two devices share a window of one reading: the second one's poll waits until the first one's
// reading has reached the gateway, then starts without waiting for the clock.
TEST_F(PollerCadenceTest, DevicesTakeTurnsWhenTheWindowIsFull) {
  auto one = Dial(device_);
  auto two = Dial(second_);
  ASSERT_TRUE(one && two);
  auto window = std::make_shared<agentkit::runtime::UplinkWindow>(1);
  NewPoller(one, /*holdTickets=*/true, window)->Start();
  ASSERT_TRUE(receiver_.WaitFor(1, 5s));
  NewPoller(two, /*holdTickets=*/true, window)->Start();
  time_.Advance(0s);
  EXPECT_EQ(two->MessagesSentForTesting(), 0u) << "the window is full";
  EXPECT_EQ(window->WaitingForTesting(), 1u);

  receiver_.ReleaseOne();
  ASSERT_TRUE(receiver_.WaitFor(2, 5s));
  EXPECT_EQ(two->MessagesSentForTesting(), 1u);
  receiver_.ReleaseAll();
}

// A plan whose properties are all observed leaves the poller idle, with no poll armed, until
// the plan changes.
TEST_F(PollerCadenceTest, APlanWithNothingToPollIdlesUntilWoken) {
  auto connection = Dial(device_);
  ASSERT_TRUE(connection);
  plan_->Set(Plan(/*observed=*/true));
  auto poller = NewPoller(connection, /*holdTickets=*/false);
  poller->Start();
  time_.Advance(1h);
  EXPECT_EQ(connection->MessagesSentForTesting(), 0u);
  EXPECT_EQ(receiver_.Count(), 0u) << "nothing polled, nothing delivered";
  plan_->Set(Plan(/*observed=*/false));
  poller->Wake();
  ASSERT_TRUE(receiver_.WaitFor(1, 5s));
  EXPECT_EQ(connection->MessagesSentForTesting(), 1u);
}

}  // namespace
}  // namespace device

// The poller of one device on an I/O shard: readings in order, the bound on undelivered
// readings under a slow receiver, and stopping from inside a delivery.
#include "device/poller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "agentkit/metrics/metrics.h"
#include "agentkit/runtime/scope.h"
#include "device/coap/connection.h"
#include "device/coap/io_shard.h"
#include "device/encoding/converter.h"
#include "tests/support/coap_profiles.h"
#include "tests/support/raw_coap_device.h"
#include "tests/support/reading_receiver.h"

namespace device {
namespace {

using namespace std::chrono_literals;
using agentkit::runtime::Scope;
using tests::support::FastCoap;
using tests::support::RawCoapDevice;
using tests::support::Receiver;

std::shared_ptr<const Outlet> OutletOf(const std::shared_ptr<coap::Connection>& connection, Outlet::Deliver deliver,
                                       std::shared_ptr<UplinkWindow> window = nullptr) {
  return std::make_shared<const Outlet>(connection->Shard(), std::move(deliver), std::move(window));
}

// Readings of one source with the receiver at a time.
constexpr int kInFlight = 1;

class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dialled = coap::Connection::Dial(shard_, FastCoap(), device_.Address());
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
  coap::IoShard shard_{"test-io"};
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
  const uint64_t heldBefore = agentkit::metrics::Global().pollsHeld.Value();
  Start(0ms, [this](device::Reading r, std::shared_ptr<const void> t) { receiver_.Take(std::move(r), std::move(t)); });
  ASSERT_TRUE(receiver_.WaitFor(kInFlight, 5s));
  // The last delivery's task decides whether the next poll starts: once it has run, a held
  // poller has sent nothing more.
  shard_.Run([] {});
  EXPECT_EQ(receiver_.Count(), static_cast<size_t>(kInFlight));
  EXPECT_EQ(connection_->MessagesSent(), static_cast<uint64_t>(kInFlight));
  receiver_.ReleaseOne();
  ASSERT_TRUE(receiver_.WaitFor(kInFlight + 1, 5s));
  receiver_.ReleaseAll();
  EXPECT_EQ(agentkit::metrics::Global().pollsHeld.Value(), heldBefore);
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
  shard_.Run([] {});
  EXPECT_EQ(deliveries, 2);
  EXPECT_EQ(connection_->MessagesSent(), 2u) << "no poll after the stop";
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
  // Answers to requests still in flight come back through the shard: let them.
  device_.WaitForRequests(device_.Requests().size() + 1, 50ms);
  shard_.Run([] {});
  EXPECT_EQ(late.load(), 0);
}

// Many devices on one shard, some of them silent: every answering device is still polled at
// about its rate, and stopping them all returns promptly.
TEST(PollerFairnessTest, SilentDevicesHoldUpNobodyElse) {
  coap::IoShard shard("test-io");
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
    auto dialled = coap::Connection::Dial(shard, FastCoap(), address);
    ASSERT_FALSE(dialled.error()) << dialled.error().Text();
    connections.push_back(dialled.value());
    pollers.push_back(std::make_shared<Poller>(
        dialled.value(), 200ms, plan,
        OutletOf(dialled.value(), [&readings, i](device::Reading, std::shared_ptr<const void>) { ++readings[i]; })));
    pollers.back()->Start();
  }
  std::this_thread::sleep_for(1000ms);
  const auto start = std::chrono::steady_clock::now();
  for (auto& poller : pollers) poller->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  for (int i = 0; i < kAnswering; ++i) EXPECT_GE(readings[i].load(), 2) << "device " << i << " of 5 expected";
  for (auto& connection : connections) connection->Close(agentkit::runtime::ErrCanceled);
}

// Pollers reading "temp" from raw test devices, on a shard that runs on a manual clock.
class PollerCadenceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& poller : pollers_) poller->Stop();
    for (auto& connection : connections_) connection->Close(agentkit::runtime::ErrCanceled);
  }
  // Null (and the test failed) when the device cannot be dialled.
  std::shared_ptr<coap::Connection> Dial(RawCoapDevice& device) {
    auto dialled = coap::Connection::Dial(shard_, FastCoap(), device.Address());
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
                                    std::shared_ptr<UplinkWindow> window = nullptr) {
    auto deliver = [this, holdTickets](device::Reading r, std::shared_ptr<const void> t) {
      receiver_.Take(std::move(r), holdTickets ? std::move(t) : nullptr);
    };
    pollers_.push_back(std::make_shared<Poller>(connection, 1s, plan_, OutletOf(connection, deliver, std::move(window))));
    return pollers_.back();
  }

  coap::ManualTime time_;
  coap::IoShard shard_{"test-io", time_};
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

// The next poll starts `rate` after the previous one ended.
TEST_F(PollerCadenceTest, NextPollStartsRateAfterThePreviousEnded) {
  auto connection = Dial(device_);
  ASSERT_TRUE(connection);
  NewPoller(connection, /*holdTickets=*/false)->Start();
  ASSERT_TRUE(receiver_.WaitFor(1, 5s));
  for (int poll = 2; poll <= 4; ++poll) {
    // The delivery's task on the shard arms the next poll after handing the reading over: let
    // it finish before the clock moves. Advance returns once the timers it made due have run.
    shard_.Run([] {});
    time_.Advance(999ms);
    EXPECT_EQ(connection->MessagesSent(), static_cast<uint64_t>(poll - 1)) << "too early";
    time_.Advance(1ms);
    EXPECT_EQ(connection->MessagesSent(), static_cast<uint64_t>(poll));
    ASSERT_TRUE(receiver_.WaitFor(poll, 5s));
  }
}

// A poll the shard starts late (busy with other devices) does not push this device's later
// polls back: the next one is armed that much earlier, so devices keep their places in the
// second instead of piling up behind a busy moment.
TEST_F(PollerCadenceTest, APollStartedLateKeepsTheDevicesPlaceInTheCycle) {
  auto connection = Dial(device_);
  ASSERT_TRUE(connection);
  NewPoller(connection, /*holdTickets=*/false)->Start();
  ASSERT_TRUE(receiver_.WaitFor(1, 5s));
  shard_.Run([] {});
  time_.Advance(1300ms);  // due at 1 s, started at 1.3 s
  EXPECT_EQ(connection->MessagesSent(), 2u);
  ASSERT_TRUE(receiver_.WaitFor(2, 5s));
  shard_.Run([] {});
  time_.Advance(699ms);
  EXPECT_EQ(connection->MessagesSent(), 2u) << "too early";
  time_.Advance(1ms);  // 2 s: a rate after the previous poll was due, not after it started
  EXPECT_EQ(connection->MessagesSent(), 3u);
  ASSERT_TRUE(receiver_.WaitFor(3, 5s));
  shard_.Run([] {});
  time_.Advance(999ms);
  EXPECT_EQ(connection->MessagesSent(), 3u) << "a poll on time changes nothing";
  time_.Advance(1ms);
  EXPECT_EQ(connection->MessagesSent(), 4u);
}

// Polls start on a grid of Poller::kSlot, so that the devices due within one slot start
// together; the wait for the slot's end does not move the device's place either.
TEST_F(PollerCadenceTest, APollStartsAtTheEndOfTheSlotItFallsDueIn) {
  auto connection = Dial(device_);
  ASSERT_TRUE(connection);
  time_.Advance(1ms);  // the clock starts on the grid; this poller does not
  NewPoller(connection, /*holdTickets=*/false)->Start();
  ASSERT_TRUE(receiver_.WaitFor(1, 5s));
  // Due a rate after the previous poll fell due, at 1.001 s and then 2.001 s: each starts 3 ms
  // later, at its slot's end.
  auto untilDue = 1000ms;
  for (int poll = 2; poll <= 3; ++poll) {
    shard_.Run([] {});
    time_.Advance(untilDue);
    time_.Advance(2ms);
    EXPECT_EQ(connection->MessagesSent(), static_cast<uint64_t>(poll - 1)) << "before the slot ends";
    time_.Advance(1ms);
    EXPECT_EQ(connection->MessagesSent(), static_cast<uint64_t>(poll));
    ASSERT_TRUE(receiver_.WaitFor(poll, 5s));
    untilDue = 997ms;
  }
}

// A poll that falls due while the last reading is undelivered waits for it, is counted as
// waiting, and starts the moment the reading is delivered rather than a whole rate later.
TEST_F(PollerCadenceTest, ADuePollWaitsForTheLastReadingAndStartsOnItsDelivery) {
  auto connection = Dial(device_);
  ASSERT_TRUE(connection);
  auto poller = NewPoller(connection, /*holdTickets=*/true);
  agentkit::metrics::AgentMetrics& metrics = agentkit::metrics::Global();
  const int64_t waitingBefore = metrics.pollsWaitingForGateway.Value();
  const uint64_t heldBefore = metrics.pollsHeld.Value();
  poller->Start();
  ASSERT_TRUE(receiver_.WaitFor(1, 5s));
  shard_.Run([] {});
  time_.Advance(5s);  // due four seconds ago, and still waiting: no request, one held poll
  EXPECT_EQ(connection->MessagesSent(), 1u);
  EXPECT_EQ(metrics.pollsWaitingForGateway.Value(), waitingBefore + 1);
  EXPECT_EQ(metrics.pollsHeld.Value(), heldBefore + 1);

  receiver_.ReleaseOne();
  ASSERT_TRUE(receiver_.WaitFor(2, 5s)) << "the delivery starts the waiting poll without the clock moving";
  EXPECT_EQ(metrics.pollsWaitingForGateway.Value(), waitingBefore);
  receiver_.ReleaseAll();
  shard_.Run([] {});
  time_.Advance(999ms);
  EXPECT_EQ(connection->MessagesSent(), 2u) << "the next poll is a rate after this one";
  time_.Advance(1ms);
  EXPECT_EQ(connection->MessagesSent(), 3u);
  poller->Stop();
  EXPECT_EQ(metrics.pollsWaitingForGateway.Value(), waitingBefore);
}

// Two devices share a window of one reading: the second one's poll waits until the first one's
// reading has reached the gateway, then starts without waiting for the clock.
TEST_F(PollerCadenceTest, DevicesTakeTurnsWhenTheWindowIsFull) {
  auto one = Dial(device_);
  auto two = Dial(second_);
  ASSERT_TRUE(one && two);
  auto window = std::make_shared<UplinkWindow>(1);
  NewPoller(one, /*holdTickets=*/true, window)->Start();
  ASSERT_TRUE(receiver_.WaitFor(1, 5s));
  NewPoller(two, /*holdTickets=*/true, window)->Start();
  shard_.Run([] {});
  EXPECT_EQ(two->MessagesSent(), 0u) << "the window is full";
  EXPECT_EQ(window->Waiting(), 1u);

  receiver_.ReleaseOne();
  ASSERT_TRUE(receiver_.WaitFor(2, 5s));
  EXPECT_EQ(two->MessagesSent(), 1u);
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
  shard_.Run([] {});
  time_.Advance(1h);
  EXPECT_EQ(connection->MessagesSent(), 0u);
  EXPECT_EQ(receiver_.Count(), 0u) << "nothing polled, nothing delivered";
  plan_->Set(Plan(/*observed=*/false));
  poller->Wake();
  ASSERT_TRUE(receiver_.WaitFor(1, 5s));
  EXPECT_EQ(connection->MessagesSent(), 1u);
}

}  // namespace
}  // namespace device

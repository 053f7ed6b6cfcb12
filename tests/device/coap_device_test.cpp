// The CoAP device model: its records and status, and connect, poll, read, write and
// disconnect against a real CoAP peer (the test device).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agentkit/errors/errors.h"
#include "agentkit/logger/logger.h"
#include "device/metrics.h"
#include "agentkit/protoutils/convert.h"
#include "agentkit/protoutils/native_value.h"
#include "agentkit/runtime/queue.h"
#include "agentkit/runtime/scope.h"
#include "device/coap_device.h"
#include "device/configuration.h"
#include "device/property/errors.h"
#include "tests/support/device_calls.h"
#include "tests/support/records.h"
#include "tests/support/coap_profiles.h"
#include "tests/support/coap_test_device.h"
#include "tests/support/poll_until.h"
#include "tests/support/raw_coap_device.h"
#include "tests/support/recording_readings.h"

namespace device {
namespace {

using agentkit::Code;
using agentkit::CodeOf;
using agentkit::Error;
using agentkit::protoutils::List;
using agentkit::protoutils::Map;
using agentkit::protoutils::NativeValue;
using agentkit::protoutils::ToValue;
using agentkit::runtime::Scope;
using agentkit::runtime::ScopePtr;
using agentkit::thingstate::ThingStatus;
using tests::support::CoapTestDevice;
using namespace tests::support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A device without network: records, attributes and configuration.
class DeviceRecordsTest : public ::testing::Test {
 protected:
  coap::EventLoop loop_{"test-io"};
  ScopePtr scope_ = Scope::Root();
  std::shared_ptr<RecordingReadings> readings_ = std::make_shared<RecordingReadings>();
  std::shared_ptr<Device> device_ =
      NewCoapDevice(7, Env(loop_, FastCoapOneRetry()), agentkit::logger::Logger(), readings_->Handler());
};

TEST_F(DeviceRecordsTest, StartsOfflineAndDisconnected) {
  EXPECT_EQ(device_->ThingId(), 7u);
  EXPECT_EQ(device_->Status(), ThingStatus("offline"));
  EXPECT_FALSE(device_->IsConnected());
  EXPECT_FALSE(device_->Disconnect());
  EXPECT_EQ(device_->Status(), ThingStatus("offline"));
}

TEST_F(DeviceRecordsTest, ConfigurationIsChangedOnlyByADifferentStruct) {
  const gateway::Config first = MakeConfig(ValidMembers(), 1);
  EXPECT_TRUE(device_->SaveConfiguration(first));
  EXPECT_FALSE(device_->SaveConfiguration(MakeConfig(ValidMembers(), 2))) << "the id is not compared";
  EXPECT_TRUE(device_->SaveConfiguration(MakeConfig(ValidMembers("127.0.0.1", 5683, 500))));

  EXPECT_TRUE(device_->SaveConfiguration(gateway::Config()));
  EXPECT_FALSE(device_->SaveConfiguration(gateway::Config()));
  EXPECT_TRUE(device_->SaveConfiguration(MakeConfig({}))) << "an empty struct is not an absent one";
  EXPECT_FALSE(device_->Status() == ThingStatus("online"));
}

TEST_F(DeviceRecordsTest, AttributesChange) {
  const auto a = StructOf({{"room", Text("kitchen")}});
  const auto b = StructOf({{"room", Text("hall")}});
  EXPECT_TRUE(device_->UpdateAttributes(nullptr)) << "nothing stored yet";
  EXPECT_TRUE(device_->UpdateAttributes(&a));
  EXPECT_FALSE(device_->UpdateAttributes(&a));
  EXPECT_TRUE(device_->UpdateAttributes(&b));
  EXPECT_TRUE(device_->UpdateAttributes(nullptr)) << "absent differs from present";
  EXPECT_TRUE(device_->UpdateAttributes(nullptr)) << "nothing stored again";
}

TEST_F(DeviceRecordsTest, PropertiesAreStoredReplacedAndDeleted) {
  const gateway::Property temp = PathProperty("temp", 12, "temp");
  EXPECT_TRUE(device_->SaveProperty(temp));
  EXPECT_FALSE(device_->SaveProperty(temp));
  EXPECT_TRUE(device_->SaveProperty(PathProperty("temp", 11, "temp")));
  EXPECT_FALSE(device_->SaveProperty(PathProperty("temp", 11, "temp"))) << "the newer record replaced the older";

  EXPECT_EQ(device_->DeleteProperty("humidity"), agentkit::ErrPropDoesNotExist);
  EXPECT_FALSE(device_->DeleteProperty("temp"));
  EXPECT_EQ(device_->DeleteProperty("temp"), agentkit::ErrPropDoesNotExist);
  EXPECT_TRUE(device_->SaveProperty(temp)) << "stored anew after the delete";
}

TEST_F(DeviceRecordsTest, WritesOnADisconnectedDeviceAreStoredOnly) {
  ASSERT_TRUE(device_->SaveProperty(PathProperty("level", 2, "level")));
  const auto twelve = Number(12);
  EXPECT_EQ(WriteNow(*device_, MakeWrite("missing", &twelve)), agentkit::ErrPropDoesNotExist);
  EXPECT_FALSE(WriteNow(*device_, MakeWrite("level", &twelve)));
  // The stored value is now 12: saving the record with that value changes nothing.
  gateway::Property stored = PathProperty("level", 2, "level");
  *stored.mutable_value() = twelve;
  EXPECT_FALSE(device_->SaveProperty(stored));
  EXPECT_FALSE(WriteNow(*device_, MakeWrite("level", nullptr)));
  EXPECT_TRUE(device_->SaveProperty(stored)) << "the value is absent again";
}

TEST_F(DeviceRecordsTest, ConnectWithoutConfigurationFails) {
  Error err = ConnectNow(*device_);
  EXPECT_TRUE(err);
  EXPECT_EQ(device_->Status(), ThingStatus("error"));
  EXPECT_FALSE(device_->IsConnected());

  // An address that does not open (an IPv6 host with a broken bracket) fails the same way.
  ASSERT_TRUE(device_->SaveConfiguration(MakeConfig(ValidMembers("[::1", 5683))));
  EXPECT_TRUE(ConnectNow(*device_));
  EXPECT_EQ(device_->Status(), ThingStatus("error"));
  EXPECT_FALSE(device_->IsConnected());
  EXPECT_FALSE(device_->Disconnect());
  EXPECT_EQ(device_->Status(), ThingStatus("offline"));
}

// An observed property whose device does not offer observation goes back to the poller: from
// the next poll on it is read with the device's other properties, on the poller's cadence.
TEST(DeviceClockTest, AnObservedPropertyTheDeviceDoesNotOfferIsPolledWithTheOthers) {
  coap::ManualTime time;
  coap::EventLoop loop("test-io", time);
  CoapTestDevice peer;
  peer.SetResource("temp", {.payload = "21.5"});
  peer.SetResource("count", {.payload = "7"});
  auto readings = std::make_shared<RecordingReadings>();
  auto device = NewCoapDevice(7, Env(loop, FastCoapOneRetry()), agentkit::logger::Logger(),
                              readings->Handler());
  ASSERT_TRUE(device->SaveConfiguration(MakeConfig(ValidMembers("127.0.0.1", peer.Port(), 1000))));
  ASSERT_TRUE(device->SaveProperty(MakeProperty("temp", 12, {{"path", Text("temp")}, {"observe", Bool(true)}})));
  ASSERT_TRUE(device->SaveProperty(PathProperty("count", 4, "count")));
  ASSERT_FALSE(ConnectNow(*device));
  // The first poll (count) and the registration's answer (temp), in either order.
  std::set<std::string> first;
  for (int i = 0; i < 2; ++i) {
    auto reading = readings->Next();
    ASSERT_TRUE(reading && reading->values);
    for (const auto& [name, value] : *reading->values) first.insert(name);
  }
  EXPECT_EQ(first, (std::set<std::string>{"count", "temp"}));
  time.Advance(1s);
  auto polled = readings->Next();
  ASSERT_TRUE(polled && polled->values);
  EXPECT_EQ(polled->values->size(), 2u) << "one poll reads both";
  EXPECT_EQ(polled->values->at("temp"), NativeValue(21.5));
  EXPECT_EQ(readings->Next(0ms), nullptr);
  EXPECT_FALSE(device->Disconnect());
}

// A "security" member that cannot be read (validation normally refuses it first) fails the
// connect with its error: the device is never dialled in plain CoAP.
TEST_F(DeviceRecordsTest, UnreadableSecurityFailsTheConnectInsteadOfFallingBackToPlain) {
  CoapTestDevice peer;
  Members members = ValidMembers("127.0.0.1", peer.Port(), 1000);
  members["security"] = Struct({{"mode", Text("psk")}, {"identity", Text("dev")}});  // no key
  ASSERT_TRUE(device_->SaveConfiguration(MakeConfig(members)));
  const Error err = ConnectNow(*device_);
  EXPECT_EQ(CodeOf(err), Code::kInvalidArgument) << err.Text();
  EXPECT_NE(err.Text().find("security"), std::string::npos) << err.Text();
  EXPECT_EQ(device_->Status(), ThingStatus("error"));
  EXPECT_FALSE(device_->IsConnected());
  EXPECT_TRUE(peer.Requests().empty());
}

// On a manual clock: the polls of a connected device follow its rate, and a disconnected device
// polls no more however far the clock moves.
TEST(DeviceClockTest, PollsFollowTheRateOnAManualClock) {
  coap::ManualTime time;
  coap::EventLoop loop("test-io", time);
  CoapTestDevice peer;
  peer.SetResource("temp", {.payload = "21.5"});
  auto readings = std::make_shared<RecordingReadings>();
  auto device = NewCoapDevice(7, Env(loop, FastCoapOneRetry()), agentkit::logger::Logger(),
                              readings->Handler());
  ASSERT_TRUE(device->SaveConfiguration(MakeConfig(ValidMembers("127.0.0.1", peer.Port(), 1000))));
  ASSERT_TRUE(device->SaveProperty(PathProperty("temp", 12, "temp")));
  ASSERT_FALSE(ConnectNow(*device));
  ASSERT_TRUE(readings->Next()) << "the first poll follows Connect at once";
  // Every poll after the first records its interval.
  auto polls = [] { return device::Metrics().pollInterval.Take().count; };
  const uint64_t before = polls();
  for (uint64_t poll = 1; poll <= 3; ++poll) {
    time.Advance(999ms);
    EXPECT_EQ(polls(), before + poll - 1) << "too early";
    time.Advance(1ms);
    EXPECT_EQ(polls(), before + poll);
    ASSERT_TRUE(readings->Next());
  }
  EXPECT_FALSE(device->Disconnect());
  time.Advance(std::chrono::hours(1));
  EXPECT_EQ(polls(), before + 3) << "no poll after Disconnect";
  EXPECT_EQ(readings->Next(0ms), nullptr);
}

// A device against the test device, its requests on the fast schedule.
// A device and its peer on a loop whose clock the test moves: polls fall due when it says so.
class DeviceTest : public ::testing::Test {
 protected:
  // Configures the device with the test device's address and `rateMillis`, and connects it.
  void Connect(double rateMillis) {
    ASSERT_TRUE(device_->SaveConfiguration(MakeConfig(ValidMembers("127.0.0.1", peer_.Port(), rateMillis))));
    ASSERT_FALSE(ConnectNow(*device_));
    ASSERT_TRUE(device_->IsConnected());
    ASSERT_EQ(device_->Status(), ThingStatus("online"));
  }
  // Moves the clock by `step` at a time until a reading that `match` accepts arrives (the
  // device answers in real time); at most 100 steps.
  std::shared_ptr<Reading> AdvanceUntil(const std::function<bool(const Reading&)>& match,
                                        std::chrono::milliseconds step) {
    for (int i = 0; i < 100; ++i) {
      time_.Advance(step);
      while (auto next = readings_->Next(200ms)) {
        if (match(*next)) return next;
      }
    }
    return nullptr;
  }

  // Declared first, destroyed last: the device is gone before the peer and the loop.
  coap::ManualTime time_;
  coap::EventLoop loop_{"test-io", time_};
  CoapTestDevice peer_;
  ScopePtr scope_ = Scope::Root();
  std::shared_ptr<RecordingReadings> readings_ = std::make_shared<RecordingReadings>();
  std::shared_ptr<Device> device_ =
      NewCoapDevice(7, Env(loop_, FastCoapOneRetry()), agentkit::logger::Logger(), readings_->Handler());
};

TEST_F(DeviceTest, PollsEveryDataTypeAtItsRate) {
  struct Case {
    int32_t type;
    std::string payload;
    NativeValue want;  // as the gateway sees it: every number is a float64
  } cases[] = {
      {0, "raw text", "raw text"},
      {1, "-128", -128.0},
      {2, "300", 300.0},
      {3, "-70000", -70000.0},
      {4, "-9000000000", -9000000000.0},
      {5, "255", 255.0},
      {6, "65535", 65535.0},
      {7, "4294967295", 4294967295.0},
      {8, "18446744073709551615", 18446744073709551615.0},
      {9, "hello", "hello"},
      {10, "true", true},
      {11, "1.5", 1.5},
      {12, "21.5", 21.5},
      {13, R"([1,"a"])", List{1.0, "a"}},
      {14, R"({"k":true,"n":null})", Map{{std::string("k"), true}, {std::string("n"), NativeValue()}}},
  };
  for (const Case& c : cases) {
    const std::string name = "p" + std::to_string(c.type);
    peer_.SetResource(name, {.payload = c.payload});
    ASSERT_TRUE(device_->SaveProperty(PathProperty(name, c.type, name)));
  }
  Connect(20);

  for (int poll = 0; poll < 3; ++poll) {
    if (poll > 0) time_.Advance(20ms);  // the next poll falls due
    auto result = readings_->Next();
    ASSERT_TRUE(result) << "poll " << poll;
    ASSERT_FALSE(result->error) << result->error.Text();
    ASSERT_TRUE(result->values.has_value()) << "the first poll waits for Connect and reads";
    for (const Case& c : cases) {
      EXPECT_EQ(ToValue(result->values->at("p" + std::to_string(c.type)))->DebugString(), ToValue(c.want)->DebugString())
          << "type " << c.type;
    }
  }

  EXPECT_FALSE(device_->Disconnect());
  EXPECT_FALSE(device_->IsConnected());
  EXPECT_EQ(device_->Status(), ThingStatus("offline"));
  readings_->Drain();
  peer_.ClearRequests();
  time_.Advance(1h);
  EXPECT_EQ(readings_->Next(0ms), nullptr) << "no result after Disconnect";
  EXPECT_TRUE(peer_.Requests().empty()) << "no request after Disconnect";
}

TEST_F(DeviceTest, PollKeepsTheValuesReadBesideTheErrors) {
  peer_.SetResource("temp", {.payload = "21.5"});
  ASSERT_TRUE(device_->SaveProperty(PathProperty("temp", 12, "temp")));
  ASSERT_TRUE(device_->SaveProperty(MakeProperty("nopath", 12, {{"unit", Text("C")}})));
  Connect(3600000);
  auto result = readings_->Next();
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->values.has_value());
  EXPECT_EQ(result->values->size(), 1u);
  EXPECT_EQ(result->values->at("temp"), NativeValue(21.5));
  EXPECT_EQ(result->error.Text(), "property has no path attribute");
}

TEST_F(DeviceTest, PollOfADeviceWithoutPropertiesIsEmpty) {
  Connect(3600000);
  auto result = readings_->Next();
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->values.has_value());
  EXPECT_TRUE(result->values->empty());
  EXPECT_FALSE(result->error);
}

TEST_F(DeviceTest, RefusedRequestEndsThePollWithoutValues) {
  peer_.SetResource("a", {.payload = "1"});
  peer_.SetResource("b", {.payload = "2"});
  ASSERT_TRUE(device_->SaveProperty(PathProperty("a", 12, "a")));
  ASSERT_TRUE(device_->SaveProperty(PathProperty("b", 12, "b")));
  Connect(10);
  ASSERT_TRUE(readings_->Next());
  peer_.Stop();
  auto result = AdvanceUntil([](const Reading& r) { return static_cast<bool>(r.error); }, 10ms);
  ASSERT_TRUE(result);
  EXPECT_EQ(CodeOf(result->error), Code::kUnavailable) << result->error.Text();
  EXPECT_FALSE(result->values.has_value());
  EXPECT_EQ(result->error.Text(), "error during GET request on a: connection refused")
      << "the poll ends at the first refusal";
  EXPECT_TRUE(device_->IsConnected()) << "a read failure alone does not change the connection";
  EXPECT_EQ(device_->Status(), ThingStatus("online"));
}

// Disconnect ends the requests of a poll waiting on a silent device instead of waiting out
// the request limit, and the aborted poll is not handed on. Reading the status does not wait
// for that poll either.
TEST_F(DeviceTest, DisconnectDuringASilentPollReturnsPromptly) {
  peer_.SetResource("temp", {.payload = "1", .mode = CoapTestDevice::Mode::kSilent});
  ASSERT_TRUE(device_->SaveProperty(PathProperty("temp", 12, "temp")));
  Connect(3600000);
  ASSERT_TRUE(peer_.WaitForRequests(1, 5000ms));

  const Clock::time_point asked = Clock::now();
  EXPECT_EQ(device_->Status(), ThingStatus("online"));
  EXPECT_TRUE(device_->IsConnected());
  EXPECT_LT(Clock::now() - asked, 1000ms) << "the status does not wait for the poll";

  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(device_->Disconnect());
  EXPECT_LT(Clock::now() - start, 1000ms) << "the silent request would hold the poll for 5 s";
  EXPECT_EQ(device_->Status(), ThingStatus("offline"));
  time_.Advance(1h);  // past every limit of the request
  auto late = readings_->Next(0ms);
  EXPECT_EQ(late, nullptr) << "the aborted poll is dropped, not reported: " << (late ? late->error.Text() : std::string());
}

// A property command for a thing whose poll is stuck on a silent device is not held up by it.
TEST_F(DeviceTest, RecordsChangeWhileAPollIsStuck) {
  peer_.SetResource("temp", {.payload = "1", .mode = CoapTestDevice::Mode::kSilent});
  ASSERT_TRUE(device_->SaveProperty(PathProperty("temp", 12, "temp")));
  Connect(3600000);
  ASSERT_TRUE(peer_.WaitForRequests(1, 5000ms));
  EXPECT_TRUE(device_->SaveProperty(PathProperty("other", 12, "other")));
  EXPECT_FALSE(device_->DeleteProperty("other"));
  EXPECT_TRUE(device_->SaveConfiguration(MakeConfig(ValidMembers("127.0.0.1", peer_.Port(), 5))));
  EXPECT_EQ(readings_->Next(0ms), nullptr) << "the poll is still waiting for the device";
}

// The agent disconnects a device from inside Notify after a lost connection.
TEST_F(DeviceTest, NotifyMayDisconnectTheDevice) {
  peer_.SetResource("temp", {.payload = "1"});
  ASSERT_TRUE(device_->SaveProperty(PathProperty("temp", 12, "temp")));
  std::weak_ptr<Device> weak = device_;
  std::atomic<int> disconnects{0};
  readings_->onReading = [&](Device&, const Reading& result) {
    if (CodeOf(result.error) != Code::kUnavailable) return;
    if (auto device = weak.lock()) {
      device->Disconnect();
      ++disconnects;
    }
  };
  Connect(5);
  ASSERT_TRUE(readings_->Next());
  peer_.Stop();
  ASSERT_TRUE(AdvanceUntil([](const Reading& r) { return CodeOf(r.error) == Code::kUnavailable; }, 5ms));
  EXPECT_EQ(disconnects, 1);
  EXPECT_FALSE(device_->IsConnected());
  EXPECT_EQ(device_->Status(), ThingStatus("offline"));

  // Connects again once the device is back, and can be destroyed while connected.
  peer_.Start();
  readings_->Drain();
  ASSERT_FALSE(ConnectNow(*device_));
  auto result = readings_->Next();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->error) << result->error.Text();
  device_.reset();
}

// The last reference to the device is dropped on the notification thread: its destructor
// disconnects there, without waiting for its own thread.
TEST_F(DeviceTest, DeviceMayBeDestroyedFromInsideNotify) {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Device> held;  // guarded by mu
  bool destroyed = false;        // guarded by mu
  readings_->onReading = [&](Device&, const Reading&) {
    std::shared_ptr<Device> last;
    {
      std::lock_guard lock(mu);
      last = std::move(held);
    }
    if (!last) return;
    last.reset();
    std::lock_guard lock(mu);
    destroyed = true;
    cv.notify_all();
  };
  Connect(5);
  {
    std::lock_guard lock(mu);
    held = std::move(device_);
  }
  // The next poll's reading drops the last reference.
  time_.Advance(5ms);
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return destroyed; }));
}

TEST_F(DeviceTest, ConnectingAConnectedDeviceReplacesItsSubscription) {
  Connect(3600000);
  ASSERT_TRUE(readings_->Next());
  ASSERT_FALSE(ConnectNow(*device_));
  EXPECT_TRUE(device_->IsConnected());
  ASSERT_TRUE(readings_->Next()) << "the new subscription polls at once";
  EXPECT_FALSE(device_->Disconnect());
  time_.Advance(1h);
  EXPECT_EQ(readings_->Next(0ms), nullptr);
}

TEST_F(DeviceTest, WritesReachTheDeviceOnlyWhenChanged) {
  peer_.SetResource("level", {.payload = "0"});
  ASSERT_TRUE(device_->SaveProperty(PathProperty("level", 2, "level")));
  Connect(3600000);
  ASSERT_TRUE(readings_->Next());
  peer_.ClearRequests();

  const auto twelve = Number(12);
  EXPECT_FALSE(WriteNow(*device_, MakeWrite("level", &twelve)));
  EXPECT_FALSE(WriteNow(*device_, MakeWrite("level", &twelve))) << "the same value again";
  auto puts = peer_.Puts();
  ASSERT_EQ(puts.size(), 1u) << "an unchanged value is not sent";
  EXPECT_EQ(puts[0].path, "level");
  EXPECT_EQ(puts[0].body, "12");
  EXPECT_EQ(puts[0].contentFormat, std::optional<uint16_t>(0));

  peer_.RemoveResource("level");
  const auto fourteen = Number(14);
  EXPECT_EQ(WriteNow(*device_, MakeWrite("level", &fourteen)).Text(), "path 'level' not found");
  EXPECT_EQ(WriteNow(*device_, MakeWrite("level", nullptr)), property::ErrValueNil);
  const auto text = Text("13");
  Error refused = WriteNow(*device_, MakeWrite("level", &text));
  EXPECT_EQ(refused.Text(), "could not marshal value: cannot convert \"string\" to one of: [float64]");
  EXPECT_EQ(peer_.Puts().size(), 2u) << "12, then 14 (answered 4.04)";
  EXPECT_FALSE(WriteNow(*device_, MakeWrite("level", &text))) << "the value stays stored even when its write failed";
}

// A write queued behind a poll stuck on a silent device waits at most the write limit, and the
// value is stored all the same.
TEST_F(DeviceTest, AWriteToASilentDeviceEndsAtItsLimit) {
  peer_.SetResource("level", {.payload = "0", .mode = CoapTestDevice::Mode::kSilent});
  ASSERT_TRUE(device_->SaveProperty(PathProperty("level", 2, "level")));
  Connect(3600000);
  ASSERT_TRUE(peer_.WaitForRequests(1, 5000ms));
  auto* coap = dynamic_cast<CoapDevice*>(device_.get());
  ASSERT_NE(coap, nullptr);
  const auto twelve = Number(12);
  const coap::TimePoint start = time_.Now();
  auto write = std::async(std::launch::async, [&] { return WriteNow(*device_, MakeWrite("level", &twelve)); });
  // The clock moves until the write gives up; it must by its limit.
  while (write.wait_for(10ms) != std::future_status::ready && time_.Now() - start < coap->WriteLimit() + 10s) {
    time_.Advance(500ms);
  }
  ASSERT_EQ(write.wait_for(5s), std::future_status::ready);
  const Error err = write.get();
  EXPECT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("error during PUT request on level: request timed out", 0), 0u) << err.Text();
  EXPECT_LE(time_.Now() - start, coap->WriteLimit() + 500ms);
}

TEST_F(DeviceTest, DeletesSendNothing) {
  ASSERT_TRUE(device_->SaveProperty(PathProperty("temp", 12, "temp")));
  ASSERT_TRUE(device_->SaveProperty(MakeProperty("nopath", 12, {{"path", Text("")}})));
  peer_.SetResource("temp", {.payload = "1"});
  Connect(3600000);
  ASSERT_TRUE(readings_->Next());
  peer_.ClearRequests();
  EXPECT_FALSE(device_->DeleteProperty("temp"));
  EXPECT_EQ(device_->DeleteProperty("nopath"), property::ErrPathAttributeMissing);
  EXPECT_EQ(device_->DeleteProperty("temp"), agentkit::ErrPropDoesNotExist);
  EXPECT_TRUE(peer_.Requests().empty());
}

// An observed property beside a polled one: the observed one is registered and never polled,
// its notifications are readings of that one property; deleting it and disconnecting the
// device deregister.
TEST(DeviceObserveTest, ObservedPropertiesAreRegisteredAndDeregistered) {
  coap::EventLoop loop("test-io");
  RawCoapDevice peer;
  peer.SetObservable(true, 1);
  peer.SetPayload("5");
  auto readings = std::make_shared<RecordingReadings>();
  auto device = NewCoapDevice(7, Env(loop, FastCoapOneRetry()), agentkit::logger::Logger(),
                              readings->Handler());
  ASSERT_TRUE(device->SaveConfiguration(MakeConfig(ValidMembers("127.0.0.1", peer.Port(), 60000))));
  ASSERT_TRUE(device->SaveProperty(MakeProperty("temp", 12, {{"path", Text("temp")}, {"observe", Bool(true)}})));
  ASSERT_TRUE(device->SaveProperty(PathProperty("hum", 12, "hum")));
  ASSERT_FALSE(ConnectNow(*device));
  auto only = [](const char* name) {
    return [name](const Reading& r) { return !r.error && r.values && r.values->size() == 1 && r.values->contains(name); };
  };
  // The registration's response is a reading of its property; the polled property is read alone.
  std::set<std::string> seen;
  while (seen.size() < 2) {
    const auto next = readings->Next();
    ASSERT_TRUE(next) << "readings of both properties";
    for (const char* name : {"temp", "hum"}) {
      if (only(name)(*next)) seen.insert(name);
    }
  }
  const std::vector<uint8_t> token = peer.ObserverToken();
  ASSERT_EQ(token.size(), 8u);
  ASSERT_TRUE(peer.Notify({.sequence = 2, .payload = "6"}));
  const auto notified = readings->NextWhere(only("temp"));
  ASSERT_TRUE(notified);
  EXPECT_EQ(*notified->values->at("temp").As<double>(), 6);
  EXPECT_EQ(device->Status(), ThingStatus("online"));

  // GETs on the observation's token with this Observe value.
  auto gets = [&](const std::vector<uint8_t>& on, uint32_t observe) {
    size_t count = 0;
    for (const auto& received : peer.Requests()) {
      const auto& m = received.message;
      if (m.code == 1 && m.observe == observe && m.token == on) ++count;
    }
    return count;
  };
  EXPECT_EQ(gets(token, 0), 1u);

  // Deleting the observed property deregisters it; observing it again registers anew.
  EXPECT_FALSE(device->DeleteProperty("temp"));
  EXPECT_TRUE(PollUntil([&] { return gets(token, 1) == 1; }));
  ASSERT_TRUE(device->SaveProperty(MakeProperty("temp", 12, {{"path", Text("temp")}, {"observe", Bool(true)}})));
  ASSERT_TRUE(PollUntil([&] { return peer.ObserverToken().size() == 8 && peer.ObserverToken() != token; }));
  const std::vector<uint8_t> second = peer.ObserverToken();

  // Disconnect returns at once; the deregistration still goes out before the socket closes.
  EXPECT_FALSE(device->Disconnect());
  EXPECT_TRUE(PollUntil([&] { return gets(second, 1) == 1; }));
}

}  // namespace
}  // namespace device

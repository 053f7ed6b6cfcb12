#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agentkit/errors/errors.h"
#include "agentkit/protoutils/convert.h"
#include "device/coap/clock.h"
#include "device/coap/message.h"
#include "tests/support/coap_profiles.h"
#include "tests/support/coap_test_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/poll_until.h"
#include "tests/support/dtls_coap_server.h"
#include "tests/support/records.h"
#include "tests/support/recording_service.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using agentkit::Error;
using State = tests::support::RecordingService::State;
using tests::support::CoapTestDevice;
using tests::support::RecordingService;
using namespace tests::support;

// The polling interval of a configured device, in milliseconds.
constexpr double kRateMs = 20;

// The agent with a recording gateway service and one test device, on a loop whose clock is
// `time`. On a manual clock, waits for a status move the clock a rate at a time.
class AgentFixture : public ::testing::Test {
 protected:
  AgentFixture(const agentkit::runtime::TimeSource& time, agentkit::runtime::ManualTime* manual,
               AgentOptions options = {})
      : manual_(manual), loop_("test-io", time), options_(options) {}

  void SetUp() override {
    device::coap::Startup();
    ASSERT_FALSE(agent_->Initialize(root_, service_));
  }
  void TearDown() override { (void)agent_->Close(); }

  void Ready() {
    gateway::ComState ready;
    ready.set_status(gateway::ComState::READY);
    ASSERT_FALSE(agent_->HandleComState(ready));
  }
  // A thing with a configured device and the given properties.
  void Configured(uint64_t id, const std::vector<gateway::Property>& properties, double rate = kRateMs) {
    ASSERT_FALSE(agent_->HandleThing(MakeThing(id)));
    ASSERT_FALSE(agent_->HandleConfiguration(DeviceConfig(id, device_.Port(), rate)));
    for (const auto& property : properties) ASSERT_FALSE(agent_->HandleProperty(property));
  }
  // Waits until the service has seen `enough`: on a manual clock a poll's rate at a time (the
  // device answers in real time), at most 100 rates.
  bool WaitUntil(const std::function<bool(const RecordingService&)>& enough) {
    if (!manual_) return service_->WaitFor(enough, 5s);
    for (int i = 0; i < 100; ++i) {
      if (service_->WaitFor(enough, 50ms)) return true;
      manual_->Advance(std::chrono::milliseconds(static_cast<int>(kRateMs)));
    }
    return service_->WaitFor(enough, 1s);
  }
  bool WaitForState(const State& state) {
    return WaitUntil([&](const RecordingService& s) {
      auto states = s.States();
      return std::find(states.begin(), states.end(), state) != states.end();
    });
  }
  size_t CountStates(const State& state) {
    auto states = service_->States();
    return std::count(states.begin(), states.end(), state);
  }
  // Runs an action and waits for its answer: actions answer from their thing's lane.
  RecordingService::Response Act(const gateway::Action& action, const Error& expected = {}) {
    const size_t before = service_->Responses().size();
    EXPECT_EQ(agent_->HandleAction(action), expected);
    EXPECT_TRUE(service_->WaitFor([&](const RecordingService& s) { return s.Responses().size() > before; }, 10s));
    return LastResponse();
  }
  RecordingService::Response LastResponse() {
    auto responses = service_->Responses();
    EXPECT_FALSE(responses.empty());
    return responses.empty() ? RecordingService::Response{} : responses.back();
  }
  // No poll reaches the device however far the clock moves.
  void ExpectNoPolls() {
    ASSERT_NE(manual_, nullptr);
    // What was sent before the end may still be on its way to the device: a request for each
    // thing that shares its address.
    while (device_.WaitForRequests(device_.Requests().size() + 1, 100ms)) {
    }
    device_.ClearRequests();
    manual_->Advance(std::chrono::hours(1));
    // What the move sent has left by now; it reaches the device within milliseconds.
    EXPECT_FALSE(device_.WaitForRequests(1, 100ms)) << "a poll after the end";
  }

  agentkit::runtime::ManualTime* const manual_;
  CoapTestDevice device_;
  device::coap::EventLoop loop_;
  agentkit::runtime::ScopePtr root_ = agentkit::runtime::Scope::Root();
  std::shared_ptr<RecordingService> service_ = std::make_shared<RecordingService>();
  const AgentOptions options_;
  std::shared_ptr<CoapAgent> agent_ =
      NewCoapAgent(device::Env(loop_, tests::support::FastCoap(1, 1000ms, 1000ms)), DefaultActions(), options_);
};

struct ManualClock {
  agentkit::runtime::ManualTime time;
};

class AgentTest : private ManualClock, public AgentFixture {
 protected:
  AgentTest() : AgentFixture(ManualClock::time, &(ManualClock::time)) {}
};

// The agent connects again the things whose devices were gone.
class ReconnectingAgentTest : private ManualClock, public AgentFixture {
 protected:
  ReconnectingAgentTest() : AgentFixture(ManualClock::time, &(ManualClock::time), {.reconnectDevices = true}) {}
};

// On the steady clock: for a device run by another process, whose time does not stand still.
class RealTimeAgentTest : public AgentFixture {
 protected:
  RealTimeAgentTest() : AgentFixture(agentkit::runtime::SteadyTime(), nullptr) {}
};

TEST_F(AgentTest, NewThingIsReportedOfflineOnce) {
  ASSERT_FALSE(agent_->HandleThing(MakeThing(7)));
  gateway::Thing again = MakeThing(7);
  (*again.mutable_attributes()->mutable_fields())["room"] = Text("lab");
  ASSERT_FALSE(agent_->HandleThing(again));
  EXPECT_THAT(service_->States(), ::testing::ElementsAre(State{7, "offline", ""}));
}

TEST_F(AgentTest, CommandsWithoutIdentifierTouchNothing) {
  EXPECT_EQ(agent_->HandleThing(gateway::Thing()), agentkit::ErrIdNotFound);
  EXPECT_EQ(agent_->HandleConfiguration(gateway::Config()), agentkit::ErrIdNotFound);
  EXPECT_EQ(agent_->HandleProperty(gateway::Property()), agentkit::ErrIdNotFound);
  EXPECT_EQ(agent_->HandleDelete(gateway::Delete()), agentkit::ErrIdNotFound);
  EXPECT_EQ(agent_->HandleWrite(gateway::Write()), agentkit::ErrIdNotFound);
  EXPECT_EQ(agent_->HandleAction(gateway::Action()), agentkit::ErrIdNotFound);
  EXPECT_TRUE(service_->States().empty());
  EXPECT_TRUE(service_->Responses().empty());
  EXPECT_EQ(agent_->HandleConfiguration(DeviceConfig(0, 1, kRateMs)), ErrDeviceNotFound);  // no thing 0 was made
}

TEST_F(AgentTest, CommandsForUnknownThings) {
  EXPECT_EQ(agent_->HandleConfiguration(DeviceConfig(3, 1, kRateMs)), ErrDeviceNotFound);
  EXPECT_EQ(agent_->HandleProperty(ThingProperty(3, "p", 9, "p")), ErrDeviceNotFound);
  gateway::Delete del;
  del.mutable_id()->set_thingid(3);
  EXPECT_EQ(agent_->HandleDelete(del), ErrDeviceNotFound);
  EXPECT_EQ(agent_->HandleWrite(ThingWrite(3, "p", Text("x"))), ErrDeviceNotFound);
  EXPECT_TRUE(service_->Writes().empty());
  EXPECT_EQ(agent_->HandleAction(MakeAction(3, "connect")), ErrDeviceNotFound);
  auto response = LastResponse();
  EXPECT_EQ(response.executed.status(), api::REJECTED);
  EXPECT_EQ(response.executed.output().string_value(), "thing not found");
}

TEST_F(AgentTest, InvalidConfigurationIsRefusedAndNotStored) {
  ASSERT_FALSE(agent_->HandleThing(MakeThing(1)));
  gateway::Config config = DeviceConfig(1, device_.Port(), kRateMs);
  config.mutable_value()->mutable_fields()->erase("multicast");
  EXPECT_EQ(agent_->HandleConfiguration(config).Text(), "multicast address not found");
  // Still unconfigured: connecting dials an empty address and fails.
  Act(MakeAction(1, "connect"));
  EXPECT_EQ(LastResponse().executed.status(), api::FAILURE);
}

TEST_F(AgentTest, MalformedSecurityIsRefusedNamingTheMemberAndNothingIsStored) {
  ASSERT_FALSE(agent_->HandleThing(MakeThing(1)));
  const gateway::Config plain = DeviceConfig(1, device_.Port(), kRateMs);
  ASSERT_FALSE(agent_->HandleConfiguration(plain));
  struct Case {
    const char* name;
    google::protobuf::Value security;
    const char* text;  // what the Ack text says after `invalid "security": `
  } cases[] = {
      {"not a struct", Text("psk"), "must be a struct with a \"mode\""},
      {"no mode", Struct({{"identity", Text("dev")}}), "\"mode\" is missing (one of \"none\", \"psk\", \"certificate\")"},
      {"unknown mode", Struct({{"mode", Text("rpk")}}), "unknown \"mode\" (one of \"none\", \"psk\", \"certificate\")"},
      {"mode not a text", Struct({{"mode", Number(1)}}), "\"mode\" must be a text"},
      {"psk without identity", Struct({{"mode", Text("psk")}, {"key", Text("sekrit-1")}}),
       "psk mode needs a non-empty \"identity\""},
      {"psk without key", Struct({{"mode", Text("psk")}, {"identity", Text("dev")}}),
       "psk mode needs exactly one of \"key\" and \"key-hex\""},
      {"psk with both keys",
       Struct({{"mode", Text("psk")}, {"identity", Text("dev")}, {"key", Text("sekrit-1")}, {"key-hex", Text("ab")}}),
       "psk mode needs exactly one of \"key\" and \"key-hex\""},
      {"bad hex", Struct({{"mode", Text("psk")}, {"identity", Text("dev")}, {"key-hex", Text("5ekr1t")}}),
       "\"key-hex\" must hold only hex digits"},
      {"odd hex", Struct({{"mode", Text("psk")}, {"identity", Text("dev")}, {"key-hex", Text("abc")}}),
       "\"key-hex\" must be an even number of hex digits"},
      {"empty key", Struct({{"mode", Text("psk")}, {"identity", Text("dev")}, {"key", Text("")}}),
       "the psk key must not be empty"},
      {"certificate without dtls-ca", Struct({{"mode", Text("certificate")}}),
       "certificate mode needs the agent setting dtls-ca"},
  };
  for (const Case& c : cases) {
    gateway::Config config = plain;
    (*config.mutable_value()->mutable_fields())["security"] = c.security;
    const Error err = agent_->HandleConfiguration(config);
    EXPECT_EQ(err.Text(), std::string("invalid \"security\": ") + c.text) << c.name;
    EXPECT_EQ(agentkit::CodeOf(err), agentkit::Code::kInvalidArgument) << c.name;
    EXPECT_EQ(err.Text().find("sekrit"), std::string::npos) << c.name;
    EXPECT_EQ(err.Text().find("5ekr1t"), std::string::npos) << c.name;
  }
  // Nothing was stored: the plain configuration is still in force and the device answers.
  device_.SetPayload("temp", "21.5");
  ASSERT_FALSE(agent_->HandleProperty(ThingProperty(1, "temp", 12, "temp")));
  Act(MakeAction(1, "connect"));
  EXPECT_EQ(LastResponse().executed.status(), api::SUCCESS);
}

// A secured device that restarts mid-run (its session lost): the agent makes a new session by
// itself, the thing comes back online and its readings reach the gateway again.
TEST_F(RealTimeAgentTest, SecuredDevicePollingResumesAfterItRestarts) {
  if (!DtlsServersInstalled()) GTEST_SKIP() << "libcoap3-bin is not installed";
  DtlsCoapServer server(DtlsServerOptions{.pskKey = "restart-key-1"});
  ASSERT_EQ(server.Error(), "");
  Ready();
  ASSERT_FALSE(agent_->HandleThing(MakeThing(1)));
  gateway::Config config = DeviceConfig(1, static_cast<uint16_t>(server.Port() + 1), 100);
  (*config.mutable_value()->mutable_fields())["security"] =
      Struct({{"mode", Text("psk")}, {"identity", Text("agent")}, {"key", Text("restart-key-1")}});
  ASSERT_FALSE(agent_->HandleConfiguration(config));
  ASSERT_FALSE(agent_->HandleProperty(ThingProperty(1, "time", 9, "time")));
  Act(MakeAction(1, "connect"));
  ASSERT_TRUE(service_->WaitFor([](const RecordingService& s) { return !s.Responses().empty(); }, 10s))
      << "the response follows the handshake";
  ASSERT_EQ(LastResponse().executed.status(), api::SUCCESS);
  auto readsWithTime = [](const RecordingService& s) {
    size_t n = 0;
    for (const auto& read : s.Reads()) n += read.deltas.size();
    return n;
  };
  ASSERT_TRUE(service_->WaitFor([&](const RecordingService& s) { return readsWithTime(s) >= 1; }, 10s));

  ASSERT_TRUE(server.Restart()) << server.Error();
  const size_t before = readsWithTime(*service_);
  ASSERT_TRUE(service_->WaitFor([&](const RecordingService& s) { return readsWithTime(s) >= before + 2; }, 15s))
      << "readings reach the gateway again";
  EXPECT_EQ(service_->States().back().status, "online");
  const auto states = service_->States();
  EXPECT_TRUE(std::any_of(states.begin(), states.end(), [](const State& s) { return s.status == "warning"; }))
      << "the lost session showed in a reading";
  for (const auto& state : states) {
    EXPECT_EQ(state.reason.find("restart-key"), std::string::npos) << state.reason;
  }
}

// A fleet's set-up configures every thing before connecting it: a thing that is not connected
// and has nothing in its lane takes its configuration without waiting for the event loop,
// however busy that is.
TEST_F(AgentTest, AConfigurationOfAThingNotConnectedDoesNotWaitForTheLoop) {
  Ready();
  ASSERT_FALSE(agent_->HandleThing(MakeThing(4)));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  loop_.Post([released] { released.wait(); });  // the loop is busy until released
  auto configured = std::async(std::launch::async, [&] {
    return agent_->HandleConfiguration(DeviceConfig(4, device_.Port(), kRateMs));
  });
  const bool answered = configured.wait_for(5s) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(answered) << "the configuration waited for the loop";
  EXPECT_FALSE(configured.get());
}

TEST_F(AgentTest, ConnectPollsAndReportsOnlineOnce) {
  device_.SetPayload("temp", "21.5");
  device_.SetPayload("count", "7");
  Configured(1, {ThingProperty(1, "temp", 12, "temp"), ThingProperty(1, "count", 4, "count")});
  Act(MakeAction(1, "connect"));
  auto response = LastResponse();
  EXPECT_EQ(response.executed.status(), api::SUCCESS);
  EXPECT_EQ(response.executed.output().string_value(), "successfully connected");
  EXPECT_EQ(response.executed.action_id(), "a-1");

  ASSERT_TRUE(WaitUntil([](const RecordingService& s) { return s.Reads().size() >= 3; }));
  for (const auto& read : service_->Reads()) {
    ASSERT_EQ(read.deltas.size(), 2u);
    for (const auto& delta : read.deltas) {
      // As the gateway receives it: every number is a float64.
      std::optional<google::protobuf::Value> value = agentkit::protoutils::ToValue(delta.Value);
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(value->number_value(), delta.Name == "temp" ? 21.5 : 7.0);
    }
  }
  EXPECT_EQ(CountStates({1, "online", "property updates"}), 1u);
}

TEST_F(AgentTest, ActionOutcomes) {
  Configured(1, {});
  // "ping" on a disconnected, reachable device connects it and reports with its response.
  Act(MakeAction(1, "ping"));
  EXPECT_EQ(LastResponse().executed.status(), api::SUCCESS);
  EXPECT_TRUE(WaitForState({1, "online", "successfully connected"}));
  // "connect" on a connected device changes nothing.
  service_->Clear();
  Act(MakeAction(1, "connect"));
  EXPECT_EQ(LastResponse().executed.status(), api::REJECTED);
  EXPECT_EQ(LastResponse().executed.output().string_value(), "already connected");
  // "disconnect" stops the polling and reports "offline".
  Act(MakeAction(1, "disconnect"));
  EXPECT_EQ(LastResponse().executed.output().string_value(), "successfully disconnected");
  EXPECT_TRUE(WaitForState({1, "offline", "successfully disconnected"}));
  ExpectNoPolls();
  Act(MakeAction(1, "disconnect"));
  EXPECT_EQ(LastResponse().executed.status(), api::REJECTED);
  EXPECT_EQ(LastResponse().executed.output().string_value(), "not connected");
  // Unknown actions are rejected without a status report; no request means no action id.
  service_->Clear();
  Act(MakeAction(1, "reboot", ""), ErrActionNotSupported);
  EXPECT_EQ(LastResponse().executed.status(), api::REJECTED);
  EXPECT_EQ(LastResponse().executed.output().string_value(), "action not supported");
  EXPECT_EQ(LastResponse().executed.action_id(), "");
  EXPECT_TRUE(service_->States().empty());
}

TEST_F(AgentTest, PingThatCannotDialReportsTheError) {
  ASSERT_FALSE(agent_->HandleThing(MakeThing(2)));  // no configuration: an empty address
  Act(MakeAction(2, "ping"));
  auto response = LastResponse();
  EXPECT_EQ(response.executed.status(), api::FAILURE);
  const std::string text = response.executed.output().string_value();
  EXPECT_FALSE(text.empty());
  EXPECT_TRUE(WaitForState({2, "error", text}));
}

TEST_F(AgentTest, WritesAreSentOnlyWhenChangedAndConfirmed) {
  device_.SetPayload("level", "1");
  Configured(1, {ThingProperty(1, "level", 3, "level")}, 10000);
  Act(MakeAction(1, "connect"));
  device_.ClearRequests();

  ASSERT_FALSE(agent_->HandleWrite(ThingWrite(1, "level", Number(42))));
  ASSERT_EQ(device_.Puts().size(), 1u);
  EXPECT_EQ(device_.Puts()[0].body, "42");
  EXPECT_EQ(device_.Puts()[0].contentFormat, 0);
  // The same value again is confirmed but not sent.
  ASSERT_FALSE(agent_->HandleWrite(ThingWrite(1, "level", Number(42))));
  EXPECT_EQ(device_.Puts().size(), 1u);
  auto writes = service_->Writes();
  ASSERT_EQ(writes.size(), 2u);
  ASSERT_EQ(writes[0].deltas.size(), 1u);
  EXPECT_EQ(writes[0].deltas[0].Name, "level");
  const auto* sent = writes[0].deltas[0].Value.As<agentkit::protoutils::ProtoValue>();
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ((*sent)->number_value(), 42);
}

TEST_F(AgentTest, FailedWritesReportWarningVerbatim) {
  Configured(1, {ThingProperty(1, "level", 3, "level")});
  EXPECT_EQ(agent_->HandleWrite(ThingWrite(1, "missing", Number(1))), agentkit::ErrPropDoesNotExist);
  EXPECT_TRUE(WaitForState({1, "warning", "write request error; property does not exist"}));
  EXPECT_TRUE(service_->Writes().empty());

  // An encoder error quoting a "%" reaches the gateway unchanged.
  Act(MakeAction(1, "connect"));
  Error err = agent_->HandleWrite(ThingWrite(1, "level", Text("50%")));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("cannot convert \"string\" to one of: [float64]"));
  EXPECT_TRUE(WaitForState({1, "warning", "write request error; " + err.Text()}));
}

TEST_F(AgentTest, ReadingErrorsAndRecovery) {
  device_.SetPayload("temp", "21.5");
  device_.SetResource("gone", {.payload = "", .get_code = 132});
  Configured(1, {ThingProperty(1, "temp", 12, "temp"), ThingProperty(1, "gone", 12, "gone")});
  Act(MakeAction(1, "connect"));
  EXPECT_TRUE(WaitForState({1, "warning", "property updates with error: path 'gone' not found"}));
  // The value that was read is still reported.
  auto reads = service_->Reads();
  ASSERT_FALSE(reads.empty());
  ASSERT_EQ(reads[0].deltas.size(), 1u);
  EXPECT_EQ(reads[0].deltas[0].Name, "temp");
  // The next healthy reading reports "online" again.
  device_.SetResource("gone", {.payload = "1"});
  EXPECT_TRUE(WaitForState({1, "online", "property updates"}));
}

TEST_F(AgentTest, LostConnectionDisconnectsAndReportsError) {
  device_.SetPayload("temp", "21.5");
  Configured(1, {ThingProperty(1, "temp", 12, "temp")});
  Act(MakeAction(1, "connect"));
  ASSERT_TRUE(WaitForState({1, "online", "property updates"}));
  device_.Stop();
  EXPECT_TRUE(WaitForState({1, "error", "Failed polling: Connection error"}));
  // The device stays disconnected until the next "connect".
  device_.Start();
  ExpectNoPolls();
  Act(MakeAction(1, "connect"));
  EXPECT_EQ(LastResponse().executed.status(), api::SUCCESS);
}

TEST_F(AgentTest, ConfigurationChangeReconnectsOnlyWhenReady) {
  Configured(1, {});
  Act(MakeAction(1, "connect"));
  // INITIALIZE: stored only.
  ASSERT_FALSE(agent_->HandleConfiguration(DeviceConfig(1, device_.Port(), 30)));
  EXPECT_EQ(CountStates({1, "online", "configuration updated"}), 0u);
  Ready();
  ASSERT_FALSE(agent_->HandleConfiguration(DeviceConfig(1, device_.Port(), 30)));  // unchanged
  EXPECT_EQ(CountStates({1, "online", "configuration updated"}), 0u);
  ASSERT_FALSE(agent_->HandleConfiguration(DeviceConfig(1, device_.Port(), 40)));
  EXPECT_TRUE(WaitForState({1, "online", "configuration updated"}));
}

TEST_F(AgentTest, DeleteThingAndProperty) {
  device_.SetPayload("a", "1");
  Configured(1, {ThingProperty(1, "a", 4, "a"), ThingProperty(1, "b", 4, "b")});
  Act(MakeAction(1, "connect"));
  gateway::Delete del;
  del.mutable_id()->set_thingid(1);
  del.mutable_id()->set_name("b");
  ASSERT_FALSE(agent_->HandleDelete(del));
  EXPECT_EQ(agent_->HandleWrite(ThingWrite(1, "b", Number(1))), agentkit::ErrPropDoesNotExist);
  del.mutable_id()->clear_name();
  ASSERT_FALSE(agent_->HandleDelete(del));
  EXPECT_EQ(agent_->HandleConfiguration(DeviceConfig(1, device_.Port(), kRateMs)), ErrDeviceNotFound);
  // Created again: "offline" is sent and recorded again.
  ASSERT_FALSE(agent_->HandleThing(MakeThing(1)));
  EXPECT_EQ(CountStates({1, "offline", ""}), 2u);
}

TEST_F(AgentTest, CloseDisconnectsEveryDeviceAndDropsTheCache) {
  device_.SetPayload("a", "1");
  for (uint64_t id : {1, 2, 3}) Configured(id, {ThingProperty(id, "a", 4, "a")});
  for (uint64_t id : {1, 2}) Act(MakeAction(id, "connect"));
  EXPECT_FALSE(agent_->Close());
  EXPECT_EQ(agent_->ComStatus(), gateway::ComState::TERMINATED);
  ExpectNoPolls();
  // Commands after Close find no device; a new connection starts with none.
  EXPECT_EQ(agent_->HandleConfiguration(DeviceConfig(1, device_.Port(), kRateMs)), ErrDeviceNotFound);
  ASSERT_FALSE(agent_->Initialize(root_, service_));
  EXPECT_EQ(agent_->ComStatus(), gateway::ComState::INITIALIZE);
  EXPECT_EQ(agent_->HandleConfiguration(DeviceConfig(1, device_.Port(), kRateMs)), ErrDeviceNotFound);
}

TEST_F(AgentTest, StatusGateSendsOneReportForConcurrentDuplicates) {
  std::vector<std::jthread> reporters;
  for (int i = 0; i < 8; ++i) {
    reporters.emplace_back([&] { agent_->HandleStatusUpdate(9, "warning", "100% broken {}"); });
  }
  reporters.clear();
  EXPECT_THAT(service_->States(), ::testing::ElementsAre(State{9, "warning", "100% broken {}"}));
  agent_->HandleStatusUpdate(9, "warning", "other");
  agent_->HandleStatusUpdate(9, "warning", "100% broken {}");
  EXPECT_EQ(service_->States().size(), 3u);
}

TEST_F(AgentTest, ComStateIsStored) {
  Ready();
  EXPECT_TRUE(agent_->Ready());
  gateway::ComState other;
  other.set_status(static_cast<gateway::ComState::ComStatus>(7));
  ASSERT_FALSE(agent_->HandleComState(other));
  EXPECT_EQ(agent_->ComStatus(), 7);
}

// The back-off of the agent's reconnects: 1 s, doubling, at most the larger of the rate and a
// minute, spread by the random factor.
TEST(ReconnectWaitTest, DoublesFromASecondUpToTheCap) {
  using std::chrono::nanoseconds;
  struct Case {
    int attempt;
    nanoseconds rate;
    double spread;
    nanoseconds wait;
  } cases[] = {
      {0, 1s, 1.0, 1s},      {1, 1s, 1.0, 2s},   {5, 1s, 1.0, 32s},         {6, 1s, 1.0, 60s},
      {40, 1s, 1.0, 60s},    {7, 5min, 1.0, 128s}, {9, 5min, 1.0, 5min},   {0, 1s, 0.8, 800ms},
      {6, 1s, 1.2, 72s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReconnectWait(c.attempt, c.rate, c.spread), c.wait) << c.attempt << " " << c.rate.count() << " " << c.spread;
  }
}

// A plain device that goes away is disconnected as without the setting, then connected again
// by the agent once it is back; a "disconnect" ends the attempts.
TEST_F(ReconnectingAgentTest, AGoneDeviceIsConnectedAgainUntilTheGatewayDisconnectsIt) {
  device_.SetPayload("temp", "21.5");
  Configured(1, {ThingProperty(1, "temp", 12, "temp")}, 1000);
  Act(MakeAction(1, "connect"));
  ASSERT_TRUE(WaitForState({1, "online", "property updates"}));
  device_.Stop();
  manual_->Advance(1s);  // the next poll finds the port closed
  ASSERT_TRUE(WaitForState({1, "error", "Failed polling: Connection error"}));

  device_.Start();
  const size_t online = CountStates({1, "online", "property updates"});
  // The first attempt comes within 0.8 to 1.2 s, and its first poll reads the device again.
  for (int i = 0; i < 30 && CountStates({1, "online", "property updates"}) == online; ++i) {
    manual_->Advance(100ms);
    service_->WaitFor([&](const RecordingService&) { return CountStates({1, "online", "property updates"}) > online; },
                      50ms);
  }
  EXPECT_EQ(CountStates({1, "online", "property updates"}), online + 1) << "connected again by the agent";

  // Gone again, then the gateway says "disconnect": answered as for any thing not connected,
  // and the agent connects it no more.
  device_.Stop();
  manual_->Advance(1s);
  ASSERT_TRUE(WaitForState({1, "error", "Failed polling: Connection error"}));
  EXPECT_EQ(Act(MakeAction(1, "disconnect")).executed.output().string_value(), "not connected");
  device_.Start();
  ExpectNoPolls();
}

// Every status report also goes to the agent's log, at most 20 lines a second; a second with
// more says how many it left out.
TEST_F(AgentTest, StatusReportsAreLoggedWithinABound) {
  auto log = tests::support::CaptureLog(/*debug=*/false);
  // The lines of the state logger with `message`.
  auto lines = [&](const std::string& message) {
    std::vector<std::string> found;
    for (const std::string& line : log->Lines()) {
      if (line.find("\tcoap.agent.state_update\t" + message + "\t") != std::string::npos) found.push_back(line);
    }
    return found;
  };
  for (uint64_t thing = 1; thing <= 25; ++thing) {
    agent_->HandleStatusUpdate(thing, "warning", thing == 1 ? "the first reason" : "a reason");
  }
  ASSERT_EQ(lines("Thing status").size(), StatusLog::kLinesPerSecond);
  const std::string first = lines("Thing status")[0];
  EXPECT_EQ(first.rfind("warn\t", 0), 0u) << first;
  EXPECT_NE(first.find(R"({"thing-id": 1, "status": "warning", "reason": "the first reason"})"), std::string::npos)
      << first;
  manual_->Advance(1s);  // the second ends: its summary
  ASSERT_TRUE(tests::support::PollUntil([&] { return !lines("Thing status reports left out of the log").empty(); }, 5s));
  EXPECT_NE(lines("Thing status reports left out of the log")[0].find(R"({"warning": 5})"), std::string::npos);
  agent_->HandleStatusUpdate(30, "online", "property updates");
  EXPECT_EQ(lines("Thing status").back().rfind("info\t", 0), 0u) << lines("Thing status").back();
}

}  // namespace
}  // namespace agent

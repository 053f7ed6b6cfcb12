// The coap-agent binary between the fake gateway and test CoAP devices: every command a gateway
// sends for a thing, and what comes back (Acks, "state" events, READ and WROTE deltas, action
// responses) while the agent polls and writes real CoAP resources over UDP.
//
// The devices answer on loopback, and a closed device port refuses datagrams with ICMP, so no
// test waits out a CoAP retransmission. Polling runs every 100 ms. Waits for what normally takes
// milliseconds get 20 s, enough for a loaded machine under the sanitizers; only the checks that
// something does NOT happen sleep, for a few polling periods.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "tests/support/agent_process.h"
#include "tests/support/child_process.h"
#include "tests/support/coap_test_device.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/http_client.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/records.h"

namespace {

using namespace std::chrono_literals;
using tests::support::AgentStart;
using tests::support::CoapTestDevice;
using tests::support::ChildProcess;
using tests::support::ExitStatus;
using tests::support::ActionCommand;
using tests::support::ComStateCommand;
using tests::support::ConfigCommand;
using tests::support::DeleteCommand;
using tests::support::FakeGateway;
using tests::support::PollUntil;
using tests::support::PropertyCommand;
using tests::support::ThingCommand;
using tests::support::RecordedActionResponse;
using tests::support::RecordedDelta;

// Waits for what normally takes milliseconds.
constexpr std::chrono::milliseconds kLimit = 20s;
// The polling interval the tests configure.
constexpr int kRateMs = 100;
// How long the tests watch for something that must not happen: several polling periods.
constexpr std::chrono::milliseconds kQuiet = 500ms;

// CoAP method codes as the test device records them.
constexpr uint8_t kGet = 1;
constexpr uint8_t kPut = 3;

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- What a gateway sends

template <typename Message>
Message FromJson(const std::string& json) {
  Message message;
  const auto status = google::protobuf::util::JsonStringToMessage(json, &message);
  EXPECT_TRUE(status.ok()) << json << ": " << status.ToString();
  return message;
}

google::protobuf::Value Json(const std::string& json) { return FromJson<google::protobuf::Value>(json); }

// A write of the value `valueJson` spells.
gateway::AgentCommand WriteCommand(uint64_t thing, const std::string& name, const std::string& valueJson) {
  return tests::support::WriteCommand(thing, name, Json(valueJson));
}

// ---- What the gateway received

// One "state" event of a thing: the {"status", "reason"} structure of its value.
struct State {
  std::string status;
  std::string reason;
  bool operator==(const State&) const = default;
};

std::ostream& operator<<(std::ostream& out, const State& state) {
  return out << "(" << state.status << ", " << state.reason << ")";
}

std::optional<State> StateOf(const tests::support::RecordedTrigger& trigger) {
  if (!trigger.decoded || !trigger.value.value().has_struct_value()) return std::nullopt;
  const auto& fields = trigger.value.value().struct_value().fields();
  const auto status = fields.find("status");
  const auto reason = fields.find("reason");
  if (fields.size() != 2 || status == fields.end() || reason == fields.end()) return std::nullopt;
  return State{status->second.string_value(), reason->second.string_value()};
}

// The thing's "state" events in the order they arrived; an event that does not decode to the
// structure fails the test.
std::vector<State> States(const FakeGateway& gw, uint64_t thing) {
  std::vector<State> states;
  for (const auto& trigger : gw.Triggers()) {
    if (trigger.thingId != thing) continue;
    EXPECT_EQ(trigger.name, "state");
    std::optional<State> state = StateOf(trigger);
    EXPECT_TRUE(state.has_value()) << trigger.value.ShortDebugString();
    if (state) states.push_back(*state);
  }
  return states;
}

bool Contains(const std::vector<State>& states, const State& state, size_t from = 0) {
  return std::find(states.begin() + std::min(from, states.size()), states.end(), state) != states.end();
}

size_t Count(const std::vector<State>& states, const State& state) {
  return std::count(states.begin(), states.end(), state);
}

std::vector<RecordedDelta> Deltas(const FakeGateway& gw, uint64_t thing, gateway::Delta::DeltaType type,
                                  const std::string& name = "") {
  std::vector<RecordedDelta> deltas;
  for (auto& delta : gw.Deltas()) {
    if (delta.thingId == thing && delta.type == type && (name.empty() || delta.name == name)) {
      deltas.push_back(std::move(delta));
    }
  }
  return deltas;
}

std::vector<RecordedActionResponse> Responses(const FakeGateway& gw, uint64_t thing) {
  std::vector<RecordedActionResponse> responses;
  for (auto& response : gw.ActionResponses()) {
    if (response.thingId == thing) responses.push_back(std::move(response));
  }
  return responses;
}

testing::AssertionResult SameValue(const google::protobuf::Value& actual, const std::string& expectedJson) {
  const google::protobuf::Value expected = Json(expectedJson);
  if (google::protobuf::util::MessageDifferencer::Equals(actual, expected)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "value " << actual.ShortDebugString() << ", expected "
                                     << expected.ShortDebugString();
}

size_t CountRequests(const CoapTestDevice& device, uint8_t code) {
  const auto requests = device.Requests();
  return std::count_if(requests.begin(), requests.end(), [&](const auto& r) { return r.code == code; });
}

// The number of lines of `out` that contain `text`.
size_t LinesWith(const std::string& out, const std::string& text) {
  size_t count = 0;
  for (size_t pos = out.find(text); pos != std::string::npos; pos = out.find(text, pos + text.size())) ++count;
  return count;
}

// ---- The fixture: a fake gateway and the agent connected to it

class EndToEnd : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gw_.Start()); }

  void TearDown() override {
    if (agent_ && !stopped_) Stop();
  }

  // Starts the agent at debug level, with `extra` options, and waits for its command stream to open.
  void StartAgent(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--debug"};
    args.insert(args.end(), extra.begin(), extra.end());
    agent_ = tests::support::StartAgent(COAP_AGENT_BINARY, gw_.Address(),
                                        AgentStart().As("e2e-agent", "e2e-token").With(std::move(args)));
    ASSERT_NE(agent_, nullptr);
    ASSERT_TRUE(gw_.WaitForAcks(1, kLimit)) << agent_->Stdout();
  }

  // Stops the agent with SIGTERM and expects the orderly end.
  void Stop() {
    stopped_ = true;
    ASSERT_TRUE(agent_->Signal(SIGTERM));
    std::optional<ExitStatus> status = agent_->Wait(kLimit);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (ExitStatus{true, 0, 0})) << agent_->Stdout();
    EXPECT_EQ(agent_->Stderr(), "");
  }

  // Sends `command` and returns its Ack; fails the test when none comes.
  api::Ack Send(const gateway::AgentCommand& command) {
    std::optional<api::Ack> ack = gw_.SendAndWait(command, kLimit);
    EXPECT_TRUE(ack.has_value()) << command.ShortDebugString();
    return ack.value_or(api::Ack());
  }

  // Sends `command` and expects the Ack SUCCESS.
  void Ok(const gateway::AgentCommand& command) {
    const api::Ack ack = Send(command);
    EXPECT_EQ(ack.status(), api::SUCCESS) << command.ShortDebugString() << " -> " << ack.msg();
    EXPECT_EQ(ack.msg(), "");
  }

  // Sends `command` and expects the Ack FAILURE with `message`.
  void Fails(const gateway::AgentCommand& command, const std::string& message) {
    const api::Ack ack = Send(command);
    EXPECT_EQ(ack.status(), api::FAILURE) << command.ShortDebugString();
    EXPECT_EQ(ack.msg(), message) << command.ShortDebugString();
  }

  // Creates `thing` for a device on `port` with the given properties {name, data type, path}.
  struct Prop {
    std::string name;
    int dataType;
    std::string path;
  };
  void AddThing(uint64_t thing, uint16_t port, const std::vector<Prop>& properties) {
    Ok(ThingCommand(thing));
    Ok(ConfigCommand(thing, port, kRateMs));
    for (const Prop& p : properties) Ok(PropertyCommand(thing, p.name, p.dataType, p.path));
  }

  // Sends "connect" and waits for its response, expected SUCCESS "successfully connected".
  void Connect(uint64_t thing, const std::string& actionId) {
    const size_t before = Responses(gw_, thing).size();
    Ok(ActionCommand(thing, "connect", actionId));
    ASSERT_TRUE(PollUntil([&] { return Responses(gw_, thing).size() > before; }));
    const RecordedActionResponse response = Responses(gw_, thing)[before];
    EXPECT_EQ(response.name, "connect");
    ASSERT_TRUE(response.decoded);
    EXPECT_EQ(response.executed.action_id(), actionId);
    EXPECT_EQ(response.executed.status(), api::SUCCESS);
    EXPECT_TRUE(SameValue(response.executed.output(), R"("successfully connected")"));
  }

  // Waits until the thing's latest reported states include `state` from index `from` on.
  void WaitForState(uint64_t thing, const State& state, size_t from = 0) {
    EXPECT_TRUE(PollUntil([&] { return Contains(States(gw_, thing), state, from); }))
        << "no " << state << " for thing " << thing << ": " << testing::PrintToString(States(gw_, thing));
  }

  FakeGateway gw_;
  std::unique_ptr<ChildProcess> agent_;
  bool stopped_ = false;
};

const State kOffline{"offline", ""};
const State kPolled{"online", "property updates"};

// Data type codes.
constexpr int kInt32 = 3;
constexpr int kString = 9;
constexpr int kBoolean = 10;
constexpr int kFloat64 = 12;
constexpr int kObject = 14;

// The road of one thing: creation, configuration, properties of several data types, connect,
// polling with decoded values and one status report, writes of every kind, failed writes, and
// disconnect.
TEST_F(EndToEnd, TheRoadOfOneThing) {
  CoapTestDevice device;
  device.SetResource("sensors/temp", {.payload = "21.5"});
  device.SetResource("count", {.payload = "-42"});
  device.SetResource("switch", {.payload = "true"});
  device.SetResource("label", {.payload = "hall sensor"});
  device.SetResource("info", {.payload = R"({"model": "x1", "rev": 3})"});
  device.SetResource("locked", {.payload = "closed", .put_code = 132});  // 4.04 on PUT
  StartAgent();
  const uint64_t thing = 7;

  Ok(ThingCommand(thing));
  ASSERT_TRUE(gw_.WaitForCalls(tests::support::kSendEventTrigger, 1, kLimit));
  ASSERT_FALSE(gw_.Triggers().empty());
  const tests::support::RecordedTrigger created = gw_.Triggers()[0];
  EXPECT_EQ(created.thingId, thing);
  EXPECT_EQ(created.name, "state");
  EXPECT_NEAR(static_cast<double>(created.value.timestamp()), static_cast<double>(NowMillis()), 60000.0);
  EXPECT_EQ(States(gw_, thing), std::vector<State>{kOffline});

  Ok(ConfigCommand(thing, device.Port(), kRateMs));
  const std::vector<Prop> properties = {
      {"temperature", kFloat64, "sensors/temp"}, {"count", kInt32, "count"}, {"on", kBoolean, "/switch"},
      {"label", kString, "label"},               {"info", kObject, "info"},   {"lock", kString, "locked"},
  };
  for (const Prop& p : properties) Ok(PropertyCommand(thing, p.name, p.dataType, p.path));
  EXPECT_TRUE(device.Requests().empty()) << "nothing is polled before connect";

  Connect(thing, "req-connect-1");

  // Three polls or more: every property read each time, values decoded by their data types.
  ASSERT_TRUE(PollUntil([&] { return Deltas(gw_, thing, gateway::Delta::READ).size() >= 3 * properties.size(); }));
  WaitForState(thing, kPolled);
  const struct {
    std::string name;
    std::string json;
  } decoded[] = {
      {"temperature", "21.5"}, {"count", "-42"},   {"on", "true"}, {"label", R"("hall sensor")"},
      {"info", R"({"model": "x1", "rev": 3})"},   {"lock", R"("closed")"},
  };
  for (const auto& expected : decoded) {
    SCOPED_TRACE(expected.name);
    const auto deltas = Deltas(gw_, thing, gateway::Delta::READ, expected.name);
    ASSERT_GE(deltas.size(), 2u);
    for (const auto& delta : deltas) {
      ASSERT_TRUE(delta.decoded);
      EXPECT_TRUE(SameValue(delta.value.value(), expected.json));
      EXPECT_NEAR(static_cast<double>(delta.value.timestamp()), static_cast<double>(NowMillis()), 60000.0);
    }
  }
  std::set<std::string> paths;
  for (const auto& request : device.Requests()) {
    EXPECT_EQ(request.type, 0) << "confirmable";
    EXPECT_EQ(request.code, kGet);
    paths.insert(request.path);
  }
  EXPECT_EQ(paths, (std::set<std::string>{"sensors/temp", "count", "switch", "label", "info", "locked"}));
  // Exactly one ("online", "property updates") however many polls follow.
  EXPECT_EQ(States(gw_, thing), (std::vector<State>{kOffline, kPolled}));
  EXPECT_TRUE(agent_->WaitForStdout("Status already up-to-date: online - property updates", kLimit));

  // Writes: a PUT of the encoded value with Content-Format 0, then a WROTE delta of the
  // requested value.
  const struct {
    std::string name;
    std::string path;
    std::string json;
    std::string body;
  } writes[] = {
      {"count", "count", "7", "7"},
      {"temperature", "sensors/temp", "23.25", "23.250000"},
      {"on", "switch", "false", "false"},
      {"label", "label", R"("kitchen")", "kitchen"},
      {"info", "info", R"({"rev": 4, "model": "a<b>&c"})", R"({"model":"a\u003cb\u003e\u0026c","rev":4})"},
  };
  for (const auto& write : writes) {
    SCOPED_TRACE(write.name);
    const size_t puts = device.Puts().size();
    const size_t wrote = Deltas(gw_, thing, gateway::Delta::WROTE).size();
    Ok(WriteCommand(thing, write.name, write.json));
    const auto sent = device.Puts();
    ASSERT_EQ(sent.size(), puts + 1);
    EXPECT_EQ(sent.back().type, 0) << "confirmable";
    EXPECT_EQ(sent.back().path, write.path);
    EXPECT_EQ(sent.back().body, write.body);
    EXPECT_EQ(sent.back().contentFormat, std::optional<uint16_t>(0));
    ASSERT_TRUE(PollUntil([&] { return Deltas(gw_, thing, gateway::Delta::WROTE).size() > wrote; }));
    const RecordedDelta confirmed = Deltas(gw_, thing, gateway::Delta::WROTE)[wrote];
    EXPECT_EQ(confirmed.name, write.name);
    ASSERT_TRUE(confirmed.decoded);
    EXPECT_TRUE(SameValue(confirmed.value.value(), write.json));
  }
  // The device keeps what was written, and the next polls read it back.
  EXPECT_TRUE(PollUntil([&] {
    const auto counts = Deltas(gw_, thing, gateway::Delta::READ, "count");
    return !counts.empty() && SameValue(counts.back().value.value(), "7");
  }));
  // Writing the value a property already holds is confirmed without a PUT.
  {
    const size_t puts = device.Puts().size();
    const size_t wrote = Deltas(gw_, thing, gateway::Delta::WROTE, "count").size();
    Ok(WriteCommand(thing, "count", "7"));
    EXPECT_EQ(device.Puts().size(), puts);
    EXPECT_TRUE(PollUntil([&] { return Deltas(gw_, thing, gateway::Delta::WROTE, "count").size() > wrote; }));
  }

  // Failed writes: a FAILURE Ack with the error, a "warning" state, no confirmation; the next
  // healthy poll reports ("online", "property updates") again.
  const struct {
    std::string name;
    std::string error;
  } failures[] = {
      {"lock", "path 'locked' not found"},
      {"missing", "property does not exist"},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.name);
    const size_t states = States(gw_, thing).size();
    const size_t wrote = Deltas(gw_, thing, gateway::Delta::WROTE).size();
    Fails(WriteCommand(thing, failure.name, R"("open")"), failure.error);
    WaitForState(thing, {"warning", "write request error; " + failure.error}, states);
    WaitForState(thing, kPolled, states);
    EXPECT_EQ(Deltas(gw_, thing, gateway::Delta::WROTE).size(), wrote);
  }
  EXPECT_EQ(CountRequests(device, kPut), std::size(writes) + 1) << "the write to 'locked' reached the device";

  // Disconnect: SUCCESS, ("offline", "successfully disconnected"), and the polling stops.
  const size_t states = States(gw_, thing).size();
  const size_t responses = Responses(gw_, thing).size();
  Ok(ActionCommand(thing, "disconnect", "req-disconnect-2"));
  ASSERT_TRUE(PollUntil([&] { return Responses(gw_, thing).size() > responses; }));
  const RecordedActionResponse response = Responses(gw_, thing)[responses];
  EXPECT_EQ(response.name, "disconnect");
  EXPECT_EQ(response.executed.action_id(), "req-disconnect-2");
  EXPECT_EQ(response.executed.status(), api::SUCCESS);
  EXPECT_TRUE(SameValue(response.executed.output(), R"("successfully disconnected")"));
  WaitForState(thing, {"offline", "successfully disconnected"}, states);
  const size_t requests = device.Requests().size();
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(device.Requests().size(), requests) << "a disconnected device is not polled";
}

// A property that fails to read gives "warning"; a device whose port closes while it is polled
// gives ("error", "Failed polling: Connection error") and no further polls or deltas until the
// next "connect". Then the deletion of a property and of the thing.
TEST_F(EndToEnd, LostDeviceAndDeletion) {
  CoapTestDevice device;
  device.SetResource("a", {.payload = "1"});
  device.SetResource("b", {.payload = "2"});
  StartAgent();
  const uint64_t thing = 3;
  AddThing(thing, device.Port(), {{"a", kInt32, "a"}, {"b", kInt32, "b"}});
  Connect(thing, "c-1");
  WaitForState(thing, kPolled);

  // A property that fails to read: "warning", while the other one is still reported.
  size_t states = States(gw_, thing).size();
  device.RemoveResource("b");
  WaitForState(thing, {"warning", "property updates with error: path 'b' not found"}, states);
  const size_t readsOfA = Deltas(gw_, thing, gateway::Delta::READ, "a").size();
  EXPECT_TRUE(PollUntil([&] { return Deltas(gw_, thing, gateway::Delta::READ, "a").size() > readsOfA; }));
  device.SetResource("b", {.payload = "2"});
  WaitForState(thing, kPolled, states);

  device.Stop();
  const State lost{"error", "Failed polling: Connection error"};
  WaitForState(thing, lost);
  device.ClearRequests();
  device.Start();
  // A disconnected thing sends nothing to its device, so no reading can follow; what it would
  // send would reach the device within the quiet window.
  std::this_thread::sleep_for(kQuiet);
  EXPECT_TRUE(device.Requests().empty()) << "the device stays disconnected";
  EXPECT_EQ(Count(States(gw_, thing), lost), 1u);

  // "connect" brings it back.
  states = States(gw_, thing).size();
  Connect(thing, "c-2");
  WaitForState(thing, kPolled, states);

  // Deleting a property: the thing stays connected and polls the rest.
  Ok(DeleteCommand(thing, "b"));
  device.ClearRequests();
  ASSERT_TRUE(device.WaitForRequests(3, kLimit));
  for (const auto& request : device.Requests()) EXPECT_EQ(request.path, "a");
  Fails(DeleteCommand(thing, "b"), "property does not exist");

  // Deleting the thing disconnects it; later commands for it find no device.
  states = States(gw_, thing).size();
  Ok(DeleteCommand(thing));
  const size_t requests = device.Requests().size();
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(device.Requests().size(), requests) << "a deleted thing is not polled";
  EXPECT_EQ(States(gw_, thing).size(), states) << "deletion reports no state";
  const size_t responses = Responses(gw_, thing).size();
  for (const auto& command : {ConfigCommand(thing, device.Port(), kRateMs), PropertyCommand(thing, "c", kInt32, "c"),
                              WriteCommand(thing, "a", "5"), DeleteCommand(thing, "a"), DeleteCommand(thing),
                              ActionCommand(thing, "connect", "c-3")}) {
    Fails(command, "device not found");
  }
  ASSERT_TRUE(PollUntil([&] { return Responses(gw_, thing).size() > responses; }));
  const RecordedActionResponse response = Responses(gw_, thing)[responses];
  EXPECT_EQ(response.executed.status(), api::REJECTED);
  EXPECT_EQ(response.executed.action_id(), "c-3");
  EXPECT_TRUE(SameValue(response.executed.output(), R"("thing not found")"));

  // The same id creates a new thing, reported "offline" again.
  Ok(ThingCommand(thing));
  WaitForState(thing, kOffline, states);
}

// Actions that arrive while the gateway initialises are acknowledged at once without effect,
// and run when READY comes, before READY is acknowledged.
TEST_F(EndToEnd, ActionsHeldBackUntilReady) {
  CoapTestDevice first;
  CoapTestDevice second;
  first.SetResource("v", {.payload = "1"});
  second.SetResource("v", {.payload = "2"});
  StartAgent();
  Ok(ComStateCommand(gateway::ComState::INITIALIZE));
  AddThing(1, first.Port(), {{"v", kInt32, "v"}});
  AddThing(2, second.Port(), {{"v", kInt32, "v"}});
  Ok(ActionCommand(1, "connect", "held-1"));
  Ok(ActionCommand(2, "connect", "held-2"));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_TRUE(gw_.ActionResponses().empty());
  EXPECT_TRUE(first.Requests().empty());
  EXPECT_TRUE(second.Requests().empty());

  // READY is acknowledged once the held actions are queued on their things' lanes; each is
  // answered when it has run.
  Ok(ComStateCommand(gateway::ComState::READY));
  ASSERT_TRUE(gw_.WaitForCalls(tests::support::kSendActionResponse, 2, kLimit));
  ASSERT_GE(gw_.ActionResponses().size(), 2u);
  for (uint64_t thing : {1, 2}) {
    SCOPED_TRACE(thing);
    const auto responses = Responses(gw_, thing);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].name, "connect");
    EXPECT_EQ(responses[0].executed.action_id(), "held-" + std::to_string(thing));
    EXPECT_EQ(responses[0].executed.status(), api::SUCCESS);
    EXPECT_TRUE(SameValue(responses[0].executed.output(), R"("successfully connected")"));
    WaitForState(thing, kPolled);
  }
  EXPECT_TRUE(first.WaitForRequests(1, kLimit));
  EXPECT_TRUE(second.WaitForRequests(1, kLimit));
  ASSERT_TRUE(agent_->WaitForStdout("Processed pending actions", kLimit)) << agent_->Stdout();
  const std::string out = agent_->Stdout();
  EXPECT_LT(out.find("Processing pending actions"), out.find("Processed pending actions"));
  EXPECT_EQ(LinesWith(out, "\tExecuting action\t"), 2u) << out;
}

// A changed configuration of a connected device while READY reconnects it; an unchanged one
// does nothing.
TEST_F(EndToEnd, ConfigurationChangeReconnects) {
  CoapTestDevice before;
  CoapTestDevice after;
  before.SetResource("v", {.payload = "1"});
  after.SetResource("v", {.payload = "2"});
  StartAgent();
  Ok(ComStateCommand(gateway::ComState::READY));
  const uint64_t thing = 5;
  AddThing(thing, before.Port(), {{"v", kInt32, "v"}});
  Connect(thing, "r-1");
  WaitForState(thing, kPolled);

  size_t states = States(gw_, thing).size();
  Ok(ConfigCommand(thing, before.Port(), kRateMs));
  EXPECT_EQ(LinesWith(agent_->Stdout(), "Reconnecting after config update"), 0u);

  Ok(ConfigCommand(thing, after.Port(), kRateMs));
  WaitForState(thing, {"online", "configuration updated"}, states);
  WaitForState(thing, kPolled, states);
  EXPECT_TRUE(PollUntil([&] {
    const auto reads = Deltas(gw_, thing, gateway::Delta::READ, "v");
    return !reads.empty() && SameValue(reads.back().value.value(), "2");
  }));
  EXPECT_TRUE(after.WaitForRequests(1, kLimit));
  before.ClearRequests();
  std::this_thread::sleep_for(kQuiet);
  EXPECT_TRUE(before.Requests().empty()) << "the old address is no longer polled";
  EXPECT_TRUE(agent_->WaitForStdout("Successfully reconnected", kLimit));
  const std::string out = agent_->Stdout();
  EXPECT_EQ(LinesWith(out, "\tReconnecting after config update\t"), 1u) << out;
  EXPECT_EQ(LinesWith(out, "\tSuccessfully reconnected\t"), 1u) << out;
}

// A broken gateway connection closes the agent (every device disconnected); the next
// connection starts with no devices.
TEST_F(EndToEnd, ReconnectStartsWithNoDevices) {
  CoapTestDevice device;
  device.SetResource("v", {.payload = "1"});
  StartAgent();
  const auto opened = std::chrono::steady_clock::now();  // the stream started before this
  const uint64_t thing = 9;
  AddThing(thing, device.Port(), {{"v", kInt32, "v"}});
  Connect(thing, "g-1");
  WaitForState(thing, kPolled);
  // A connection that lived longer than the first back-off wait (1 s) restarts the sequence.
  std::this_thread::sleep_until(opened + 1300ms);

  ASSERT_TRUE(gw_.EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "maintenance")));
  ASSERT_TRUE(gw_.WaitForStreams(2, kLimit)) << agent_->Stdout();
  ASSERT_TRUE(gw_.WaitForAcks(1, kLimit));
  device.ClearRequests();
  std::this_thread::sleep_for(kQuiet);
  EXPECT_TRUE(device.Requests().empty()) << "the device was disconnected with the old connection";

  Fails(ConfigCommand(thing, device.Port(), kRateMs), "device not found");
  EXPECT_TRUE(agent_->WaitForStdout("\tRestart\t", kLimit));
  const std::string out = agent_->Stdout();
  EXPECT_EQ(LinesWith(out, "\tClosing agent"), 1u) << out;
  EXPECT_EQ(LinesWith(out, "\tDisconnecting device\t{\"thing-id\": 9}"), 1u) << out;
  EXPECT_EQ(LinesWith(out, "\tRestart\t{\"backoff\": 1, \"retry\": 1}"), 1u) << out;
}

// SIGTERM disconnects every device, and the agent exits with status 0.
TEST_F(EndToEnd, SigtermDisconnectsEveryDevice) {
  CoapTestDevice first;
  CoapTestDevice second;
  first.SetResource("v", {.payload = "1"});
  second.SetResource("v", {.payload = "2"});
  StartAgent();
  AddThing(11, first.Port(), {{"v", kInt32, "v"}});
  AddThing(12, second.Port(), {{"v", kInt32, "v"}});
  Connect(11, "s-1");
  Connect(12, "s-2");
  WaitForState(11, kPolled);
  WaitForState(12, kPolled);

  Stop();
  const size_t firstRequests = first.Requests().size();
  const size_t secondRequests = second.Requests().size();
  const std::string out = agent_->Stdout();
  const size_t closing = out.find("\tcoap\tClosing agent");
  ASSERT_NE(closing, std::string::npos) << out;
  for (const char* id : {"11", "12"}) {
    const size_t disconnecting = out.find(std::string("\tcoap\tDisconnecting device\t{\"thing-id\": ") + id + "}");
    ASSERT_NE(disconnecting, std::string::npos) << id << "\n" << out;
    EXPECT_GT(disconnecting, closing);
  }
  ASSERT_GE(out.size(), 9u);
  EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1).substr(24), "info\tExiting\n") << out;
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(first.Requests().size(), firstRequests);
  EXPECT_EQ(second.Requests().size(), secondRequests);
}

}  // namespace

// ---- The metrics endpoint

// The value of the sample `series` (name with labels, exactly as rendered); -1 when absent.
double Sample(const std::string& text, const std::string& series) {
  const std::string prefix = "\n" + series + " ";
  const size_t at = ("\n" + text).find(prefix);
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + prefix.size() - 1));
}

// The figures an operator scrapes while the agent runs agree with what the gateway received,
// and /healthz follows the command stream.
TEST_F(EndToEnd, MetricsAgreeWithWhatTheGatewayReceived) {
  CoapTestDevice device;
  device.SetResource("temp", {.payload = "21.5"});
  // A port free a moment ago: the agent binds it.
  const std::string address = tests::support::ClosedLoopbackAddress();
  ASSERT_FALSE(address.empty());
  const auto port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  StartAgent({"--metrics-listen", address});
  auto scrape = [&] {
    std::optional<tests::support::HttpReply> reply = tests::support::HttpGet(port, "/metrics");
    EXPECT_TRUE(reply && reply->status == 200);
    return reply ? reply->body : std::string();
  };
  auto health = [&] {
    std::optional<tests::support::HttpReply> reply = tests::support::HttpGet(port, "/healthz");
    return reply ? reply->status : 0;
  };
  EXPECT_TRUE(PollUntil([&] { return health() == 200; }));

  const uint64_t thing = 11;
  AddThing(thing, device.Port(), {{"temp", kFloat64, "temp"}, {"gone", kFloat64, "gone"}});
  Fails(PropertyCommand(99, "x", kFloat64, "x"), "device not found");
  Connect(thing, "req-connect");
  ASSERT_TRUE(PollUntil([&] { return Deltas(gw_, thing, gateway::Delta::READ).size() >= 3; }));
  EXPECT_EQ(Sample(scrape(), R"(coap_agent_things{status="warning"})"), 1);  // "gone" answers 4.04
  Ok(ActionCommand(thing, "disconnect", "req-disconnect"));
  WaitForState(thing, {"offline", "successfully disconnected"});

  // Once the last calls have landed (a call is counted when it starts, the gateway records it
  // when it arrives), every value read is a READ delta at the gateway, every call counted
  // reached it, and every poll failed once on the missing resource.
  std::string text;
  EXPECT_TRUE(PollUntil([&] {
    text = scrape();
    return Sample(text, "coap_agent_readings_total") ==
               static_cast<double>(Deltas(gw_, thing, gateway::Delta::READ).size()) &&
           Sample(text, R"(coap_agent_gateway_calls_total{op="SendEventTrigger"})") ==
               static_cast<double>(gw_.Triggers().size()) &&
           Sample(text, R"(coap_agent_gateway_calls_total{op="SendValueUpdate"})") ==
               static_cast<double>(gw_.Updates().size()) &&
           Sample(text, R"(coap_agent_gateway_calls_total{op="SendActionResponse"})") ==
               static_cast<double>(gw_.ActionResponses().size());
  })) << text;
  const double readings = Sample(text, "coap_agent_readings_total");
  EXPECT_GE(readings, 3);
  // A disconnect may cut the last poll short after its requests were answered.
  EXPECT_GE(Sample(text, R"(coap_agent_read_failures_total{kind="response"})"), readings);
  EXPECT_LE(Sample(text, R"(coap_agent_read_failures_total{kind="response"})"), readings + 1);
  EXPECT_EQ(Sample(text, R"(coap_agent_read_failures_total{kind="timeout"})"), 0);
  EXPECT_EQ(Sample(text, R"(coap_agent_gateway_calls_total{op="SendValueUpdate"})"),
            static_cast<double>(gw_.Updates().size()));
  EXPECT_EQ(Sample(text, R"(coap_agent_gateway_calls_total{op="SendActionResponse"})"),
            static_cast<double>(gw_.ActionResponses().size()));
  EXPECT_EQ(Sample(text, R"(coap_agent_gateway_call_failures_total{op="SendValueUpdate"})"), 0);
  EXPECT_GE(Sample(text, "coap_agent_device_round_trip_seconds_count"), 2 * readings);
  EXPECT_LE(Sample(text, "coap_agent_device_round_trip_seconds_count"), 2 * readings + 2);
  EXPECT_GE(Sample(text, "coap_agent_poll_interval_seconds_count"), readings - 1);
  EXPECT_EQ(Sample(text, R"(coap_agent_commands_total{kind="thing",status="success"})"), 1);
  EXPECT_EQ(Sample(text, R"(coap_agent_commands_total{kind="config",status="success"})"), 1);
  EXPECT_EQ(Sample(text, R"(coap_agent_commands_total{kind="property",status="success"})"), 2);
  EXPECT_EQ(Sample(text, R"(coap_agent_commands_total{kind="property",status="failure"})"), 1);
  EXPECT_EQ(Sample(text, R"(coap_agent_commands_total{kind="action",status="success"})"), 2);
  EXPECT_EQ(Sample(text, R"(coap_agent_things{status="offline"})"), 1);
  EXPECT_EQ(Sample(text, "coap_agent_gateway_stream_up"), 1);
  EXPECT_EQ(Sample(text, "coap_agent_gateway_reconnects_total"), 0);
  EXPECT_NE(text.find("coap_agent_build_info{version=\"" AGENT_VERSION "\""), std::string::npos) << text;

  // The gateway goes away: the stream is down, and the agent dials again.
  gw_.Stop();
  EXPECT_TRUE(PollUntil([&] { return health() == 503; }));
  EXPECT_TRUE(PollUntil([&] { return Sample(scrape(), "coap_agent_gateway_reconnects_total") >= 1; }));
  EXPECT_EQ(tests::support::HttpExchange(port, "BREW /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")->status, 405);
}

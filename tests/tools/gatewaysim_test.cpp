// The gateway simulator in process, driven by a gRPC client: every command stream gets the
// whole scenario, a wrong token is refused with FAILED_PRECONDITION on streams and calls, and
// the event view prints every kind of event, readable or as JSON, without secrets.
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gateway/gateway.grpc.pb.h"
#include "tools/gatewaysim/event_view.h"
#include "tools/gatewaysim/scenario.h"
#include "tools/gatewaysim/simulator.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tools::gatewaysim::EventView;
using tools::gatewaysim::Scenario;
using tools::gatewaysim::Simulator;
using tools::gatewaysim::SimulatorOptions;
using tools::gatewaysim::ViewStyle;

// Gives seven commands: four from the setup (status, thing, config, property) and three from the
// timeline (status, action, write). The counts 7, 13 and 16 in the tests follow from this. A wait
// step must not be added, because the tests dereference the command of each step.
const char* const kScenario = R"(
initial-state: INITIALIZE
things:
  - id: 1
    name: boiler
    config: {address: {ip: 127.0.0.1, port: 5683}, multicast: {ip: 224.0.1.187, port: 5683},
             service-discovery: false, rate: 100}
    properties:
      - {name: temp, type: float64, path: temp}
timeline:
  - state: READY
  - action: connect
    thing: 1
    id: c1
  - write: temp
    thing: 1
    value: 22
    delay: 20ms
)";

// An ostream whose text can be read while other threads write to it.
class SharedOutput {
 public:
  // Handed out by reference, so this object has to outlive whoever writes to the stream.
  std::ostream& Stream() { return stream_; }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> lines;
    std::istringstream in(text_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Only for the JSON style, as json::parse throws on a readable line. The lock is left to
  // Lines(), since one thread must not lock a std::mutex twice.
  std::vector<json> Events() {
    std::vector<json> events;
    for (const auto& line : Lines()) events.push_back(json::parse(line));
    return events;
  }
  std::vector<json> Events(const std::string& kind) {
    std::vector<json> out;
    for (auto& event : Events()) {
      // On a non-const object, operator[] adds a null for a missing key, which then compares
      // unequal to the kind. The loop changes only its own copy of the events.
      if (event["event"] == kind) out.push_back(event);
    }
    return out;
  }
  // Polls every 10 ms until at least `count` events of the kind are there, and gives false once
  // the limit has passed. It counts from the start of the output, so waiting for a second stream's
  // event means passing 2, not 1.
  bool WaitFor(const std::string& kind, size_t count, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Events(kind).size() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  // Appends everything written to `text` under the lock, so that readers may look at any time.
  class Buffer : public std::streambuf {
   public:
    // No put area is set, so no text is held back: blocks arrive in xsputn, single characters in
    // overflow, and readers see both at once.
    Buffer(std::mutex& mu, std::string& text) : mu_(mu), text_(text) {}

   protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lock(mu_);
      text_.append(s, static_cast<size_t>(n));
      return n;
    }
    int_type overflow(int_type c) override {
      // An eof argument brings no character to store. not_eof turns it into another value, because
      // returning eof would report a failed write.
      if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
      std::lock_guard lock(mu_);
      text_.push_back(traits_type::to_char_type(c));
      return c;
    }

   private:
    std::mutex& mu_;
    std::string& text_;
  };

  std::mutex mu_;
  std::string text_;  // guarded by mu_
  // Declared after mu_ and text_, which it refers to, and before stream_, which gets its address.
  // Members are built in this order and destroyed in reverse.
  Buffer buffer_{mu_, text_};
  std::ostream stream_{&buffer_};
};

// Runs a simulator inside the test process and talks to it as an agent over a real gRPC channel.
// Each test calls Start() itself, since the options differ, and reads the outcome from output_,
// where the view writes it.
class GatewaySimTest : public ::testing::Test {
 protected:
  // Builds view, simulator and stub in the order in which each needs the one before. A failed
  // ASSERT in here returns from Start() only and does not stop the calling test.
  void Start(ViewStyle style = ViewStyle::kJson, std::optional<std::string> token = "right-token",
             bool repeat = false) {
    ASSERT_FALSE(tools::gatewaysim::ParseScenario(kScenario, tools::gatewaysim::ScenarioFormat::kYaml, &scenario_));
    view_ = std::make_unique<EventView>(output_->Stream(), style, tools::gatewaysim::ThingNames(scenario_));
    SimulatorOptions options;
    // Port 0 makes the system pick a free port, so the address can be asked for only after the
    // simulator has started.
    options.port = 0;
    options.token = std::move(token);
    options.repeat = repeat;
    simulator_ = std::make_unique<Simulator>(scenario_, options, *view_);
    agentkit::Error err = simulator_->Start();
    ASSERT_FALSE(err) << err.Text();
    stub_ = gateway::Gateway::NewStub(
        grpc::CreateChannel(simulator_->Address(), grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    // Null if a test has reset it or did not get as far as creating it. A test may have called
    // Stop() already; it then runs a second time here.
    if (simulator_) simulator_->Stop();
  }

  // Metadata has to be added before the call starts. The token and the controller secret are
  // distinctive texts, so a test can search the output for them. The deadline keeps a Read from
  // blocking for good when an expected message does not come.
  static void Identify(grpc::ClientContext& ctx, const std::string& token) {
    ctx.AddMetadata("protocol_version", "v2.0.0");
    ctx.AddMetadata("type", "coap");
    ctx.AddMetadata("id", "agent-7");
    ctx.AddMetadata("token", token);
    ctx.AddMetadata("controller-id", "ctl");
    ctx.AddMetadata("controller-secret", "very-secret");
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  }

  // Opens a command stream, answers `count` commands with SUCCESS and returns them; the
  // stream is closed by the client afterwards.
  std::vector<gateway::AgentCommand> Serve(size_t count) {
    grpc::ClientContext ctx;
    Identify(ctx, "right-token");
    auto stream = stub_->ReceiveCommand(&ctx);
    api::Ack ack;
    ack.set_status(api::SUCCESS);
    // The agent speaks first. The view reports this opening Ack with the command "open".
    EXPECT_TRUE(stream->Write(ack));
    std::vector<gateway::AgentCommand> commands;
    gateway::AgentCommand command;
    // The count is tested before Read: after the last command the simulator sends nothing more,
    // and another Read would block.
    while (commands.size() < count && stream->Read(&command)) {
      commands.push_back(command);
      api::Ack answer;
      // A write is the exception: it is answered with FAILURE and a message, so that the ack
      // events show both outcomes.
      answer.set_status(command.has_write() ? api::FAILURE : api::SUCCESS);
      if (command.has_write()) answer.set_msg("device says no");
      EXPECT_TRUE(stream->Write(answer));
    }
    // The scenario is done once the last Ack is in: the simulator sends nothing more.
    EXPECT_TRUE(output_->WaitFor("timeline-done", ++streams_, 30s));
    stream->WritesDone();
    ctx.TryCancel();
    stream->Finish();
    return commands;
  }

  Scenario scenario_;
  // Members are destroyed in reverse order, so the simulator goes before the view it was given,
  // and the view before the stream it was given.
  std::unique_ptr<SharedOutput> output_ = std::make_unique<SharedOutput>();
  std::unique_ptr<EventView> view_;
  std::unique_ptr<Simulator> simulator_;
  std::unique_ptr<gateway::Gateway::Stub> stub_;
  // Streams finished by Serve() so far. It is raised for each wait because WaitFor() counts over
  // the whole output.
  size_t streams_ = 0;
};

// Serves two streams one after the other from the same simulator. The second has to get the setup
// again, not just the timeline.
TEST_F(GatewaySimTest, EveryStreamGetsTheWholeScenarioInOrder) {
  Start();
  std::vector<std::string> expected;
  for (const auto& step : scenario_.setup) expected.push_back(step.command->ShortDebugString());
  for (const auto& step : scenario_.timeline) expected.push_back(step.command->ShortDebugString());
  ASSERT_EQ(expected.size(), 7u);

  for (int round = 0; round < 2; ++round) {
    std::vector<gateway::AgentCommand> commands = Serve(expected.size());
    std::vector<std::string> got;
    for (const auto& command : commands) got.push_back(command.ShortDebugString());
    EXPECT_EQ(got, expected) << "round " << round;
  }
  // The client's Finish() can return before the simulator has written its line about the end, so
  // both lines are awaited.
  ASSERT_TRUE(output_->WaitFor("stream-end", 2, 30s));

  std::vector<json> connected = output_->Events("connected");
  ASSERT_EQ(connected.size(), 2u);
  EXPECT_EQ(connected[0]["stream"], 1);
  EXPECT_EQ(connected[1]["stream"], 2);
  EXPECT_EQ(connected[0]["agent"], "agent-7");
  // Compared as a whole object: the token and controller-secret that Identify() also sends must be
  // absent.
  EXPECT_EQ(connected[0]["metadata"],
            json({{"protocol_version", "v2.0.0"}, {"type", "coap"}, {"id", "agent-7"}, {"controller-id", "ctl"}}));
  EXPECT_EQ(connected[0]["tokenChecked"], true);

  // Per stream: the opening Ack, then one per command naming the command it answers.
  std::vector<json> acks = output_->Events("ack");
  // Two streams with one opening Ack and seven answers each: 2 * 8 = 16.
  ASSERT_EQ(acks.size(), 16u);
  const std::vector<std::string> kinds = {"open",   "communicationStatus", "thing",  "config",
                                          "property", "communicationStatus", "action", "write"};
  for (size_t i = 0; i < acks.size(); ++i) {
    EXPECT_EQ(acks[i]["stream"], i < 8 ? 1 : 2);
    // The streams do not overlap, so the pattern simply repeats: for i = 9, 9 % 8 = 1 is the
    // status command of stream 2.
    EXPECT_EQ(acks[i]["command"], kinds[i % 8]) << i;
  }
  EXPECT_EQ(acks[1]["state"], "INITIALIZE");
  EXPECT_EQ(acks[4]["thing"], 1);
  EXPECT_EQ(acks[4]["name"], "temp");
  EXPECT_EQ(acks[7]["status"], "FAILURE");
  EXPECT_EQ(acks[7]["msg"], "device says no");
  EXPECT_EQ(acks[6]["status"], "SUCCESS");

  // A stream's "every scenario command sent and answered" follows its last Ack.
  const std::vector<json> events = output_->Events();
  for (int stream : {1, 2}) {
    size_t lastAck = 0;
    size_t done = 0;
    // Compares positions in the output. An event without a stream number reads as 0 and is
    // skipped. If timeline-done is missing, done stays 0 and the check fails.
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].value("stream", 0) != stream) continue;
      if (events[i].value("event", "") == "ack") lastAck = i;
      if (events[i].value("event", "") == "timeline-done") done = i;
    }
    EXPECT_GT(done, lastAck) << "stream " << stream;
  }

  for (const auto& end : output_->Events("stream-end")) EXPECT_EQ(end["by"], "agent") << end.dump();
  for (const auto& line : output_->Lines()) {
    EXPECT_EQ(line.find("right-token"), std::string::npos) << line;
    EXPECT_EQ(line.find("very-secret"), std::string::npos) << line;
  }
}

// Serve() cannot be used here, as it waits for the end of a timeline that now starts over.
TEST_F(GatewaySimTest, RepeatPlaysTheTimelineAgainAfterTheSetup) {
  Start(ViewStyle::kJson, "right-token", /*repeat=*/true);
  grpc::ClientContext ctx;
  Identify(ctx, "right-token");
  auto stream = stub_->ReceiveCommand(&ctx);
  api::Ack ack;
  ack.set_status(api::SUCCESS);
  ASSERT_TRUE(stream->Write(ack));
  std::vector<std::string> kinds;
  gateway::AgentCommand command;
  // 4 setup commands plus 3 rounds of 3 make 13, enough to see the timeline begin again twice.
  while (kinds.size() < 13 && stream->Read(&command)) {
    kinds.push_back(tools::gatewaysim::CommandKind(command));
    ASSERT_TRUE(stream->Write(ack));
  }
  // The repeating timeline does not end by itself, so the client has to end the stream.
  ctx.TryCancel();
  stream->Finish();
  const std::vector<std::string> expected = {
      "communicationStatus", "thing",  "config", "property",            // setup, once
      "communicationStatus", "action", "write",                         // the timeline
      "communicationStatus", "action", "write", "communicationStatus",  // and again
      "action",              "write"};
  EXPECT_EQ(kinds, expected);
  simulator_->Stop();
  EXPECT_TRUE(output_->Events("timeline-done").empty());
}

// Covers a wrong token, an empty one and no metadata at all. A stream carries the refusal in its
// final status, read through Finish(), while a single call returns it directly.
TEST_F(GatewaySimTest, WrongOrMissingTokenIsRefusedWithFailedPrecondition) {
  Start();
  for (const std::string token : {"wrong-token", ""}) {
    grpc::ClientContext ctx;
    Identify(ctx, token);
    auto stream = stub_->ReceiveCommand(&ctx);
    gateway::AgentCommand command;
    // False here means that the stream ended without a single command.
    EXPECT_FALSE(stream->Read(&command));
    grpc::Status status = stream->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << token;
    EXPECT_EQ(status.error_message(), "unknown agent token");
  }
  {
    grpc::ClientContext ctx;  // no metadata at all
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    auto stream = stub_->ReceiveCommand(&ctx);
    EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  }
  {
    grpc::ClientContext ctx;
    Identify(ctx, "wrong-token");
    gateway::Update update;
    // A filled-in delta, so that the check on Deltas() below would notice if a refused update were
    // stored.
    update.add_deltas()->mutable_id()->set_thingid(1);
    api::Ack reply;
    grpc::Status status = stub_->SendValueUpdate(&ctx, update, &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "unknown agent token");
  }
  EXPECT_TRUE(simulator_->Server().Deltas().empty());
  // Refused streams count too: two from the loop and one without metadata. The update is a single
  // call and adds nothing.
  EXPECT_EQ(simulator_->Server().StreamCount(), 3u);
  EXPECT_FALSE(simulator_->Server().StreamOpen());

  std::vector<json> refused = output_->Events("refused");
  // Three streams and one call, in the order they were made, so index 3 is the SendValueUpdate.
  ASSERT_EQ(refused.size(), 4u);
  EXPECT_EQ(refused[0]["method"], "ReceiveCommand");
  EXPECT_EQ(refused[0]["agent"], "agent-7");
  EXPECT_EQ(refused[0]["code"], "FAILED_PRECONDITION");
  EXPECT_EQ(refused[0]["reason"], "unknown agent token");
  EXPECT_EQ(refused[3]["method"], "SendValueUpdate");
  EXPECT_TRUE(output_->Events("connected").empty());
  for (const auto& line : output_->Lines()) EXPECT_EQ(line.find("wrong-token"), std::string::npos) << line;
}

TEST_F(GatewaySimTest, WithoutATokenEveryAgentIsServed) {
  // nullopt turns the token check off. An update without deltas is enough, since only the answer
  // matters.
  Start(ViewStyle::kJson, std::nullopt);
  grpc::ClientContext ctx;
  Identify(ctx, "anything");
  gateway::Update update;
  api::Ack reply;
  EXPECT_TRUE(stub_->SendValueUpdate(&ctx, update, &reply).ok());
  EXPECT_EQ(reply.status(), api::SUCCESS);
  EXPECT_TRUE(output_->Events("refused").empty());
}

// Sends the same messages to a JSON view and to a readable one. The payloads are serialized
// messages inside other messages, so the view has to decode them before it can show a value.
TEST_F(GatewaySimTest, ValuesStatesAndActionResponsesAreDecoded) {
  for (ViewStyle style : {ViewStyle::kJson, ViewStyle::kReadable}) {
    SCOPED_TRACE(style == ViewStyle::kJson ? "json" : "readable");
    output_ = std::make_unique<SharedOutput>();
    Start(style);

    auto value = [](double number) {
      api::ValueUpdated updated;
      updated.set_timestamp(1700000000123);
      updated.mutable_value()->set_number_value(number);
      return updated.SerializeAsString();
    };
    gateway::Update update;
    auto* read = update.add_deltas();
    read->mutable_id()->set_thingid(1);
    read->mutable_id()->set_name("temp");
    read->set_type(gateway::Delta::READ);
    read->set_value(value(21.5));
    auto* count = update.add_deltas();
    count->mutable_id()->set_thingid(1);
    count->mutable_id()->set_name("count");
    count->set_type(gateway::Delta::READ);
    // The number travels as a double, yet a whole one has to come out as the integer 42.
    count->set_value(value(42));
    auto* wrote = update.add_deltas();
    // Thing 2 is not in kScenario, so the readable view has no name to add for it.
    wrote->mutable_id()->set_thingid(2);
    wrote->mutable_id()->set_name("mode");
    wrote->set_type(gateway::Delta::WROTE);
    api::ValueUpdated text;
    text.set_timestamp(5);
    (*text.mutable_value()->mutable_struct_value()->mutable_fields())["on"].set_bool_value(true);
    wrote->set_value(text.SerializeAsString());
    auto* broken = update.add_deltas();
    broken->mutable_id()->set_thingid(1);
    broken->mutable_id()->set_name("bad");
    broken->set_type(gateway::Delta::READ);
    // Does not parse: each byte has its top bit set, which in the protobuf wire format announces a
    // further byte, and the input ends there.
    broken->set_value("\xff\xff\xff");

    gateway::Trigger state;
    state.mutable_id()->set_thingid(1);
    // This name, with status and reason in the value, makes a state event; the trigger named alarm
    // below is reported as a plain trigger.
    state.mutable_id()->set_name("state");
    api::ValueUpdated status;
    status.set_timestamp(77);
    auto& fields = *status.mutable_value()->mutable_struct_value()->mutable_fields();
    fields["status"].set_string_value("online");
    fields["reason"].set_string_value("property updates");
    state.set_value(status.SerializeAsString());

    gateway::Trigger other;
    other.mutable_id()->set_thingid(1);
    other.mutable_id()->set_name("alarm");
    other.set_value(value(3));

    gateway::ActionResponse response;
    response.mutable_id()->set_thingid(1);
    response.mutable_id()->set_name("connect");
    api::ActionExecuted executed;
    executed.set_action_id("c1");
    executed.set_timestamp(99);
    executed.set_status(api::SUCCESS);
    executed.mutable_output()->set_string_value("successfully connected");
    response.set_actionexecuted(executed.SerializeAsString());

    api::Ack reply;
    {
      // A ClientContext serves one call only, hence a block with a new one for each call.
      grpc::ClientContext ctx;
      Identify(ctx, "right-token");
      ASSERT_TRUE(stub_->SendValueUpdate(&ctx, update, &reply).ok());
    }
    {
      grpc::ClientContext ctx;
      Identify(ctx, "right-token");
      ASSERT_TRUE(stub_->SendEventTrigger(&ctx, state, &reply).ok());
    }
    {
      grpc::ClientContext ctx;
      Identify(ctx, "right-token");
      ASSERT_TRUE(stub_->SendEventTrigger(&ctx, other, &reply).ok());
    }
    {
      grpc::ClientContext ctx;
      Identify(ctx, "right-token");
      ASSERT_TRUE(stub_->SendActionResponse(&ctx, response, &reply).ok());
    }
    simulator_->Stop();
    const std::vector<std::string> lines = output_->Lines();

    if (style == ViewStyle::kJson) {
      std::vector<json> deltas = output_->Events("delta");
      ASSERT_EQ(deltas.size(), 4u);
      for (auto& delta : deltas) {
        // The time differs from run to run, so it is checked for its type and removed before the
        // rest is compared as a whole object.
        EXPECT_TRUE(delta["time"].is_number_integer());
        delta.erase("time");
      }
      EXPECT_EQ(deltas[0], json::parse(R"({"event":"delta","thing":1,"property":"temp","type":"READ","value":21.5,
                                           "timestamp":1700000000123})"));
      EXPECT_EQ(deltas[1]["value"], 42);
      EXPECT_TRUE(deltas[1]["value"].is_number_integer());
      EXPECT_EQ(deltas[2], json::parse(R"({"event":"delta","thing":2,"property":"mode","type":"WROTE",
                                           "value":{"on":true},"timestamp":5})"));
      // The broken payload costs only its own value: the delta is still listed, with null and an
      // error, and the other three of the update come through.
      EXPECT_TRUE(deltas[3]["value"].is_null());
      EXPECT_TRUE(deltas[3].contains("error"));

      std::vector<json> states = output_->Events("state");
      // Exactly one state and, below, one trigger: a state must not show up as a trigger as well.
      ASSERT_EQ(states.size(), 1u);
      EXPECT_EQ(states[0]["thing"], 1);
      EXPECT_EQ(states[0]["status"], "online");
      EXPECT_EQ(states[0]["reason"], "property updates");
      EXPECT_EQ(states[0]["timestamp"], 77);
      std::vector<json> triggers = output_->Events("trigger");
      ASSERT_EQ(triggers.size(), 1u);
      EXPECT_EQ(triggers[0]["name"], "alarm");
      EXPECT_EQ(triggers[0]["value"], 3);
      std::vector<json> actions = output_->Events("action");
      ASSERT_EQ(actions.size(), 1u);
      EXPECT_EQ(actions[0]["action"], "connect");
      EXPECT_EQ(actions[0]["id"], "c1");
      EXPECT_EQ(actions[0]["status"], "SUCCESS");
      EXPECT_EQ(actions[0]["output"], "successfully connected");
      EXPECT_EQ(output_->Events().front()["event"], "listening");
    } else {
      // Readable lines: time, label, text.
      auto has = [&](const std::string& text) {
        for (const auto& line : lines) {
          // The newline is put back so that a text ending in one matches only at the end of a
          // line; the other texts allow more to follow.
          if ((line + "\n").find(text) != std::string::npos) return true;
        }
        return false;
      };
      // Deltas of one update share a line per thing and type.
      EXPECT_TRUE(has("READ        thing 1 (boiler) temp = 21.5, count = 42\n"));
      EXPECT_TRUE(has("WROTE       thing 2 mode = {\"on\":true}\n"));
      // Same thing and type as the first READ line, but a value that cannot be decoded gets a line
      // of its own.
      EXPECT_TRUE(has("READ        thing 1 (boiler) bad = (not a serialized ValueUpdated)\n"));
      EXPECT_TRUE(has("state       thing 1 (boiler) online \"property updates\""));
      EXPECT_TRUE(has("event       thing 1 (boiler) alarm = 3"));
      EXPECT_TRUE(has("action      thing 1 (boiler) connect [c1] -> SUCCESS \"successfully connected\""));
      for (const auto& line : lines) {
        // The size is tested first, so the indexes are in range. They fit a time such as
        // 12:34:56.789 at the start of the line.
        EXPECT_TRUE(line.size() > 14 && line[2] == ':' && line[5] == ':' && line[8] == '.') << line;
      }
    }
    // Both must be gone before the next turn replaces output_, whose stream the view was given. A
    // null simulator_ also leaves TearDown() nothing to stop.
    simulator_.reset();
    view_.reset();
  }
}

}  // namespace

// The gateway simulator's load mode driven by a gRPC client that plays the agent: the setup
// arrives in windows and is timed by its Acks, readings are counted only inside the
// measurement window, and latency comes from the device time carried in each reading.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/sync_stream.h>
#include <gtest/gtest.h>

#include "common.pb.h"
#include "gateway/gateway.grpc.pb.h"
#include "tests/support/poll_until.h"
#include "tools/gatewaysim/load_gateway.h"

namespace {

using namespace std::chrono_literals;
using tools::gatewaysim::LoadGateway;
using tools::gatewaysim::LoadOptions;

constexpr uint64_t kThings = 3;
constexpr int kProperties = 2;
constexpr size_t kCommands = 1 + kThings * (3 + kProperties);

int64_t WallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SetCallMetadata(grpc::ClientContext& context, const std::optional<std::string>& token) {
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  if (token) context.AddMetadata("token", *token);
}

// The agent's side of the command stream: opens it, acknowledges every command and answers
// every "connect" action (SUCCESS), as the agent does once the device is connected.
class FakeAgent {
 public:
  explicit FakeAgent(gateway::Gateway::Stub& stub, const std::optional<std::string>& token = std::nullopt)
      : stub_(stub), token_(token) {
    SetCallMetadata(context_, token);
    context_.set_deadline(std::chrono::system_clock::now() + 60s);
    stream_ = stub.ReceiveCommand(&context_);
  }
  ~FakeAgent() {
    if (finished_) return;
    context_.TryCancel();
    stream_->Finish();
  }

  // Acknowledges the opening (SUCCESS) and then `count` commands with `status`; returns how
  // many arrived. The connects are answered unless `answerConnects` is false: then they are
  // kept for AnswerConnects.
  size_t Acknowledge(size_t count, api::ResponseStatus status = api::SUCCESS, bool answerConnects = true) {
    api::Ack ack;
    ack.set_status(api::SUCCESS);
    if (!stream_->Write(ack)) return 0;
    ack.set_status(status);
    size_t received = 0;
    gateway::AgentCommand command;
    while (received < count && stream_->Read(&command)) {
      ++received;
      if (!stream_->Write(ack)) break;
      if (!command.has_action() || command.action().id().name() != "connect") continue;
      if (answerConnects) {
        AnswerConnect(command.action());
      } else {
        connects_.push_back(command.action());
      }
    }
    return received;
  }

  // Waits for the gateway to end the stream; its status.
  grpc::Status End() {
    gateway::AgentCommand command;
    while (stream_->Read(&command)) {
    }
    finished_ = true;
    return stream_->Finish();
  }

  // Reads the next `count` commands (after the setup), acknowledging each with `status` and
  // answering connects; returns them.
  std::vector<gateway::AgentCommand> Next(size_t count, api::ResponseStatus status) {
    std::vector<gateway::AgentCommand> commands;
    api::Ack ack;
    ack.set_status(status);
    gateway::AgentCommand command;
    while (commands.size() < count && stream_->Read(&command)) {
      commands.push_back(command);
      if (!stream_->Write(ack)) break;
      if (command.has_action() && command.action().id().name() == "connect") AnswerConnect(command.action());
    }
    return commands;
  }

  // Answers the connects Acknowledge kept.
  void AnswerConnects() {
    for (const gateway::Action& action : std::exchange(connects_, {})) AnswerConnect(action);
  }

 private:
  void AnswerConnect(const gateway::Action& action) {
    gateway::ActionResponse response;
    *response.mutable_id() = action.id();
    api::ActionExecuted executed;
    executed.set_action_id(action.request().action_id());
    executed.set_status(api::SUCCESS);
    response.set_actionexecuted(executed.SerializeAsString());
    grpc::ClientContext context;
    SetCallMetadata(context, token_);
    api::Ack reply;
    EXPECT_TRUE(stub_.SendActionResponse(&context, response, &reply).ok());
  }

  gateway::Gateway::Stub& stub_;
  const std::optional<std::string> token_;
  std::vector<gateway::Action> connects_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReaderWriter<api::Ack, gateway::AgentCommand>> stream_;
  bool finished_ = false;
};

std::unique_ptr<gateway::Gateway::Stub> Connect(const LoadGateway& gateway) {
  return gateway::Gateway::NewStub(grpc::CreateChannel(gateway.Address(), grpc::InsecureChannelCredentials()));
}

// Waits until the gateway has read the last Ack of the setup.
bool WaitForSetup(const LoadGateway& gateway) {
  for (int i = 0; i < 1000; ++i) {
    if (!gateway.Report()["setup_s"].is_null()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// One update of `thing` with a reading per property, each read `age` before now at the device.
void SendUpdate(gateway::Gateway::Stub& stub, uint64_t thing, std::chrono::microseconds age) {
  gateway::Update update;
  for (int k = 0; k < kProperties; ++k) {
    gateway::Delta* delta = update.add_deltas();
    delta->mutable_id()->set_thingid(thing);
    std::string name = "p";
    name += std::to_string(k);
    delta->mutable_id()->set_name(name);
    delta->set_type(gateway::Delta::READ);
    api::ValueUpdated value;
    value.mutable_value()->set_number_value(static_cast<double>(WallMicros() - age.count()));
    delta->set_value(value.SerializeAsString());
  }
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  api::Ack ack;
  EXPECT_TRUE(stub.SendValueUpdate(&context, update, &ack).ok());
}

struct WindowCase {
  const char* name;
  std::chrono::milliseconds warmup;
  uint64_t counted;  // readings expected in the window
};

TEST(LoadGateway, CountsTheReadingsOfTheMeasurementWindow) {
  const WindowCase cases[] = {
      {"window open right after the setup", 0ms, 4 * kThings * kProperties},
      {"everything still in the warm-up", 3600s, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadOptions options;
    options.port = 0;
    options.things = kThings;
    options.properties = kProperties;
    options.window = 4;
    options.warmup = c.warmup;
    options.measure = 3600s;
    LoadGateway gateway(options, nullptr);
    ASSERT_FALSE(gateway.Start());
    auto stub = Connect(gateway);

    FakeAgent agent(*stub);
    ASSERT_EQ(agent.Acknowledge(kCommands), kCommands);
    ASSERT_TRUE(WaitForSetup(gateway));
    for (int round = 0; round < 4; ++round) {
      if (round > 0) std::this_thread::sleep_for(50ms);
      for (uint64_t thing = 1; thing <= kThings; ++thing) SendUpdate(*stub, thing, 5ms);
    }

    const auto report = gateway.Report();
    EXPECT_EQ(report["commands"], kCommands);
    EXPECT_EQ(report["acks"], kCommands + 1);  // the opening Ack too
    EXPECT_EQ(report["updates_total"], 4 * kThings);
    EXPECT_EQ(report["readings"], c.counted);
    EXPECT_EQ(report["complete"], false);
    if (c.counted > 0) {
      EXPECT_EQ(report["latency_samples"], c.counted);
      EXPECT_GE(report["latency_p50_ms"].get<double>(), 5.0);  // the device time lies 5 ms back
      EXPECT_GE(report["poll_interval_p50_ms"].get<double>(), 50.0);
    } else {
      EXPECT_TRUE(report["latency_p50_ms"].is_null());
      EXPECT_TRUE(report["poll_interval_p50_ms"].is_null());
    }
    gateway.Stop();
  }
}

TEST(LoadGateway, ClosesTheWindowOnceAndSaysSo) {
  LoadOptions options;
  options.port = 0;
  options.things = 1;
  options.properties = 1;
  options.warmup = 0ms;
  options.measure = 100ms;
  std::mutex mu;
  std::condition_variable closedChanged;
  int closed = 0;
  LoadGateway gateway(options, [&] {
    std::lock_guard lock(mu);
    ++closed;
    closedChanged.notify_all();
  });
  ASSERT_FALSE(gateway.Start());
  auto stub = Connect(gateway);
  FakeAgent agent(*stub);
  ASSERT_EQ(agent.Acknowledge(5), 5u);  // READY, then thing, config, property and connect
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(closedChanged.wait_for(lock, 20s, [&] { return closed > 0; }));
  }
  EXPECT_EQ(gateway.Report()["complete"], true);
  gateway.Stop();
  EXPECT_EQ(closed, 1);
}

// The calls of an agent besides the command stream and the value updates: each is answered
// (an Ack SUCCESS, an empty stream for the synchronous command request) so that the agent
// never waits, and action responses and "state" triggers are counted.
TEST(LoadGateway, AnswersTheAgentsOtherCallsAndCountsWhatTheyReport) {
  LoadOptions options;
  options.port = 0;
  options.things = 1;
  LoadGateway gateway(options, nullptr);
  ASSERT_FALSE(gateway.Start());
  auto stub = Connect(gateway);

  struct ActionCase {
    const char* name;
    std::optional<api::ResponseStatus> status;  // nullopt: bytes that are no ActionExecuted
  };
  const ActionCase actions[] = {{"succeeded", api::SUCCESS}, {"failed", api::FAILURE}, {"undecodable", std::nullopt}};
  for (const auto& c : actions) {
    SCOPED_TRACE(c.name);
    gateway::ActionResponse response;
    response.mutable_id()->set_thingid(1);
    response.mutable_id()->set_name("connect");
    if (c.status) {
      api::ActionExecuted executed;
      executed.set_status(*c.status);
      response.set_actionexecuted(executed.SerializeAsString());
    } else {
      response.set_actionexecuted("\xff\xff");
    }
    grpc::ClientContext context;
    SetCallMetadata(context, std::nullopt);
    api::Ack ack;
    ASSERT_TRUE(stub->SendActionResponse(&context, response, &ack).ok());
    EXPECT_EQ(ack.status(), api::SUCCESS);
  }

  struct TriggerCase {
    const char* event;
    const char* status;
  };
  const TriggerCase triggers[] = {{"state", "error"}, {"state", "ok"}, {"alarm", "error"}};
  for (const auto& c : triggers) {
    SCOPED_TRACE(std::string(c.event) + " " + c.status);
    gateway::Trigger trigger;
    trigger.mutable_id()->set_thingid(1);
    trigger.mutable_id()->set_name(c.event);
    api::ValueUpdated value;
    (*value.mutable_value()->mutable_struct_value()->mutable_fields())["status"].set_string_value(c.status);
    trigger.set_value(value.SerializeAsString());
    grpc::ClientContext context;
    SetCallMetadata(context, std::nullopt);
    api::Ack ack;
    ASSERT_TRUE(stub->SendEventTrigger(&context, trigger, &ack).ok());
    EXPECT_EQ(ack.status(), api::SUCCESS);
  }

  gateway::CommandRequest request;
  request.set_type(gateway::CommandRequest::CREATE_THING);
  {
    grpc::ClientContext context;
    SetCallMetadata(context, std::nullopt);
    api::Ack ack;
    ASSERT_TRUE(stub->SendAsyncCommandRequest(&context, request, &ack).ok());
    EXPECT_EQ(ack.status(), api::SUCCESS);
  }
  {
    grpc::ClientContext context;
    SetCallMetadata(context, std::nullopt);
    auto reader = stub->SendSyncCommandRequest(&context, request);
    gateway::AgentCommand command;
    EXPECT_FALSE(reader->Read(&command));
    EXPECT_TRUE(reader->Finish().ok());
  }

  const auto report = gateway.Report();
  EXPECT_EQ(report["connected"], 1);
  EXPECT_EQ(report["connect_failures"], 2);
  EXPECT_EQ(report["never_connected"], 0);
  EXPECT_EQ(report["error_states"], 1);
  EXPECT_EQ(report["updates_total"], 0);
}

// never_connected counts the things no connect of which was answered SUCCESS: a failed answer
// leaves its thing unconnected, a second success of one thing counts it once, and ids the
// setup does not have count for nothing.
TEST(LoadGateway, CountsTheThingsThatNeverConnected) {
  struct Answer {
    uint64_t thing;
    api::ResponseStatus status;
  };
  struct NeverCase {
    const char* name;
    std::vector<Answer> answers;
    uint64_t connected;  // SUCCESS answers
    uint64_t never;
  };
  const NeverCase cases[] = {
      {"nothing answered", {}, 0, 3},
      {"all connected", {{1, api::SUCCESS}, {2, api::SUCCESS}, {3, api::SUCCESS}}, 3, 0},
      {"one failed", {{1, api::SUCCESS}, {2, api::FAILURE}, {3, api::SUCCESS}}, 2, 1},
      {"failed, then connected", {{2, api::FAILURE}, {2, api::SUCCESS}}, 1, 2},
      {"one thing twice", {{1, api::SUCCESS}, {1, api::SUCCESS}}, 2, 2},
      {"ids outside the setup", {{0, api::SUCCESS}, {4, api::SUCCESS}}, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadOptions options;
    options.port = 0;
    options.things = 3;
    LoadGateway gateway(options, nullptr);
    ASSERT_FALSE(gateway.Start());
    auto stub = Connect(gateway);
    for (const Answer& answer : c.answers) {
      gateway::ActionResponse response;
      response.mutable_id()->set_thingid(answer.thing);
      response.mutable_id()->set_name("connect");
      api::ActionExecuted executed;
      executed.set_status(answer.status);
      response.set_actionexecuted(executed.SerializeAsString());
      grpc::ClientContext context;
      SetCallMetadata(context, std::nullopt);
      api::Ack ack;
      ASSERT_TRUE(stub->SendActionResponse(&context, response, &ack).ok());
    }
    const auto report = gateway.Report();
    EXPECT_EQ(report["connected"], c.connected);
    EXPECT_EQ(report["never_connected"], c.never);
    gateway.Stop();
  }
}

// With a token configured, every call must carry it as "token" metadata: the others are
// refused with FAILED_PRECONDITION "unknown agent token" and counted nowhere.
TEST(LoadGateway, RefusesCallsWithoutTheToken) {
  struct TokenCase {
    const char* name;
    std::optional<std::string> token;
    bool admitted;
  };
  const TokenCase cases[] = {
      {"no token", std::nullopt, false},
      {"another token", "other", false},
      {"the token", "secret", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadOptions options;
    options.port = 0;
    options.things = 1;
    options.token = "secret";
    LoadGateway gateway(options, nullptr);
    ASSERT_FALSE(gateway.Start());
    auto stub = Connect(gateway);

    auto expectAnswer = [&](const grpc::Status& status) {
      if (c.admitted) {
        EXPECT_TRUE(status.ok()) << status.error_message();
      } else {
        EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
        EXPECT_EQ(status.error_message(), "unknown agent token");
      }
    };
    {
      grpc::ClientContext context;
      SetCallMetadata(context, c.token);
      gateway::Update update;
      update.add_deltas()->mutable_id()->set_thingid(1);
      api::Ack ack;
      expectAnswer(stub->SendValueUpdate(&context, update, &ack));
    }
    {
      grpc::ClientContext context;
      SetCallMetadata(context, c.token);
      api::Ack ack;
      expectAnswer(stub->SendActionResponse(&context, gateway::ActionResponse(), &ack));
    }
    {
      grpc::ClientContext context;
      SetCallMetadata(context, c.token);
      auto reader = stub->SendSyncCommandRequest(&context, gateway::CommandRequest());
      gateway::AgentCommand command;
      EXPECT_FALSE(reader->Read(&command));
      expectAnswer(reader->Finish());
    }
    if (c.admitted) {
      FakeAgent agent(*stub, c.token);
      EXPECT_EQ(agent.Acknowledge(5), 5u);
    } else {
      FakeAgent agent(*stub, c.token);
      expectAnswer(agent.End());
    }

    const auto report = gateway.Report();
    EXPECT_EQ(report["updates_total"], c.admitted ? 1 : 0);
    EXPECT_EQ(report["connect_failures"], c.admitted ? 1 : 0);
    EXPECT_EQ(report["streams"], c.admitted ? 1 : 0);
    gateway.Stop();
  }
}

// The setup of kThings things with kProperties each, four commands in flight at a time.
LoadOptions SetupOptions() {
  LoadOptions options;
  options.port = 0;
  options.things = kThings;
  options.properties = kProperties;
  options.window = 4;
  return options;
}

// A connect answered after its Ack (a secured thing's, answered when its handshake ends) is
// part of the setup: the setup ends with the last answer.
TEST(LoadGateway, TheSetupEndsWithTheLastConnectAnswer) {
  LoadGateway gateway(SetupOptions(), nullptr);
  ASSERT_FALSE(gateway.Start());
  auto stub = Connect(gateway);
  FakeAgent agent(*stub);
  ASSERT_EQ(agent.Acknowledge(kCommands, api::SUCCESS, false), kCommands);
  ASSERT_TRUE(tests::support::PollUntil([&] { return gateway.Report()["acks"] == kCommands + 1; })) << "every Ack read";
  EXPECT_TRUE(gateway.Report()["setup_s"].is_null()) << "no connect answered yet";
  EXPECT_EQ(gateway.Report()["never_connected"], kThings);
  agent.AnswerConnects();
  ASSERT_TRUE(WaitForSetup(gateway));
  EXPECT_EQ(gateway.Report()["connected"], kThings);
  EXPECT_EQ(gateway.Report()["never_connected"], 0);
  gateway.Stop();
}

// Acks with another status than SUCCESS still advance the setup, and are counted as failed.
TEST(LoadGateway, CountsFailedAcksAndEndsTheStreamWhenStopped) {
  LoadGateway gateway(SetupOptions(), nullptr);
  ASSERT_FALSE(gateway.Start());
  auto stub = Connect(gateway);
  FakeAgent agent(*stub);
  ASSERT_EQ(agent.Acknowledge(kCommands, api::FAILURE), kCommands);
  ASSERT_TRUE(WaitForSetup(gateway));
  const auto report = gateway.Report();
  EXPECT_EQ(report["acks"], kCommands + 1);
  EXPECT_EQ(report["failed_acks"], kCommands);
  EXPECT_EQ(report["streams"], 1);

  gateway.Stop();
  EXPECT_EQ(agent.End().error_code(), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace

namespace {

// A mixed fleet by thirds: plain polled, secured on a port each, observed.
TEST(LoadGateway, MixesPlainSecuredAndObservedThings) {
  LoadOptions options;
  options.things = 6;
  options.properties = 1;
  options.mix = true;
  options.devicePort = 5000;
  options.securePort = 7000;
  options.secureHost = "127.0.0.2";
  options.pskIdentity = "id";
  options.pskKey = "key";
  struct MixCase {
    uint64_t index;
    int port;
    const char* host;
    bool secured;
    bool observed;
  };
  const MixCase cases[] = {
      {0, 5000, "127.0.0.1", false, false}, {1, 7000, "127.0.0.2", true, false}, {2, 5000, "127.0.0.1", false, true},
      {3, 5000, "127.0.0.1", false, false}, {4, 7001, "127.0.0.2", true, false}, {5, 5000, "127.0.0.1", false, true},
  };
  for (const MixCase& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(tools::gatewaysim::DevicePort(options, c.index), c.port);
    EXPECT_EQ(tools::gatewaysim::SecuredThing(options, c.index), c.secured);
    EXPECT_EQ(tools::gatewaysim::ObservedThing(options, c.index), c.observed);
    // Commands 2 and 3 of a thing (from 1 after READY) are its config and its property.
    const auto config = tools::gatewaysim::LoadCommand(options, 1 + c.index * 4 + 1).config().value().fields();
    EXPECT_EQ(config.at("address").struct_value().fields().at("ip").string_value(), c.host);
    EXPECT_EQ(config.at("address").struct_value().fields().at("port").number_value(), c.port);
    EXPECT_EQ(config.count("security"), c.secured ? 1u : 0u);
    const auto property = tools::gatewaysim::LoadCommand(options, 1 + c.index * 4 + 2).property();
    EXPECT_EQ(property.attributes().fields().count("observe"), c.observed ? 1u : 0u);
  }
}

TEST(LoadGateway, RefusesControlLinesItDoesNotKnow) {
  LoadGateway gateway(SetupOptions(), nullptr);
  ASSERT_FALSE(gateway.Start());
  struct LineCase {
    const char* line;
    const char* answerStart;
  };
  const LineCase cases[] = {
      {"", "error unknown command"},     {"churn", "error churn takes one whole number"},
      {"churn x", "error churn takes"},  {"writes 3 4", "error writes takes"},
      {"flood 1", "error unknown command"}, {"mark", "ok"},
      {"written", "."},                  {"churn 2", "ok 0"},  // nothing connected yet
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(gateway.Control(c.line).rfind(c.answerStart, 0), 0u) << gateway.Control(c.line);
  }
  EXPECT_EQ(nlohmann::json::parse(gateway.Control("sample"))["commands"], 0);
  gateway.Stop();
}

// After the setup, writes and churn asked for on the control port go out on the stream; the
// writes the agent acknowledges SUCCESS are listed as the load device lists stored PUTs, and a
// churned thing is deleted and set up again, connect included.
TEST(LoadGateway, SendsWritesAndChurnAfterTheSetup) {
  LoadOptions options = SetupOptions();
  options.devicePort = 6000;
  LoadGateway gateway(options, nullptr);
  ASSERT_FALSE(gateway.Start());
  auto stub = Connect(gateway);
  FakeAgent agent(*stub);
  ASSERT_EQ(agent.Acknowledge(kCommands), kCommands);
  for (uint64_t thing = 1; thing <= kThings; ++thing) SendUpdate(*stub, thing, 1ms);
  ASSERT_TRUE(tests::support::PollUntil(
      [&] { return nlohmann::json::parse(gateway.Control("sample"))["acks"] == kCommands; }));

  EXPECT_EQ(gateway.Control("writes 2"), "ok 2\n");
  std::vector<gateway::AgentCommand> writes = agent.Next(2, api::SUCCESS);
  ASSERT_EQ(writes.size(), 2u);
  std::string expected;
  for (const auto& command : writes) {
    ASSERT_TRUE(command.has_write());
    const uint64_t index = command.write().id().thingid() - 1;
    expected += "6000 t/" + std::to_string(index) + "/0 " +
                std::to_string(static_cast<int64_t>(command.write().value().number_value())) + "\n";
  }
  ASSERT_TRUE(tests::support::PollUntil([&] { return gateway.Control("written") == expected + ".\n"; }))
      << gateway.Control("written");

  EXPECT_EQ(gateway.Control("churn 1"), "ok 1\n");
  const std::vector<gateway::AgentCommand> churn = agent.Next(1 + 3 + kProperties, api::SUCCESS);
  ASSERT_EQ(churn.size(), size_t{1 + 3 + kProperties});  // delete, thing, config, properties, connect
  EXPECT_TRUE(churn[0].has_delete_());
  const uint64_t churned = churn[0].delete_().id().thingid();
  EXPECT_EQ(churn[1].thing().id().thingid(), churned);
  EXPECT_TRUE(churn[2].has_config());
  EXPECT_EQ(churn.back().action().id().name(), "connect");
  EXPECT_EQ(churn.back().action().id().thingid(), churned);

  nlohmann::json sample;
  ASSERT_TRUE(tests::support::PollUntil([&] {
    sample = nlohmann::json::parse(gateway.Control("sample"));
    return sample["unacked"] == 0;
  }));
  EXPECT_EQ(sample["writes_confirmed"], 2);
  EXPECT_EQ(sample["duplicate_acks"], 0);
  EXPECT_EQ(sample["duplicate_action_answers"], 0);
  EXPECT_EQ(sample["actions_waiting"], 0) << "every connect answered under its own id";
  gateway.Stop();
}

}  // namespace

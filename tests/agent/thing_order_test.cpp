// One thing's commands keep their order whatever its device does: sequences of commands sent on
// the command stream (a real GrpcClient and CoapAgent against the fake gateway), each against a
// plain device, a secured one, a secured one behind a relay that makes its handshake slow, and a
// secured one that never answers. What is checked: the Acks, one answer per action in the order
// the actions were sent, the PUTs the device received, and that another thing's commands are
// answered meanwhile.
#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agentkit/agentconfig/config.h"
#include "agentkit/protoutils/metadata.h"
#include "agentkit/rpc/dial.h"
#include "agentkit/rpc/grpc_client.h"
#include "device/coap/clock.h"
#include "device/coap/message.h"
#include "tests/support/coap_profiles.h"
#include "tests/support/coap_test_device.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/records.h"
#include "tests/support/recording_service.h"
#include "tests/support/udp_relay.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using namespace tests::support;
using agentkit::Error;
using agentkit::runtime::Queue;
using agentkit::runtime::Scope;
using agentkit::runtime::ScopePtr;
using Clock = std::chrono::steady_clock;

constexpr int32_t kIntType = 3;
constexpr char kIdentity[] = "lane-agent";
constexpr char kKey[] = "lane-key-1";

enum class Kind { kPlain, kSecured, kSlow, kSilent };

std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::kPlain: return "Plain";
    case Kind::kSecured: return "Secured";
    case Kind::kSlow: return "SlowHandshake";
    case Kind::kSilent: return "Silent";
  }
  return "Unknown";
}

// What a row sends. Actions carry their row's action id "<n>".
enum class Op {
  kConnect,
  kPing,
  kDisconnect,
  kWrite,           // writes `arg` to "level"
  kConfigChange,    // the same device, another rate
  kDelete,          // deletes the thing; on a device without a handshake to be in, after its answers
  kInitialize,
  kReady,
  kOtherThing,      // another thing is created, configured and connected meanwhile
};
struct Step {
  Op op;
  std::string arg{};
  int times = 1;  // actions: sent this many times
};

struct Answer {
  api::ResponseStatus status;
  std::string text;  // found in the answer's text
};
struct Outcome {
  std::vector<Answer> answers;      // in the order the agent sent them
  std::vector<std::string> puts;    // the bodies of the PUTs the device received
  std::vector<bool> failedAcks{};   // per command sent (steps expanded), true: FAILURE; empty: all SUCCESS
  bool writeFails = false;          // the write's Ack is FAILURE
};

struct Row {
  const char* name;
  std::vector<Step> steps;
  // Per kind; a kind without an outcome does not run the row.
  std::map<Kind, Outcome> outcomes;
};

const Answer kConnected{api::SUCCESS, "successfully connected"};
const Answer kAlreadyConnected{api::REJECTED, "already connected"};
const Answer kDisconnected{api::SUCCESS, "successfully disconnected"};
const Answer kNotConnected{api::REJECTED, "not connected"};
const Answer kTimedOut{api::FAILURE, "DTLS handshake failed: handshake timed out"};
const Answer kDeleted{api::FAILURE, "thing deleted"};
const Answer kNotFound{api::REJECTED, "thing not found"};
const Answer kFull{api::FAILURE, "too many actions waiting for the thing (at most 64)"};

// Every kind that makes its handshake (or needs none) gives the same outcome.
std::map<Kind, Outcome> Answering(const Outcome& answering, const Outcome& silent) {
  return {{Kind::kPlain, answering}, {Kind::kSecured, answering}, {Kind::kSlow, answering}, {Kind::kSilent, silent}};
}

std::vector<Answer> Repeat(const Answer& answer, int times) { return std::vector<Answer>(times, answer); }

template <typename T>
std::vector<T> Join(std::initializer_list<std::vector<T>> parts) {
  std::vector<T> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const std::vector<Row>& Rows() {
  static const auto* rows = new std::vector<Row>{
      {"connect and write",
       {{Op::kConnect}, {Op::kOtherThing}, {Op::kWrite, "11"}},
       Answering({{kConnected}, {"11"}}, {{kTimedOut}, {}})},
      {"connect, ping and write",
       {{Op::kConnect}, {Op::kPing}, {Op::kOtherThing}, {Op::kWrite, "12"}},
       Answering({{kConnected, kAlreadyConnected}, {"12"}}, {{kTimedOut, kTimedOut}, {}})},
      {"connect, configuration change and write",
       {{Op::kConnect}, {Op::kOtherThing}, {Op::kConfigChange}, {Op::kWrite, "13"}},
       Answering({{kConnected}, {"13"}}, {{kTimedOut}, {}})},
      {"connect and disconnect",
       {{Op::kConnect}, {Op::kDisconnect}, {Op::kOtherThing}},
       Answering({{kConnected, kDisconnected}, {}}, {{kTimedOut, kNotConnected}, {}})},
      {"delete during the handshake",
       {{Op::kConnect}, {Op::kPing}, {Op::kOtherThing}, {Op::kDelete}},
       {{Kind::kPlain, {{kConnected, kAlreadyConnected}, {}}},
        {Kind::kSecured, {{kConnected, kAlreadyConnected}, {}}},
        {Kind::kSlow, {{kDeleted, kNotFound}, {}}},
        {Kind::kSilent, {{kDeleted, kNotFound}, {}}}}},
      // Only a step that holds the lane lets it fill: the 65th action waiting is refused at once.
      {"a full lane",
       {{Op::kConnect}, {Op::kDisconnect, "", 65}, {Op::kOtherThing}},
       {{Kind::kSlow,
         {Join<Answer>({{kFull, kConnected, kDisconnected}, Repeat(kNotConnected, 63)}), {},
          Join<bool>({{false}, std::vector<bool>(64, false), {true}})}},
        {Kind::kSilent,
         {Join<Answer>({{kFull, kTimedOut}, Repeat(kNotConnected, 64)}), {}, Join<bool>({{false}, std::vector<bool>(64, false), {true}})}}}},
      {"actions held during INITIALIZE, then READY",
       {{Op::kInitialize}, {Op::kConnect}, {Op::kPing}, {Op::kReady}, {Op::kOtherThing}, {Op::kWrite, "17"}},
       Answering({{kConnected, kAlreadyConnected}, {"17"}}, {{kTimedOut, kTimedOut}, {}})},
  };
  return *rows;
}

class ThingOrderTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    device::coap::Startup();
    plain_.SetResource("level", {.payload = "0"});
    if (GetParam() != Kind::kPlain) {
      auto opened = tools::devicesim::SimulatedDevice::Open({.pskIdentity = kIdentity, .pskKey = kKey});
      ASSERT_TRUE(opened.ok()) << opened.error().Text();
      secured_ = std::move(opened).value();
      secured_->SetResource("level", {.payload = "0"});
      if (GetParam() == Kind::kSilent) {
        ASSERT_FALSE(secured_->DropAll());
      }
    }
    ASSERT_TRUE(gw_.Start());
    ASSERT_FALSE(agent_->Initialize(root_, service_));
    auto channel = agentkit::rpc::Dial(gw_.Address(), root_, 5s);
    ASSERT_TRUE(channel.ok()) << channel.error().Text();
    agentkit::agentconfig::Config config;
    config.Id = "agent-7";
    config.Type = "coap";
    config.Token = "tok-7";
    config.Gateway = gw_.Address();
    client_ = std::make_shared<agentkit::rpc::GrpcClient>(agentkit::protoutils::AgentMetadata(config), agent_,
                                                          *channel);
    supervisor_ = std::thread([this] { (void)client_->Serve(connection_, root_, runtimeErrors_); });
    ASSERT_TRUE(gw_.WaitForAcks(1, 5s));
    ASSERT_EQ(Send(ComStateCommand(gateway::ComState::READY)).status(), api::SUCCESS);
  }

  void TearDown() override {
    connection_->Cancel();
    if (supervisor_.joinable()) supervisor_.join();
    if (client_) client_->Join();
    (void)agent_->Close();
  }

  api::Ack Send(const gateway::AgentCommand& command, std::chrono::milliseconds limit = 20s) {
    std::optional<api::Ack> ack = gw_.SendAndWait(command, limit);
    EXPECT_TRUE(ack.has_value());
    return ack.value_or(api::Ack{});
  }

  // Creates thing `id` for the device under test; its address ("127.0.0.1:port").
  void AddThing(uint64_t id) {
    if (GetParam() == Kind::kSlow) {
      // One relay per thing: a relay serves one client.
      relays_.push_back(std::make_unique<UdpRelay>(secured_->Port()));
      ASSERT_EQ(relays_.back()->Error(), "");
      relays_.back()->HoldFromServer(4, 200ms);
    }
    ASSERT_EQ(Send(ThingCommand(id)).status(), api::SUCCESS);
    ASSERT_EQ(Send(Configure(id, LastPort(), 1000)).status(), api::SUCCESS);
    ASSERT_EQ(Send(PropertyCommand(id, "level", kIntType, "level")).status(), api::SUCCESS);
  }

  gateway::AgentCommand Configure(uint64_t id, uint16_t port, double rateMs) {
    gateway::AgentCommand command = ConfigCommand(id, port, rateMs);
    if (GetParam() != Kind::kPlain) {
      (*command.mutable_config()->mutable_value()->mutable_fields())["security"] =
          Struct({{"mode", Text("psk")}, {"identity", Text(kIdentity)}, {"key", Text(kKey)}});
    }
    return command;
  }

  // The port the thing made last dials.
  uint16_t LastPort() {
    if (GetParam() == Kind::kSlow) {
      const std::string address = relays_.back()->Address();
      return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    }
    return secured_ ? secured_->Port() : plain_.Port();
  }

  std::vector<RecordingService::Response> AnswersOf(uint64_t id) {
    std::vector<RecordingService::Response> mine;
    for (const auto& response : service_->Responses()) {
      if (response.thingId == id) mine.push_back(response);
    }
    return mine;
  }

  // Another plain thing, created and connected while the thing under test may be busy: every
  // Ack, and the connect's answer, within a second.
  void OtherThingAnswersMeanwhile(uint64_t id) {
    const auto start = Clock::now();
    EXPECT_EQ(Send(ThingCommand(id), 1s).status(), api::SUCCESS);
    EXPECT_EQ(Send(ConfigCommand(id, plain_.Port(), 1000), 1s).status(), api::SUCCESS);
    EXPECT_EQ(Send(PropertyCommand(id, "level", kIntType, "level"), 1s).status(), api::SUCCESS);
    EXPECT_EQ(Send(ActionCommand(id, "connect", "other"), 1s).status(), api::SUCCESS);
    EXPECT_TRUE(service_->WaitFor([&](const RecordingService&) { return !AnswersOf(id).empty(); },
                                  std::chrono::duration_cast<std::chrono::milliseconds>(start + 1s - Clock::now())))
        << "another thing's connect waited for this one";
  }

  std::vector<std::string> PutsTo(const std::string& path) {
    std::vector<std::string> bodies;
    const auto puts = secured_ ? secured_->Puts() : plain_.Puts();
    for (const auto& put : puts) {
      if (put.path == path) bodies.push_back(put.body);
    }
    return bodies;
  }

  CoapTestDevice plain_;
  std::unique_ptr<tools::devicesim::SimulatedDevice> secured_;
  std::vector<std::unique_ptr<UdpRelay>> relays_;
  device::coap::EventLoop loop_{"test-io"};
  device::coap::Settings settings_ = [] {
    device::coap::Settings s = FastCoap(1, 2000ms, 2000ms, 1000ms);
    s.handshakeLimit = 2000ms;
    s.handshakeBackoff = 50ms;
    return s;
  }();
  FakeGateway gw_;
  ScopePtr root_ = Scope::Root();
  ScopePtr connection_ = Scope::WithCancel(root_);
  std::shared_ptr<Queue<Error>> runtimeErrors_ = std::make_shared<Queue<Error>>(agentkit::runtime::kUnbounded);
  std::shared_ptr<RecordingService> service_ = std::make_shared<RecordingService>();
  std::shared_ptr<CoapAgent> agent_ = NewCoapAgent(device::Env(loop_, settings_));
  std::shared_ptr<agentkit::rpc::GrpcClient> client_;
  std::thread supervisor_;
};

TEST_P(ThingOrderTest, EachThingsCommandsKeepTheirOrder) {
  const Kind kind = GetParam();
  uint64_t id = 0;
  for (const Row& row : Rows()) {
    const auto outcome = row.outcomes.find(kind);
    ++id;
    if (outcome == row.outcomes.end()) continue;
    SCOPED_TRACE(row.name);
    const Outcome& expected = outcome->second;
    AddThing(id);
    if (secured_) secured_->ClearRequests();
    plain_.ClearRequests();

    std::vector<bool> failedAcks;
    bool writeFailed = false;
    int actions = 0;
    for (const Step& step : row.steps) {
      for (int i = 0; i < step.times; ++i) {
        switch (step.op) {
          case Op::kConnect:
          case Op::kPing:
          case Op::kDisconnect: {
            const char* name = step.op == Op::kConnect ? "connect" : step.op == Op::kPing ? "ping" : "disconnect";
            const std::string actionId = std::to_string(id) + "." + std::to_string(++actions);
            failedAcks.push_back(Send(ActionCommand(id, name, actionId), 1s).status() != api::SUCCESS);
            break;
          }
          case Op::kWrite:
            writeFailed = Send(WriteCommand(id, "level", Number(std::stod(step.arg)))).status() != api::SUCCESS;
            break;
          case Op::kConfigChange:
            EXPECT_EQ(Send(Configure(id, LastPort(), 1100)).status(), api::SUCCESS);
            break;
          case Op::kDelete:
            if (kind == Kind::kPlain || kind == Kind::kSecured) {
              // No handshake to delete the thing in: its answers come first.
              EXPECT_TRUE(service_->WaitFor([&](const RecordingService&) { return AnswersOf(id).size() >= 2; }, 10s));
            }
            EXPECT_EQ(Send(DeleteCommand(id), 1s).status(), api::SUCCESS);
            break;
          case Op::kInitialize:
            EXPECT_EQ(Send(ComStateCommand(gateway::ComState::INITIALIZE)).status(), api::SUCCESS);
            break;
          case Op::kReady:
            // Acknowledged once the held actions are queued, not when they have run.
            EXPECT_EQ(Send(ComStateCommand(gateway::ComState::READY), 1s).status(), api::SUCCESS);
            break;
          case Op::kOtherThing:
            OtherThingAnswersMeanwhile(1000 + id);
            break;
        }
      }
    }

    ASSERT_TRUE(service_->WaitFor(
        [&](const RecordingService&) { return AnswersOf(id).size() >= expected.answers.size(); }, 20s))
        << AnswersOf(id).size() << " answers";
    // A late duplicate would show here.
    std::this_thread::sleep_for(50ms);
    const auto answers = AnswersOf(id);
    ASSERT_EQ(answers.size(), expected.answers.size());
    std::map<std::string, int> perAction;
    for (size_t i = 0; i < answers.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(answers[i].executed.status(), expected.answers[i].status);
      EXPECT_NE(answers[i].executed.output().string_value().find(expected.answers[i].text), std::string::npos)
          << answers[i].executed.output().string_value();
      ++perAction[answers[i].executed.action_id()];
    }
    for (const auto& [actionId, count] : perAction) EXPECT_EQ(count, 1) << actionId;
    // Answers in the order sent, the refused action excepted (it never waited).
    std::vector<std::string> order;
    for (const auto& answer : answers) {
      if (answer.executed.output().string_value() != kFull.text) order.push_back(answer.executed.action_id());
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
      return std::stoi(a.substr(a.find('.') + 1)) < std::stoi(b.substr(b.find('.') + 1));
    }));
    if (expected.failedAcks.empty()) {
      EXPECT_EQ(std::count(failedAcks.begin(), failedAcks.end(), true), 0);
    } else {
      EXPECT_EQ(failedAcks, expected.failedAcks);
    }
    EXPECT_EQ(writeFailed, expected.writeFails);
    EXPECT_EQ(PutsTo("level"), expected.puts);
  }
}

INSTANTIATE_TEST_SUITE_P(Devices, ThingOrderTest,
                         ::testing::Values(Kind::kPlain, Kind::kSecured, Kind::kSlow, Kind::kSilent), KindName);

}  // namespace
}  // namespace agent

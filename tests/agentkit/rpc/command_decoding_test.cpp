// Commands that do not decode: the decoder's verdict against the protobuf parser's, and the
// command stream answering each with one FAILURE Ack while it goes on with the next command.
#include <future>

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "agentkit/protoutils/metadata.h"
#include "agentkit/rpc/command_decoding.h"
#include "agentkit/rpc/dial.h"
#include "agentkit/rpc/grpc_client.h"
#include "tests/agentkit/rpc/rpc_fixtures.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/undecodable_commands.h"

namespace agentkit::rpc {
namespace {

using namespace rpctest;
using tests::support::NestedWriteCommand;
using tests::support::UndecodableCommands;

// Each table entry carries bytes and the reason text expected from DecodeCommand. The parser must
// reject the same bytes, so the decoder is no stricter than protobuf on these inputs.
TEST(DecodeCommandTest, UndecodableBytesAreNamedAndTheParserAgrees) {
  for (const auto& c : UndecodableCommands()) {
    gateway::AgentCommand command;
    Error err = DecodeCommand(c.bytes, command);
    EXPECT_EQ(err.Text(), "cannot decode command: " + c.reason) << c.name;
    gateway::AgentCommand parsed;
    // Keeps protobuf from logging the parse failure that is expected here, until the end of the
    // iteration.
    google::protobuf::LogSilencer quiet;
    EXPECT_FALSE(parsed.ParseFromString(c.bytes)) << c.name << ": the protobuf parser accepts these bytes";
  }
}

TEST(DecodeCommandTest, ValidCommandsDecodeAsTheParserDecodesThem) {
  gateway::AgentCommand thing = ThingCmd(3);
  gateway::AgentCommand withUnknownField = WriteCmd(2, "w");
  // Field number 77 with varint 5 goes inside the nested write message, so the case checks unknown
  // fields below the top level.
  withUnknownField.mutable_write()->GetReflection()->MutableUnknownFields(withUnknownField.mutable_write())->AddVarint(
      77, 5);
  gateway::AgentCommand utf8 = DeleteCmd(1, "Grüße \xF0\x9F\x98\x80");
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"thing", thing.SerializeAsString()},
      {"no member", ""},
      {"an unknown field", withUnknownField.SerializeAsString()},
      {"multi-byte UTF-8", utf8.SerializeAsString()},
      {"nesting at the limit", NestedWriteCommand(kMaxCommandNesting)},
      {"an unknown group", thing.SerializeAsString() + tests::support::WireTag(15, 3) +
                               tests::support::WireTag(1, 0) + tests::support::WireVarint(4) +
                               tests::support::WireTag(15, 4)},
  };
  // Both messages are compared through their serialized bytes, which also cover unknown fields
  // that the accessors would not show. In the group case, wire types 3 and 4 open and close group
  // 15 around a varint field 1.
  for (const auto& c : cases) {
    gateway::AgentCommand decoded;
    Error err = DecodeCommand(c.bytes, decoded);
    EXPECT_FALSE(err) << c.name << ": " << err.Text();
    gateway::AgentCommand parsed;
    ASSERT_TRUE(parsed.ParseFromString(c.bytes)) << c.name;
    EXPECT_EQ(decoded.SerializeAsString(), parsed.SerializeAsString()) << c.name;
  }
}

TEST(DecodeCommandTest, AFailureLeavesNoHalfDecodedCommand) {
  // Starts out filled, so an unset command afterwards shows that both the old thing 4 and the
  // partly read thing 5 are gone.
  gateway::AgentCommand command = ThingCmd(4);
  std::string bytes = ThingCmd(5).SerializeAsString();
  // Dropping the last byte cuts the message short; a true Error means that decoding failed.
  ASSERT_TRUE(DecodeCommand(bytes.substr(0, bytes.size() - 1), command));
  EXPECT_EQ(command.data_case(), gateway::AgentCommand::DATA_NOT_SET);
}

// Connects a GrpcClient to a fake gateway. Serve gets its own thread so that the test can send
// commands meanwhile, and its Error goes to result_. SetUp returns after a first Ack, which comes
// before those of the test's commands, so the tests count from 1.
class UndecodableCommandStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = CaptureLog();
    ASSERT_TRUE(gw_.Start());
    auto channel = Dial(gw_.Address(), mainCtx_, 5s);
    ASSERT_TRUE(channel.ok()) << channel.error().Text();
    client_ = std::make_shared<GrpcClient>(protoutils::AgentMetadata(TestConfig(gw_.Address())), agent_, *channel);
    supervisor_ = std::thread([this] { result_.set_value(client_->Serve(connCtx_, mainCtx_, runtimeErrors_)); });
    ASSERT_TRUE(gw_.WaitForAcks(1, 5s));
  }

  void TearDown() override {
    // Serve must be told to stop before its thread is joined; the client's own Join comes last.
    connCtx_->Cancel();
    supervisor_.join();
    client_->Join();
  }

  std::vector<std::string> RuntimeErrors() {
    std::vector<std::string> out;
    while (auto err = runtimeErrors_->TryTake()) out.push_back(err->Text());
    return out;
  }

  tests::support::FakeGateway gw_;
  std::shared_ptr<LogCapture> log_;
  std::shared_ptr<RecordingAgent> agent_ = std::make_shared<RecordingAgent>();
  runtime::ScopePtr mainCtx_ = runtime::Scope::Root();
  // Declared after mainCtx_ because its initializer uses that scope.
  runtime::ScopePtr connCtx_ = runtime::Scope::WithCancel(mainCtx_);
  std::shared_ptr<runtime::Queue<Error>> runtimeErrors_ = std::make_shared<runtime::Queue<Error>>(runtime::kUnbounded);
  std::shared_ptr<GrpcClient> client_;
  std::promise<Error> result_;
  std::thread supervisor_;
};

TEST_F(UndecodableCommandStreamTest, EachIsAnsweredWithOneFailureAndTheStreamGoesOn) {
  std::vector<std::string> wantErrors;
  // Raised before each use, so the first is 101 and each WaitForCall looks for a text that no
  // earlier command recorded.
  uint64_t thing = 100;
  for (const auto& c : UndecodableCommands()) {
    std::optional<api::Ack> ack = gw_.SendRawAndWait(c.bytes, 5s);
    ASSERT_TRUE(ack.has_value()) << c.name << ": no Ack";
    EXPECT_EQ(ack->status(), api::FAILURE) << c.name;
    EXPECT_EQ(ack->msg(), "cannot decode command: " + c.reason) << c.name;
    wantErrors.push_back("cannot decode command: " + c.reason);

    // The next command is answered by its own Ack, and reaches the agent.
    ++thing;
    std::optional<api::Ack> next = gw_.SendAndWait(ThingCmd(thing), 5s);
    ASSERT_TRUE(next.has_value()) << "after " << c.name;
    EXPECT_EQ(next->status(), api::SUCCESS) << "after " << c.name;
    EXPECT_TRUE(agent_->WaitForCall("thing " + std::to_string(thing), 1s)) << "after " << c.name;
  }
  // One Ack from SetUp plus a FAILURE and a SUCCESS per entry: 10 entries would give 1 + 20 = 21.
  EXPECT_EQ(gw_.Acks().size(), 1 + 2 * UndecodableCommands().size());
  EXPECT_TRUE(gw_.StreamOpen());
  EXPECT_EQ(gw_.StreamCount(), 1u) << "the stream was never reopened";
  // Nothing undecodable reached the agent.
  for (const auto& call : agent_->Calls()) EXPECT_EQ(call.rfind("thing ", 0), 0u) << call;
  // Each failure is also a runtime error, as any failed command is.
  EXPECT_EQ(RuntimeErrors(), wantErrors);
}

TEST_F(UndecodableCommandStreamTest, AcksStayInStepWhenCommandsArePipelined) {
  // Every command queued at once: the Acks must pair with the commands in order.
  const auto bad = UndecodableCommands();
  size_t sent = 0;
  std::vector<std::pair<api::ResponseStatus, std::string>> want;
  for (int round = 0; round < 3; ++round) {
    // Three kinds of command in rotation have three different answers, so an Ack that is lost,
    // doubled or swapped shows up in the comparison. The config command decodes but carries no
    // value, which makes it fail with a message of its own.
    for (const auto& c : bad) {
      ASSERT_TRUE(gw_.SendRaw(c.bytes));
      want.emplace_back(api::FAILURE, "cannot decode command: " + c.reason);
      ASSERT_TRUE(gw_.Send(ConfigCmd(1, std::nullopt)));
      want.emplace_back(api::FAILURE, "configuration not found");
      ASSERT_TRUE(gw_.Send(ThingCmd(1)));
      want.emplace_back(api::SUCCESS, "");
      sent += 3;
    }
  }
  ASSERT_TRUE(gw_.WaitForAcks(1 + sent, 20s));
  std::vector<api::Ack> acks = gw_.Acks();
  ASSERT_EQ(acks.size(), 1 + sent);
  // acks[0] belongs to SetUp, so command i pairs with acks[i + 1]: the first thing command, i = 2,
  // with acks[3].
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(acks[i + 1].status(), want[i].first) << "command " << i;
    EXPECT_EQ(acks[i + 1].msg(), want[i].second) << "command " << i;
  }
}

TEST_F(UndecodableCommandStreamTest, AFailureOfTheTransportEndsTheStreamWithItsStatus) {
  // Larger than the 4 MiB a gRPC client receives: the call fails underneath the decoding,
  // and the stream ends with that status for the supervisor to reconnect.
  const std::string huge = tests::support::WireField(1, std::string(5 << 20, 'x'));
  ASSERT_TRUE(gw_.SendRaw(huge));
  std::future<Error> result = result_.get_future();
  // Waits with a limit, so that a Serve that does not return fails the test here instead of
  // blocking in get().
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "initialize did not return";
  Error err = result.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(CodeOf(err), Code::kResourceExhausted) << err.Text();
  EXPECT_TRUE(gw_.WaitForStreamEnd(5s));
  // The one Ack is the one SetUp waited for.
  EXPECT_EQ(gw_.Acks().size(), 1u) << "no Ack for a command that never arrived";
  EXPECT_TRUE(RuntimeErrors().empty());
}

}  // namespace
}  // namespace agentkit::rpc

// The command stream of one connection (GrpcClient) against the fake gateway: the opening
// Ack, the dispatch of every command kind, held-back actions, and how the stream ends.
#include <future>

#include <gtest/gtest.h>

#include "agentkit/agentconfig/config.h"
#include "agentkit/errors/errors.h"
#include "agentkit/protoutils/metadata.h"
#include "agentkit/rpc/dial.h"
#include "agentkit/rpc/grpc_client.h"
#include "tests/agentkit/rpc/rpc_fixtures.h"
#include "tests/support/poll_until.h"
#include "tests/support/fake_gateway.h"

namespace agentkit::rpc {
namespace {

using namespace rpctest;

// SetUp starts the gateway but opens no stream, so a test can first choose how the gateway behaves
// or which error queue is used. Tests that need their own client skip Open altogether.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = CaptureLog();
    ASSERT_TRUE(gw_.Start());
  }

  void TearDown() override {
    // The thread is not joinable if Open was never called, in which case there is no client
    // either, or if the test has already ended the connection itself.
    if (supervisor_.joinable()) End();
  }

  // Dials the gateway and serves the stream on a "supervisor" thread until End.
  void Open(std::shared_ptr<Queue<Error>> runtimeErrors = std::make_shared<Queue<Error>>(runtime::kUnbounded)) {
    auto channel = Dial(gw_.Address(), mainCtx_, 5s);
    ASSERT_TRUE(channel.ok()) << channel.error().Text();
    client_ = std::make_shared<GrpcClient>(protoutils::AgentMetadata(TestConfig(gw_.Address())), agent_, *channel);
    runtimeErrors_ = std::move(runtimeErrors);
    // The promise is moved into the thread, so Open can be called once per test. The lambda is
    // mutable because set_value changes the captured promise.
    supervisor_ = std::thread([this, done = std::move(promise_)]() mutable {
      done.set_value(client_->Serve(connCtx_, mainCtx_, runtimeErrors_));
    });
    ASSERT_TRUE(gw_.WaitForAcks(1, 5s));
  }

  // The result of initialize once it has returned on its own; nullopt when it has not.
  std::optional<Error> Result(std::chrono::milliseconds timeout) {
    // get() uses up the future: a second call after a value was returned would be undefined
    // behaviour.
    if (result_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

  // Ends the connection, then joins as the supervisor does.
  void End() {
    // Cancelling comes first, because Serve runs until the stream ends and joining before that
    // would block.
    connCtx_->Cancel();
    supervisor_.join();
    client_->Join();
  }

  // Sends one command and waits for the Ack that belongs to it. ASSERT macros need a void
  // function, so a missing Ack is recorded as a failure and an empty one is returned to let the
  // caller go on.
  api::Ack Send(const gateway::AgentCommand& command) {
    std::optional<api::Ack> ack = gw_.SendAndWait(command, 5s);
    EXPECT_TRUE(ack.has_value());
    return ack.value_or(api::Ack{});
  }

  // Empties the queue without waiting, so a second call returns just the errors added since the
  // first.
  std::vector<std::string> RuntimeErrors() {
    std::vector<std::string> out;
    while (auto err = runtimeErrors_->TryTake()) out.push_back(err->Text());
    return out;
  }

  FakeGateway gw_;
  std::shared_ptr<LogCapture> log_;
  std::shared_ptr<RecordingAgent> agent_ = std::make_shared<RecordingAgent>();
  ScopePtr mainCtx_ = Scope::Root();
  ScopePtr connCtx_ = Scope::WithCancel(mainCtx_);
  std::shared_ptr<GrpcClient> client_;
  std::shared_ptr<Queue<Error>> runtimeErrors_;
  std::promise<Error> promise_;
  // Taken from promise_ before Open moves it away, which is why promise_ has to be declared above
  // this member. The same holds for mainCtx_ and connCtx_.
  std::future<Error> result_ = promise_.get_future();
  // Destroying a joinable std::thread terminates the program, so each path through a test has to
  // join it, at the latest in TearDown.
  std::thread supervisor_;
};

// Opening the stream sends a SUCCESS Ack without text before any command has arrived, and the
// agent is not called for it.
TEST_F(StreamTest, OpeningAckAndIdentityMetadata) {
  Open();
  std::vector<api::Ack> acks = gw_.Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].status(), api::SUCCESS);
  EXPECT_EQ(acks[0].msg(), "");
  auto calls = gw_.Calls(tests::support::kReceiveCommand);
  ASSERT_EQ(calls.size(), 1u);
  const std::map<std::string, std::string> want = {
      {"protocol_version", "v2.0.0"}, {"type", "coap"}, {"id", "agent-7"},
      {"token", "tok-secret-123"},    {"controller-id", ""}, {"controller-secret", ""}};
  for (const auto& [key, value] : want) {
    // The count catches a key sent twice and also one left out, which an expected empty value
    // alone might not reveal.
    EXPECT_EQ(calls[0].Count(key), 1u) << key;
    EXPECT_EQ(calls[0].Get(key), value) << key;
  }
  EXPECT_TRUE(agent_->Calls().empty());
}

// The rows run in order over one stream. Each command gets one Ack: SUCCESS without text, or
// FAILURE with the text of the error. The communication status carries over from row to row, so
// the actions show that neither a missing status nor TERMINATED holds them back.
TEST_F(StreamTest, DispatchTable) {
  Open();
  const Error boom = Error::New("boom");
  // Failures are keyed by the line the agent records for a call, here a delete of property "gone"
  // on thing 3.
  agent_->FailOn("delete 3 gone", boom);
  struct Case {
    const char* name;
    gateway::AgentCommand command;
    std::vector<std::string> agentCalls;
    api::ResponseStatus status;
    std::string msg;
  } cases[] = {
      {"thing", ThingCmd(1), {"thing 1"}, api::SUCCESS, ""},
      {"property", PropertyCmd(1, "temp"), {"property 1 temp"}, api::SUCCESS, ""},
      {"delete", DeleteCmd(1, "temp"), {"delete 1 temp"}, api::SUCCESS, ""},
      {"failing handler", DeleteCmd(3, "gone"), {"delete 3 gone"}, api::FAILURE, "boom"},
      {"write", WriteCmd(1, "temp"), {"write 1 temp"}, api::SUCCESS, ""},
      {"writes, empty", WritesCmd(1, {}), {}, api::SUCCESS, ""},
      {"writes", WritesCmd(2, {"a", "b"}), {"write 2 a", "write 2 b"}, api::SUCCESS, ""},
      {"config without value", ConfigCmd(1, std::nullopt), {}, api::FAILURE, "configuration not found"},
      {"config with empty value", ConfigCmd(1, std::map<std::string, std::string>{}), {}, api::FAILURE,
       "empty configuration"},
      {"config", ConfigCmd(4, std::map<std::string, std::string>{{"rate", "100"}}), {"config 4"}, api::SUCCESS, ""},
      {"action before any status", ActionCmd(5, "ping"), {"action 5 ping"}, api::SUCCESS, ""},
      {"comstate", ComStateCmd(gateway::ComState::TERMINATED), {"comstate TERMINATED"}, api::SUCCESS, ""},
      {"action while terminated", ActionCmd(5, "connect"), {"action 5 connect"}, api::SUCCESS, ""},
      {"no member", gateway::AgentCommand{}, {}, api::FAILURE, "command type not supported: none"},
      {"after an unsupported command", ThingCmd(9), {"thing 9"}, api::SUCCESS, ""},
  };
  for (const auto& c : cases) {
    agent_->ClearCalls();
    api::Ack ack = Send(c.command);
    EXPECT_EQ(ack.status(), c.status) << c.name;
    EXPECT_EQ(ack.msg(), c.msg) << c.name;
    // The agent's calls can be compared without waiting, since the Ack is sent after the handlers
    // have run.
    EXPECT_EQ(agent_->Calls(), c.agentCalls) << c.name;
  }
  // Failed commands also went to the runtime errors, in order.
  EXPECT_EQ(RuntimeErrors(), (std::vector<std::string>{"boom", "configuration not found", "empty configuration",
                                                       "command type not supported: none"}));
  auto unsupported = log_->WithMessage("Command type not supported");
  // Handler and configuration errors are reported without this log line; it appears for the
  // unsupported command alone.
  ASSERT_EQ(unsupported.size(), 1u);
  EXPECT_EQ(unsupported[0], "error\tCommand type not supported\t{\"type\": \"none\"}");
}

TEST_F(StreamTest, WritesAttemptEveryElementAndAggregateTheFailures) {
  Open();
  // The texts are crossed on purpose: b fails first with "b failed", then c with "a failed". The
  // combined message lists "a failed" first, so it is sorted by text and not by the order of the
  // failures.
  agent_->FailOn("write 1 b", Error::New("b failed"));
  agent_->FailOn("write 1 c", Error::New("a failed"));
  api::Ack ack = Send(WritesCmd(1, {"a", "b", "c"}));
  EXPECT_EQ(agent_->Calls(), (std::vector<std::string>{"write 1 a", "write 1 b", "write 1 c"}));
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_EQ(ack.msg(), "2 Errors:\n 1: a failed\n 2: b failed");

  agent_->ClearCalls();
  // The failing element now comes first, and a is still written after it.
  ack = Send(WritesCmd(1, {"b", "a"}));
  EXPECT_EQ(ack.msg(), "b failed");  // one failure: its own text
  EXPECT_EQ(agent_->Calls(), (std::vector<std::string>{"write 1 b", "write 1 a"}));
}

// After INITIALIZE, actions are acknowledged but kept back from the agent until READY arrives.
TEST_F(StreamTest, ActionsHeldDuringInitializeAreHandedOverInOrderOnReady) {
  Open();
  EXPECT_EQ(Send(ComStateCmd(gateway::ComState::INITIALIZE)).status(), api::SUCCESS);
  // Things 1 and 2 are interleaved so that the order within thing 1 can be checked across an
  // action of another thing.
  for (auto command : {ActionCmd(1, "a1"), ActionCmd(2, "b1"), ActionCmd(1, "a2")}) {
    api::Ack ack = Send(command);
    EXPECT_EQ(ack.status(), api::SUCCESS);
    EXPECT_EQ(ack.msg(), "");
  }
  EXPECT_EQ(agent_->Calls(), std::vector<std::string>{"comstate INITIALIZE"});

  // READY is acknowledged once every held action has been handed to the agent (which queues
  // them and answers each itself), each thing's in the order received.
  EXPECT_EQ(Send(ComStateCmd(gateway::ComState::READY)).status(), api::SUCCESS);
  std::vector<std::string> calls = agent_->Calls();
  // INITIALIZE, READY and the three held actions make five. The READY handler runs before the
  // first held action is handed over.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1], "comstate READY");
  // A call that is not found gives calls.size(), so the comparison with the size below means that
  // b1 was handed over. Its place relative to the actions of thing 1 is left open.
  auto pos = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
  EXPECT_LT(pos("action 1 a1"), pos("action 1 a2"));
  EXPECT_LT(pos("action 2 b1"), static_cast<ptrdiff_t>(calls.size()));

  // Released: later actions go straight to the agent.
  agent_->ClearCalls();
  Send(ActionCmd(1, "a3"));
  EXPECT_EQ(agent_->Calls(), std::vector<std::string>{"action 1 a3"});
  // Still one after the direct action: these lines belong to the release of held actions.
  EXPECT_EQ(log_->Count("Processing pending actions"), 1u);
  EXPECT_EQ(log_->Count("Processed pending actions"), 1u);
}

// Only READY releases held actions, while only INITIALIZE causes new ones to be held. Under any
// other status a new action is passed on at once and can overtake older ones that are still held,
// as "direct" overtakes "second" here.
TEST_F(StreamTest, HoldingStartsAgainAfterANewInitialize) {
  Open();
  Send(ComStateCmd(gateway::ComState::INITIALIZE));
  Send(ActionCmd(1, "first"));
  Send(ComStateCmd(gateway::ComState::READY));
  EXPECT_EQ(agent_->Count("action 1 first"), 1u);
  Send(ComStateCmd(gateway::ComState::INITIALIZE));
  Send(ActionCmd(1, "second"));
  EXPECT_EQ(agent_->Count("action 1 second"), 0u);
  // ERROR and TERMINATED keep what is held; unknown statuses are stored too.
  Send(ComStateCmd(gateway::ComState::ERROR));
  Send(ComStateCmd(gateway::ComState::TERMINATED));
  Send(ComStateCmd(7));
  EXPECT_EQ(agent_->Count("action 1 second"), 0u);
  Send(ActionCmd(1, "direct"));  // status 7 is not INITIALIZE
  EXPECT_EQ(agent_->Count("action 1 direct"), 1u);
  Send(ComStateCmd(gateway::ComState::READY));
  EXPECT_EQ(agent_->Count("action 1 second"), 1u);
  // The release empties the store, so the second READY hands over nothing from the first round.
  EXPECT_EQ(agent_->Count("action 1 first"), 1u);  // not replayed
}

// The status takes effect whatever the agent's handler returns. Otherwise a failing INITIALIZE
// handler would let actions through too early, and a failing READY handler would leave them held.
TEST_F(StreamTest, ComStateIsStoredEvenWhenTheHandlerFails) {
  Open();
  agent_->FailOn("comstate INITIALIZE", Error::New("not now"));
  agent_->FailOn("comstate READY", Error::New("still not"));
  api::Ack ack = Send(ComStateCmd(gateway::ComState::INITIALIZE));
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_EQ(ack.msg(), "not now");
  Send(ActionCmd(0, "no-thing"));
  gateway::AgentCommand bare;
  bare.mutable_action();  // an action without an id is held under thing 0
  EXPECT_EQ(Send(bare).status(), api::SUCCESS);
  EXPECT_EQ(agent_->Count("action 0 no-thing"), 0u);
  ack = Send(ComStateCmd(gateway::ComState::READY));
  // The Ack carries the handler's error even though the held actions were released by the same
  // command.
  EXPECT_EQ(ack.msg(), "still not");
  EXPECT_EQ(agent_->Count("action 0 no-thing"), 1u);
  // The trailing blank belongs to the recorded line: the bare action has an empty name after thing
  // 0.
  EXPECT_EQ(agent_->Count("action 0 "), 1u);
}

// Every third command fails, so successes and failures alternate in one stream. The failure text
// holds the command's number, which ties each Ack to its command and not just to the right count.
TEST_F(StreamTest, OneAckPerCommandInOrder) {
  Open();
  for (int i = 0; i < 30; ++i) {
    if (i % 3 == 0) agent_->FailOn("thing " + std::to_string(i), Error::New("fail " + std::to_string(i)));
  }
  // Sent without waiting for the Acks in between, so commands can pile up and the order is really
  // tested.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(gw_.Send(ThingCmd(i)));
  ASSERT_TRUE(gw_.WaitForAcks(31, 5s));
  std::this_thread::sleep_for(kQuietWindow);  // no Ack beyond one per command
  std::vector<api::Ack> acks = gw_.Acks();
  ASSERT_EQ(acks.size(), 31u);
  for (int i = 0; i < 30; ++i) {
    // Index 0 is the opening Ack, so command 3 is answered by acks[4] with "fail 3".
    const api::Ack& ack = acks[i + 1];
    if (i % 3 == 0) {
      EXPECT_EQ(ack.status(), api::FAILURE) << i;
      EXPECT_EQ(ack.msg(), "fail " + std::to_string(i));
    } else {
      EXPECT_EQ(ack.status(), api::SUCCESS) << i;
    }
  }
}

// With room for one error, the stream must wait before it can report the next. The error is queued
// before the Ack is sent, so an unread error holds back the Ack of the following failure and all
// commands after it.
TEST_F(StreamTest, AFailedCommandWaitsForTheWatcherToTakeThePreviousError) {
  auto runtimeErrors = std::make_shared<Queue<Error>>(1);
  Open(runtimeErrors);
  for (int i = 1; i <= 3; ++i) agent_->FailOn("thing " + std::to_string(i), Error::New("fail " + std::to_string(i)));
  EXPECT_EQ(Send(ThingCmd(1)).msg(), "fail 1");
  ASSERT_TRUE(gw_.Send(ThingCmd(2)));
  // The handler of the second command has already run, so what is blocked is the reporting of its
  // error, not the command itself.
  ASSERT_TRUE(agent_->WaitForCall("thing 2", 5s));
  std::this_thread::sleep_for(kQuietWindow);
  // The two are the opening Ack and the one for the first failure.
  EXPECT_EQ(gw_.Acks().size(), 2u) << "the second failure's Ack must wait for the first error to be taken";
  EXPECT_EQ(runtimeErrors->Take()->Text(), "fail 1");
  ASSERT_TRUE(gw_.WaitForAcks(3, 5s));
  EXPECT_EQ(gw_.Acks()[2].msg(), "fail 2");

  // The queue is full again; a third failure blocks the stream until the connection ends.
  ASSERT_TRUE(gw_.Send(ThingCmd(3)));
  ASSERT_TRUE(agent_->WaitForCall("thing 3", 5s));
  const auto start = std::chrono::steady_clock::now();
  // Cancelling has to wake the blocked stream thread; if it did not, the join inside End would
  // hang.
  End();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(runtimeErrors->TryTake()->Text(), "fail 2");
}

// Each way the gateway can end the stream gives Serve a non-empty error, including status OK,
// which becomes code Unknown. An empty error is kept for an end the agent asked for, as the next
// test shows.
TEST_F(StreamTest, TheEndOfTheStreamReachesInitialize) {
  struct Case {
    grpc::Status status;
    Code code;
    std::string text;
  } cases[] = {
      {grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "agent unknown"), Code::kFailedPrecondition,
       "rpc error: code = FailedPrecondition desc = agent unknown"},
      {grpc::Status(grpc::StatusCode::NOT_FOUND, "no such agent"), Code::kNotFound,
       "rpc error: code = NotFound desc = no such agent"},
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away"), Code::kUnavailable,
       "rpc error: code = Unavailable desc = going away"},
      // A normal end counts as a broken connection.
      {grpc::Status::OK, Code::kUnknown, "rpc error: code = Unknown desc = end of stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Every row needs a new stream, and Open can be used once per test, so each gets its own
    // gateway, scope and client.
    FakeGateway gw;
    ASSERT_TRUE(gw.Start());
    auto channel = Dial(gw.Address(), mainCtx_, 5s);
    ASSERT_TRUE(channel.ok());
    auto connCtx = Scope::WithCancel(mainCtx_);
    auto client = std::make_shared<GrpcClient>(runtime::Metadata{}, agent_, *channel);
    auto errors = std::make_shared<Queue<Error>>(1);
    auto result = std::async(std::launch::async, [&] { return client->Serve(connCtx, mainCtx_, errors); });
    ASSERT_TRUE(gw.WaitForAcks(1, 5s));
    ASSERT_TRUE(gw.EndStream(c.status));
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    Error got = result.get();
    EXPECT_EQ(CodeOf(got), c.code);
    EXPECT_EQ(got.Text(), c.text);
    // Cancelled after the result is in, so the error checked above can only come from the end of
    // the stream.
    connCtx->Cancel();
    client->Join();
  }
  EXPECT_EQ(log_->Count("Gateway Handler started"), 4u);
  // The start lines are written before Serve returns, but the closing ones may come a little
  // later, hence the wait.
  EXPECT_TRUE(log_->WaitFor("Gateway Handler canceled", 4, 1s));
}

TEST_F(StreamTest, TheEndOfTheConnectionScopeEndsTheStream) {
  Open();
  connCtx_->Cancel();
  std::optional<Error> result = Result(5s);
  ASSERT_TRUE(result.has_value());
  // An empty error tells the supervisor that the connection was ended on purpose and did not
  // break.
  EXPECT_FALSE(*result) << result->Text();
  // Joined here instead of through End, as the scope is already cancelled. TearDown then finds the
  // thread no longer joinable and does nothing.
  supervisor_.join();
  client_->Join();
  EXPECT_TRUE(gw_.WaitForStreamEnd(5s));
}

TEST_F(StreamTest, AStreamRejectedAtOnceFailsInitialize) {
  // Set before Serve starts. Open is no use here: it waits for the opening Ack, and a rejected
  // stream fails Serve instead, which returns by itself and can run on the test's own thread.
  gw_.RejectStreams(grpc::Status(grpc::StatusCode::UNAVAILABLE, "not now"));
  auto channel = Dial(gw_.Address(), mainCtx_, 5s);
  ASSERT_TRUE(channel.ok());
  auto client = std::make_shared<GrpcClient>(runtime::Metadata{}, agent_, *channel);
  Error got = client->Serve(connCtx_, mainCtx_, std::make_shared<Queue<Error>>(1));
  EXPECT_EQ(CodeOf(got), Code::kUnavailable);
  EXPECT_EQ(got.Text(), "rpc error: code = Unavailable desc = not now");
  connCtx_->Cancel();
  client->Join();
}

TEST_F(StreamTest, HandleCommandWithoutAStream) {
  // The dispatch works on its own too, e.g. for a connection-less client.
  GrpcClient client(runtime::Metadata{}, agent_, nullptr);
  EXPECT_FALSE(client.Stub());
  // A missing configuration and an empty one are separate errors, so callers can tell them apart.
  EXPECT_EQ(client.HandleCommand(ConfigCmd(1, std::nullopt)), agentkit::ErrConfigNotFound);
  EXPECT_EQ(client.HandleCommand(ConfigCmd(1, std::map<std::string, std::string>{})), agentkit::ErrConfigEmpty);
  EXPECT_EQ(client.HandleCommand(gateway::AgentCommand{}).Text(), "command type not supported: none");
  EXPECT_FALSE(client.HandleCommand(ThingCmd(3)));
  EXPECT_EQ(agent_->Calls(), std::vector<std::string>{"thing 3"});
}

}  // namespace
}  // namespace agentkit::rpc

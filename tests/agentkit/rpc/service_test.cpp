// The outbound service (GatewayService) against the fake gateway: what each operation sends,
// the tokens, failed calls ending the connection, and the synchronous command request.
#include <future>

#include <gtest/gtest.h>

#include "agentkit/protoutils/action_response.h"
#include "agentkit/protoutils/metadata.h"
#include "agentkit/rpc/dial.h"
#include "agentkit/rpc/gateway_service.h"
#include "agentkit/rpc/grpc_client.h"
#include "agentkit/thingstate/state_update.h"
#include "agentkit/token/token.h"
#include "agentkit/utils/clock.h"
#include "tests/agentkit/rpc/rpc_fixtures.h"
#include "tests/support/poll_until.h"
#include "tests/support/fake_gateway.h"

namespace agentkit::rpc {
namespace {

using namespace rpctest;
using baseagent::PropertyDelta;

// One served connection with the service bound to it.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = CaptureLog();
    ASSERT_TRUE(gw_.Start());
    // A failed assertion inside Connect returns from Connect alone. As the last step of SetUp it
    // still marks the fixture as failed, and the test body is then skipped.
    Connect();
  }

  // Runs after every test, including those that have already cancelled the scope, joined the
  // client or taken the result, so Disconnect has to cope with each of these states.
  void TearDown() override { Disconnect(); }

  // Dials, binds a fresh client to the service and starts Serve on its own thread. The client is
  // set on the service before the stream starts, and the method returns once the gateway has the
  // opening Ack, so a test may call operations at once.
  void Connect() {
    auto channel = Dial(gw_.Address(), mainCtx_, 5s);
    ASSERT_TRUE(channel.ok()) << channel.error().Text();
    connCtx_ = Scope::WithCancel(mainCtx_);
    client_ = std::make_shared<GrpcClient>(protoutils::AgentMetadata(TestConfig(gw_.Address())), agent_, *channel);
    service_->SetClient(client_);
    // The lambda holds its own copies of the client and both scopes, so it does not depend on the
    // fixture's members changing. Nobody reads the error queue here; it is unbounded so that a
    // full queue can never hold up the stream.
    result_ = std::async(std::launch::async, [client = client_, ctx = connCtx_, main = mainCtx_] {
      return client->Serve(ctx, main, std::make_shared<Queue<Error>>(runtime::kUnbounded));
    });
    // The client sends one Ack by itself when the stream opens, so a count of 1 needs no command
    // from the gateway.
    ASSERT_TRUE(gw_.WaitForAcks(1, 5s));
  }

  // The result of initialize once it has returned on its own.
  std::optional<Error> Result(std::chrono::milliseconds timeout) {
    // get() leaves the future invalid, so a test can take the result once per connection. A
    // timeout gives nullopt and leaves the future usable for a later try.
    if (result_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

  // The order matters: cancelling makes Serve return, Join then finishes the client, and the idle
  // check proves that no outbound call has outlived the connection. The client is dropped last.
  void Disconnect() {
    if (!client_) return;
    connCtx_->Cancel();
    // After Result has taken the value the future is no longer valid, and waiting on it would be
    // undefined behaviour.
    if (result_.valid()) result_.wait();
    client_->Join();
    EXPECT_TRUE(service_->WaitIdle(5s));
    client_.reset();
  }

  FakeGateway gw_;
  std::shared_ptr<LogCapture> log_;
  std::shared_ptr<RecordingAgent> agent_ = std::make_shared<RecordingAgent>();
  std::shared_ptr<GatewayService> service_ = std::make_shared<GatewayService>();
  // Parent of the connection's scope. No test here cancels it, so what the tests see comes from
  // the end of one connection, not of the whole program.
  ScopePtr mainCtx_ = Scope::Root();
  ScopePtr connCtx_;
  std::shared_ptr<GrpcClient> client_;
  // A future from std::async waits for its task when it is destroyed, and this member goes first
  // because it is declared last. Serve must therefore have been told to stop by then, which
  // Disconnect does.
  std::future<Error> result_;
};

// A call that never completes shows up as FAILURE after 5 s instead of hanging the test.
api::Ack Wait(const baseagent::TokenPtr& token) { return token->Wait(5s); }

// Seven operations share four gateway methods. Each is waited for before the next starts, so the
// gateway's records are in the order of the calls below and can be checked by index.
TEST_F(ServiceTest, EveryOperationReachesItsMethodWithTheIdentity) {
  gateway::CommandRequest request;
  request.mutable_id()->set_thingid(3);
  request.set_type(gateway::CommandRequest::CREATE_THING);
  request.set_payload("opaque");
  gateway::Update update;
  // This delta has a name and nothing else, which makes any field filled in on the way noticeable
  // as a change by the service.
  update.add_deltas()->mutable_id()->set_name("x");

  EXPECT_EQ(Wait(service_->UpdatePropertyValue(1, {{"temp", 21.5, 0}})).status(), api::SUCCESS);
  EXPECT_EQ(Wait(service_->ConfirmPropertyWrite(1, {{"temp", 22, 0}})).status(), api::SUCCESS);
  EXPECT_EQ(Wait(service_->UpdateValue(update)).status(), api::SUCCESS);
  EXPECT_EQ(Wait(service_->ResponseToAction(
                     protoutils::ActionResponse(4, "req-1", "connect", api::SUCCESS, "successfully connected")))
                .status(),
            api::SUCCESS);
  EXPECT_EQ(Wait(service_->TriggerEvent(5, "alarm", true)).status(), api::SUCCESS);
  EXPECT_EQ(Wait(service_->UpdateThingState(7, "offline", {})).status(), api::SUCCESS);
  EXPECT_EQ(Wait(service_->ASynchronousRequestCommand(request)).status(), api::SUCCESS);

  // UpdatePropertyValue, ConfirmPropertyWrite and UpdateValue all end up in this method; the two
  // event triggers further down are TriggerEvent and UpdateThingState.
  EXPECT_EQ(gw_.CallCount(tests::support::kSendValueUpdate), 3u);
  EXPECT_EQ(gw_.CallCount(tests::support::kSendActionResponse), 1u);
  EXPECT_EQ(gw_.CallCount(tests::support::kSendEventTrigger), 2u);
  EXPECT_EQ(gw_.CallCount(tests::support::kSendAsyncCommandRequest), 1u);
  for (const auto& call : gw_.Calls()) {
    SCOPED_TRACE(call.method);
    EXPECT_EQ(call.Get("protocol_version"), "v2.0.0");
    EXPECT_EQ(call.Get("type"), "coap");
    EXPECT_EQ(call.Get("id"), "agent-7");
    EXPECT_EQ(call.Get("token"), "tok-secret-123");
    // Compared by value here; that both keys are really sent, though empty, is checked by count
    // for the command stream in stream_test.cpp.
    EXPECT_EQ(call.Get("controller-id"), "");
    EXPECT_EQ(call.Get("controller-secret"), "");
  }

  auto deltas = gw_.Deltas();
  ASSERT_EQ(deltas.size(), 3u);
  // The delta type is what tells a reported value (READ) from a confirmed write (WROTE); both
  // travel through the same gateway method.
  EXPECT_EQ(deltas[0].type, gateway::Delta::READ);
  EXPECT_EQ(deltas[0].value.value().number_value(), 21.5);
  EXPECT_EQ(deltas[1].type, gateway::Delta::WROTE);
  EXPECT_EQ(deltas[2].name, "x");  // sent unchanged

  auto responses = gw_.ActionResponses();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].thingId, 4u);
  EXPECT_EQ(responses[0].name, "connect");
  EXPECT_EQ(responses[0].executed.action_id(), "req-1");
  EXPECT_EQ(responses[0].executed.output().string_value(), "successfully connected");

  auto triggers = gw_.Triggers();
  ASSERT_EQ(triggers.size(), 2u);
  EXPECT_EQ(triggers[0].name, "alarm");
  // The C++ bool stays a protobuf bool and does not become a number. The second trigger, the thing
  // state, is examined in ThingStateTrigger.
  EXPECT_TRUE(triggers[0].value.value().bool_value());

  auto requests = gw_.AsyncCommandRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].payload(), "opaque");
  EXPECT_EQ(requests[0].type(), gateway::CommandRequest::CREATE_THING);
}

// An update that would carry nothing is turned down locally. In the ConfirmPropertyWrite case the
// single delta has an empty name and is dropped, which leaves the same empty list as the other
// two.
TEST_F(ServiceTest, UpdatesWithoutDeltasAreRejectedWithoutACall) {
  for (auto token : {service_->UpdatePropertyValue(1, {}), service_->ConfirmPropertyWrite(1, {{"", 5, 0}}),
                     service_->UpdateValue(gateway::Update{})}) {
    // With a zero timeout a token still pending would answer FAILURE with "took too long", so
    // REJECTED proves that it was completed before it was returned.
    api::Ack ack = token->Wait(0ns);  // complete already
    EXPECT_EQ(ack.status(), api::REJECTED);
    EXPECT_EQ(ack.msg(), "no deltas to transmit");
  }
  EXPECT_EQ(gw_.CallCount(tests::support::kSendValueUpdate), 0u);
}

// The third member of a delta is its timestamp in milliseconds: 0 asks for the current time,
// anything else, such as 1500, is sent as given.
TEST_F(ServiceTest, DeltaTimestampsAndValues) {
  auto received = std::make_shared<google::protobuf::Value>();
  received->set_string_value("as the gateway sent it");
  // The clock is read on both sides of the call because the stamped time cannot be known exactly.
  // The bounds are inclusive, since all three readings may fall into the same millisecond.
  const int64_t before = utils::UnixMilli();
  Wait(service_->ConfirmPropertyWrite(
      2, {{"now", 1, 0}, {"fixed", 2, 1500}, {"proto", protoutils::ProtoValue(received), 0},
          {"absent", protoutils::ProtoValue(), 0}}));
  const int64_t after = utils::UnixMilli();
  auto deltas = gw_.Deltas();
  ASSERT_EQ(deltas.size(), 4u);
  for (const auto& d : deltas) {
    EXPECT_TRUE(d.decoded);
    EXPECT_EQ(d.thingId, 2u);
    EXPECT_EQ(d.type, gateway::Delta::WROTE);
  }
  EXPECT_GE(deltas[0].value.timestamp(), before);
  EXPECT_LE(deltas[0].value.timestamp(), after);
  EXPECT_EQ(deltas[1].value.timestamp(), 1500);
  EXPECT_EQ(deltas[2].value.value().string_value(), "as the gateway sent it");
  // A delta without a value is not dropped like one without a name: it arrives as the fourth delta
  // with its value unset.
  EXPECT_FALSE(deltas[3].value.has_value());
}

// A thing's state has no method of its own. It goes out as an event called "state" whose value is
// a struct with the fields status and reason.
TEST_F(ServiceTest, ThingStateTrigger) {
  const int64_t before = utils::UnixMilli();
  Wait(service_->UpdateThingState(7, "offline", {}));
  // Both options set the reason. They are applied in the order given, so the formatted text is
  // replaced by the second one.
  Wait(service_->UpdateThingState(8, "warning", {thingstate::WithReason("write failed: {}", std::string("x")),
                                                 thingstate::WithReasonText("last wins")}));
  auto triggers = gw_.Triggers();
  ASSERT_EQ(triggers.size(), 2u);
  EXPECT_EQ(triggers[0].thingId, 7u);
  EXPECT_EQ(triggers[0].name, "state");
  ASSERT_TRUE(triggers[0].decoded);
  EXPECT_GE(triggers[0].value.timestamp(), before);
  const auto& fields = triggers[0].value.value().struct_value().fields();
  // No option was passed for the first trigger, yet the reason field is there: receivers find two
  // fields in either case.
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields.at("status").string_value(), "offline");
  // The kind has to be checked separately, because string_value() also returns an empty string
  // when the value is null or of another kind.
  EXPECT_TRUE(fields.at("reason").has_string_value());
  EXPECT_EQ(fields.at("reason").string_value(), "");
  const auto& second = triggers[1].value.value().struct_value().fields();
  EXPECT_EQ(second.at("status").string_value(), "warning");
  EXPECT_EQ(second.at("reason").string_value(), "last wins");
}

// The call itself succeeds (status OK) while the Ack inside says REJECTED. That Ack reaches the
// caller unchanged, and the token keeps it for later waits.
TEST_F(ServiceTest, TokensReturnTheGatewaysAckToEveryWait) {
  api::Ack busy;
  busy.set_status(api::REJECTED);
  busy.set_msg("busy");
  gw_.SetUnaryAnswer(grpc::Status::OK, busy);
  auto token = service_->TriggerEvent(1, "e", 1);
  EXPECT_EQ(token->Wait(5s).msg(), "busy");
  // The second wait may take up to 5 s; ending within 1 s shows that it answers from the stored
  // Ack and does not sit out its timeout.
  const auto start = std::chrono::steady_clock::now();
  api::Ack again = token->Wait(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(again.status(), api::REJECTED);
  EXPECT_EQ(again.msg(), "busy");
}

// A wait that runs out completes the token for good. Here the wait ends after 20 ms and the reply
// comes after about 300 ms, too late to replace the stored FAILURE.
TEST_F(ServiceTest, AWaitShorterThanTheCallTakesTooLong) {
  gw_.SetUnaryDelay(300ms);
  auto token = service_->UpdatePropertyValue(1, {{"p", 1, 0}});
  api::Ack ack = token->Wait(20ms);
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_EQ(ack.msg(), "took too long");
  // Giving up on the wait does not withdraw the call: it still arrives at the gateway.
  ASSERT_TRUE(gw_.WaitForCalls(tests::support::kSendValueUpdate, 1, 5s));
  ASSERT_TRUE(service_->WaitIdle(5s));  // the reply came and changed nothing
  EXPECT_EQ(token->Wait(0ns).msg(), "took too long");
  EXPECT_FALSE(Result(0ms).has_value()) << "a slow reply is no failure of the connection";
}

// One failed call has two effects: its token gets the error as a FAILURE text, and the same error
// becomes the result of Serve, which ends the connection.
TEST_F(ServiceTest, AFailedCallFailsItsTokenAndEndsTheConnection) {
  gw_.SetUnaryAnswer(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gateway busy"));
  auto token = service_->UpdateThingState(7, "online", {});
  // Nobody waits: the token completes by itself.
  ASSERT_TRUE(service_->WaitIdle(5s));
  // The completed state is not part of the token interface. It has to be read before Wait(0ns),
  // because that wait would itself complete a pending token with "took too long" and hide the
  // difference.
  auto* concrete = dynamic_cast<token::Token*>(token.get());
  ASSERT_NE(concrete, nullptr);
  EXPECT_TRUE(concrete->CompletedForTesting());
  api::Ack ack = token->Wait(0ns);
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_EQ(ack.msg(), "rpc error: code = Unavailable desc = gateway busy");
  std::optional<Error> result = Result(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(CodeOf(*result), Code::kUnavailable);
  EXPECT_EQ(result->Text(), "rpc error: code = Unavailable desc = gateway busy");
}

// The error keeps its code on the way from a unary call to the result of Serve, so the supervisor
// can tell kinds of failure apart without parsing the text.
TEST_F(ServiceTest, GatewayStatusCodesReachTheSupervisor) {
  gw_.SetUnaryAnswer(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "unknown agent"));
  Wait(service_->TriggerEvent(1, "e", 1));
  std::optional<Error> result = Result(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(CodeOf(*result), Code::kFailedPrecondition);
}

TEST_F(ServiceTest, CallsInFlightAreCancelledWithTheConnection) {
  // Longer than every limit used below, so a call that ends in time can only have been cancelled,
  // not answered.
  gw_.SetUnaryDelay(10s);
  std::vector<baseagent::TokenPtr> tokens;
  for (int i = 0; i < 5; ++i) tokens.push_back(service_->UpdatePropertyValue(1, {{"p", i, 0}}));
  // Without this wait the scope might be cancelled before some calls had left the agent, and the
  // test would not be about calls in flight.
  ASSERT_TRUE(gw_.WaitForCalls(tests::support::kSendValueUpdate, 5, 5s));
  EXPECT_EQ(service_->InFlight(), 5u);
  const auto start = std::chrono::steady_clock::now();
  connCtx_->Cancel();
  EXPECT_TRUE(service_->WaitIdle(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  for (auto& token : tokens) {
    api::Ack ack = token->Wait(0ns);
    EXPECT_EQ(ack.status(), api::FAILURE);
    // Only the code is compared; the description after it is left open.
    EXPECT_NE(ack.msg().find("code = Canceled"), std::string::npos) << ack.msg();
  }
}

// Checks two stages of an ended connection: first with the scope cancelled and the client not yet
// joined, then after Join. TearDown cancels and joins once more, so both calls have to accept
// being repeated.
TEST_F(ServiceTest, ACallAfterTheConnectionEndedFailsAtOnce) {
  connCtx_->Cancel();
  // wait() leaves the future valid, unlike get(), so Disconnect can wait on it again and returns
  // at once.
  result_.wait();
  auto token = service_->UpdatePropertyValue(1, {{"p", 1, 0}});
  api::Ack ack = token->Wait(5s);
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_TRUE(service_->WaitIdle(5s));
  client_->Join();
  // After the connection's teardown the stub is gone: still no crash, still FAILURE.
  ack = service_->TriggerEvent(1, "e", 1)->Wait(5s);
  EXPECT_EQ(ack.status(), api::FAILURE);
  // Both operations failed inside the agent: nothing was sent to the gateway.
  EXPECT_EQ(gw_.CallCount(tests::support::kSendValueUpdate), 0u);
  EXPECT_EQ(gw_.CallCount(tests::support::kSendEventTrigger), 0u);
}

// A service that was never given a client reports ErrNotBound in the way each operation allows: as
// the text of a FAILURE Ack for tokens, as the error itself for the synchronous request.
TEST(UnboundService, OperationsFailWithoutACrash) {
  GatewayService service;
  api::Ack ack = service.UpdatePropertyValue(1, {{"p", 1, 0}})->Wait(1s);
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_EQ(ack.msg(), ErrNotBound.Text());
  EXPECT_EQ(service.UpdateThingState(1, "online", {})->Wait(1s).msg(), ErrNotBound.Text());
  auto commands = service.SynchronousRequestCommand(gateway::CommandRequest{}, 1s);
  EXPECT_FALSE(commands.ok());
  EXPECT_EQ(commands.error(), ErrNotBound);
  EXPECT_EQ(service.InFlight(), 0u);
}

gateway::AgentCommand Initialize() { return ComStateCmd(gateway::ComState::INITIALIZE); }

// The synchronous request gathers the commands of a finite answer. INITIALIZE throws away what
// came before it: thing, property, INITIALIZE, write leaves just the write. An ERROR status, an
// unsupported kind or a failed call turns the whole answer into an error, and commands already
// gathered are not returned.
TEST_F(ServiceTest, SynchronousRequestCollectsTheAnswer) {
  struct Case {
    const char* name;
    std::vector<gateway::AgentCommand> answer;
    grpc::Status end;
    std::vector<std::string> wantKinds;
    std::string wantErr;
  } cases[] = {
      {"initialize discards earlier commands",
       {ThingCmd(1), PropertyCmd(1, "p"), Initialize(), WriteCmd(1, "p")},
       grpc::Status::OK,
       {"write"},
       ""},
      {"every collected kind, other statuses ignored",
       {ThingCmd(1), ComStateCmd(gateway::ComState::READY), ConfigCmd(1, std::map<std::string, std::string>{{"a", "b"}}),
        DeleteCmd(1, "p"), ComStateCmd(gateway::ComState::TERMINATED), PropertyCmd(1, "q")},
       grpc::Status::OK,
       {"thing", "config", "delete", "property"},
       ""},
      {"error status after commands",
       {ThingCmd(1), ComStateCmd(gateway::ComState::ERROR, "gateway says no"), ThingCmd(2)},
       grpc::Status::OK,
       {},
       "gateway says no"},
      {"writes", {ThingCmd(1), WritesCmd(1, {"a"})}, grpc::Status::OK, {}, "command type not supported: writes"},
      {"action", {ActionCmd(1, "ping")}, grpc::Status::OK, {}, "command type not supported: action"},
      {"no member", {gateway::AgentCommand{}}, grpc::Status::OK, {}, "command type not supported: none"},
      {"gateway error", {ThingCmd(1)}, grpc::Status(grpc::StatusCode::INTERNAL, "broken"), {},
       "rpc error: code = Internal desc = broken"},
      {"empty answer", {}, grpc::Status::OK, {}, ""},
  };
  gateway::CommandRequest request;
  request.set_type(gateway::CommandRequest::UPDATE_PROPERTY);
  request.set_payload("p");
  size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw_.SetSyncAnswer(c.answer, c.end);
    auto commands = service_->SynchronousRequestCommand(request, 5s);
    ++requests;
    std::vector<std::string> kinds;
    // On an error kinds stays empty, which is why every row with an error text expects no kinds.
    // For a successful request error() is an empty error whose text is "".
    if (commands.ok()) {
      for (const auto& command : *commands) kinds.push_back(CommandKind(command));
    }
    EXPECT_EQ(kinds, c.wantKinds);
    EXPECT_EQ(commands.error().Text(), c.wantErr);
  }
  auto recorded = gw_.SyncCommandRequests();
  // One request per row: a failed answer is not retried.
  ASSERT_EQ(recorded.size(), requests);
  EXPECT_EQ(recorded[0].payload(), "p");
  for (const auto& call : gw_.Calls(tests::support::kSendSyncCommandRequest)) {
    EXPECT_EQ(call.Get("id"), "agent-7");
    EXPECT_EQ(call.Get("protocol_version"), "v2.0.0");
  }
  // None of these ended the connection.
  EXPECT_FALSE(Result(50ms).has_value());
}

// The gateway sends its command and then keeps the call open for 10 s. The 100 ms limit ends it
// with an error, so the command already sent is not handed out as a partial answer. Unlike a
// failed unary call, this leaves the connection running.
TEST_F(ServiceTest, SynchronousRequestIsBoundedByItsTimeout) {
  gw_.SetSyncAnswer({ThingCmd(1)}, grpc::Status::OK, 10s);
  const auto start = std::chrono::steady_clock::now();
  auto commands = service_->SynchronousRequestCommand(gateway::CommandRequest{}, 100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(commands.ok());
  EXPECT_EQ(CodeOf(commands.error()), Code::kDeadlineExceeded);
  EXPECT_FALSE(Result(50ms).has_value());
}

TEST_F(ServiceTest, SynchronousRequestEndsWithTheConnection) {
  gw_.SetSyncAnswer({ThingCmd(1)}, grpc::Status::OK, 10s);
  // A timeout of 0ns sets no limit of its own, so the request blocks until the connection ends and
  // needs a separate thread.
  auto pending = std::async(std::launch::async, [&] {
    return service_->SynchronousRequestCommand(gateway::CommandRequest{}, 0ns);
  });
  ASSERT_TRUE(gw_.WaitForCalls(tests::support::kSendSyncCommandRequest, 1, 5s));
  // The gateway has the call, writes its command and holds the call open for 10 s; whether the
  // command reached the agent before the end is seen by nothing outside the call.
  connCtx_->Cancel();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready) << "ended with the connection, not the gateway";
  auto commands = pending.get();
  // Ending with the connection counts as a normal end: the caller gets what was gathered so far,
  // where an expired timeout gives an error.
  ASSERT_TRUE(commands.ok()) << commands.error().Text();
  // What was collected before the end: nothing, or the command.
  ASSERT_LE(commands->size(), 1u);
  for (const auto& command : *commands) EXPECT_EQ(command.thing().id().thingid(), 1u);
}

}  // namespace
}  // namespace agentkit::rpc

namespace agentkit::rpc {
namespace {

TEST(ServiceLifetime, TheLastOwnerMayLetGoInsideACompletion) {
  auto log = CaptureLog();
  FakeGateway gw;
  ASSERT_TRUE(gw.Start());
  // The delay keeps the call unanswered while the owners below let go one after another. If it
  // were answered sooner, the last reference would be dropped on the test's thread and the case
  // would not be reached.
  gw.SetUnaryDelay(200ms);
  ScopePtr mainCtx = Scope::Root();
  ScopePtr connCtx = Scope::WithCancel(mainCtx);
  auto channel = Dial(gw.Address(), mainCtx, 5s);
  ASSERT_TRUE(channel.ok());
  // The agent holds the service, the connection holds the agent, and a call in flight holds
  // the connection: once everybody else has let go, the call's completion releases the
  // service on the service's own outbound thread.
  auto agent = std::make_shared<RecordingAgent>();
  auto service = std::make_shared<GatewayService>();
  ASSERT_FALSE(agent->Initialize(connCtx, service));
  auto client = std::make_shared<GrpcClient>(runtime::Metadata{}, agent, *channel);
  service->SetClient(client);
  // Capturing by reference works because Serve has returned before client is reset, and because
  // result is declared after the other locals and so waits for the task before they are destroyed.
  auto result = std::async(std::launch::async, [&] {
    return client->Serve(connCtx, mainCtx, std::make_shared<Queue<Error>>(runtime::kUnbounded));
  });
  ASSERT_TRUE(gw.WaitForAcks(1, 5s));
  auto token = service->UpdatePropertyValue(1, {{"p", 1, 0}});
  ASSERT_TRUE(gw.WaitForCalls(tests::support::kSendValueUpdate, 1, 5s));
  ASSERT_TRUE(gw.EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "bye")));
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  client->Join();
  // The client holds the agent and the agent holds the service. A service that still held its
  // client would close the ring, and none of the three would be released.
  service->SetClient(nullptr);
  std::weak_ptr<GatewayService> watch = service;
  token.reset();
  service.reset();
  agent.reset();
  client.reset();
  channel->reset();
  // The release happens on another thread at a time the test does not control, so the weak pointer
  // is polled instead of being checked once.
  EXPECT_TRUE(tests::support::PollUntil([&] { return watch.expired(); }, 5s));
}

}  // namespace
}  // namespace agentkit::rpc

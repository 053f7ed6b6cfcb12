// The connection supervisor (Client::Run) in scaled time against the fake gateway: the
// reconnect loop with its back-off, the ways the agent ends, and its log.
#include <signal.h>

#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "agentkit/rpc/client.h"
#include "agentkit/token/token.h"
#include "tests/agentkit/rpc/rpc_fixtures.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/fake_gateway.h"

namespace agentkit::rpc {
namespace {

using namespace rpctest;

// The supervisor's timing in milliseconds where the agent has seconds.
Timing Scaled() {
  Timing t;
  // Ten restarts are allowed, so the eleventh broken connection in a row ends Run with "max
  // retries reached".
  t.maxRetries = 10;
  t.maxInterval = 60ms;
  // The interval is doubled before it is first used, so a first break waits 2ms, not 1ms;
  // maxInterval then caps the growth, 64ms becoming 60ms.
  t.initialInterval = 1ms;
  // This pause separates failed dials. They do not use the back-off and do not count as retries.
  t.dialPause = 10ms;
  t.dialLimit = 2s;
  t.inFlightLimit = 2s;
  return t;
}

// Builds the exact log line expected for one restart, through the logger's own formatter, so the
// tests compare whole lines and stay independent of how a duration is printed.
std::string Restart(std::chrono::nanoseconds backoff, uint64_t retry) {
  return logger::FormatEntry(logger::Level::kWarn, "", "Restart",
                             {logger::Duration("backoff", backoff), logger::Uint("retry", retry)});
}

// Runs one supervisor at a time on its own thread, with the test thread acting as gateway, signal
// source and clock. A test that calls Run again must first see Ended return true, because
// assigning to run_ while the old run is unfinished would block.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gw_.Start()); }

  void TearDown() override {
    // run_ is no longer valid once Ended has collected the result, so only tests that leave the
    // agent running are stopped here.
    if (run_.valid()) {
      signals_->Offer(SIGTERM);
      EXPECT_EQ(run_.wait_for(10s), std::future_status::ready);
    }
  }

  // An empty address means the fixture's own gateway. log_, agent_ and root_ are taken as they are
  // at the call, so a test that wants fresh ones must replace them before calling Run.
  void Run(Timing timing, std::string address = "") {
    ClientOptions options;
    options.timing = std::move(timing);
    options.logSink = log_;
    options.signals = signals_;
    auto supervisor = NewClient(TestConfig(address.empty() ? gw_.Address() : address), options, clock_);
    run_ = std::async(std::launch::async, [supervisor = std::shared_ptr<Client>(std::move(supervisor)),
                                           agent = agent_, root = root_] { return supervisor->Run(agent, root); });
  }

  // True once Run has returned; its result is then in ended_.
  bool Ended(std::chrono::milliseconds timeout) {
    if (run_.wait_for(timeout) != std::future_status::ready) return false;
    // get() may be called only once per run: it empties run_, which also tells TearDown that
    // nothing is left to stop.
    ended_ = run_.get();
    return true;
  }

  void Signal(int signal = SIGTERM) { signals_->Offer(signal); }

  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& line : log_->Lines()) out.push_back(MessageOf(line));
    return out;
  }

  FakeGateway gw_;
  // The restart clock moves only when a test says so: connections then always count as
  // short-lived, whatever the machine's speed.
  runtime::ManualTime clock_;
  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  std::shared_ptr<RecordingAgent> agent_ = std::make_shared<RecordingAgent>();
  std::shared_ptr<Queue<int>> signals_ = std::make_shared<Queue<int>>(1);
  ScopePtr root_ = Scope::Root();
  // Declared after everything the supervisor uses, so it is destroyed before them. The destructor
  // of a future from std::async waits for its thread, which keeps the gateway, clock and queue
  // alive until Run has returned.
  std::future<Error> run_;
  Error ended_;  // what Run returned
};

// The plain life of an agent: one connection, one command, one signal. The log and the calls are
// read after Ended, when Close and "Exiting" have already been recorded.
TEST_F(SupervisorTest, ConnectsServesAndStopsOnASignal) {
  Run(Scaled());
  ASSERT_TRUE(gw_.WaitForAcks(1, 5s));
  EXPECT_EQ(gw_.SendAndWait(ThingCmd(1), 5s)->status(), api::SUCCESS);
  Signal();
  ASSERT_TRUE(Ended(5s));
  EXPECT_EQ(agent_->Calls(), (std::vector<std::string>{"Initialize", "thing 1", "Close"}));
  const std::string address = "{\"address\": \"" + gw_.Address() + "\"}";
  std::vector<std::string> lines = log_->Lines();
  // Stops the test before the indexing below if lines are missing; with six or more, the last line
  // is also distinct from the five checked by position.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "info\tStarting\t" + address);
  EXPECT_EQ(lines[1], "debug\tDebug mode");
  EXPECT_EQ(lines[2], "info\tConnecting to the gateway\t" + address);
  EXPECT_EQ(lines[3], "info\tConnected to the gateway\t" + address);
  EXPECT_EQ(lines[4], "debug\tEstablishing communication");
  EXPECT_EQ(lines.back(), "info\tExiting");
  EXPECT_EQ(log_->Count("Agent error"), 0u);
  // A stop by signal is not an error, so Run returns an empty one.
  EXPECT_FALSE(ended_) << ended_.Text();
  EXPECT_EQ(log_->Count("Restart"), 0u);
  EXPECT_EQ(log_->Count("Connecting to the gateway"), 1u);
  // The agent was given the process's service, and the stream saw the end of the connection.
  EXPECT_NE(agent_->service(), nullptr);
  EXPECT_TRUE(agent_->scope()->Done());
  EXPECT_TRUE(gw_.WaitForStreamEnd(5s));
}

// The dial succeeds but each stream is refused, so every round counts as a broken connection and
// uses up one retry.
TEST_F(SupervisorTest, ConnectionsThatKeepBreakingSpendTheBudget) {
  gw_.RejectStreams(grpc::Status(grpc::StatusCode::UNAVAILABLE, "try later"));
  Run(Scaled());
  ASSERT_TRUE(Ended(20s));
  std::vector<std::string> restarts = log_->WithMessage("Restart");
  // 1ms doubled gives 2, 4, 8, 16 and 32; the next would be 64 and is held at 60 for the remaining
  // five waits.
  const std::vector<int> waits = {2, 4, 8, 16, 32, 60, 60, 60, 60, 60};
  ASSERT_EQ(restarts.size(), waits.size());
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_EQ(restarts[i], Restart(std::chrono::milliseconds(waits[i]), i + 1));
  }
  // The first connection plus ten restarts make eleven streams. The eleventh failure finds the
  // budget spent, so it is logged as a communication error but has no "Restart" line.
  EXPECT_EQ(gw_.StreamCount(), 11u);
  EXPECT_EQ(log_->Count("Gateway communication error"), 11u);
  for (const auto& line : log_->WithMessage("Gateway communication error")) {
    EXPECT_EQ(line, "error\tGateway communication error\t{\"error\": \"rpc error: code = Unavailable desc = try later\"}");
  }
  auto agentError = log_->WithMessage("Agent error");
  ASSERT_EQ(agentError.size(), 1u);
  EXPECT_EQ(agentError[0], "error\tAgent error\t{\"error\": \"max retries reached\"}");
  EXPECT_EQ(ended_.Text(), "max retries reached");
  EXPECT_EQ(Messages().back(), "Exiting");
  // One Initialize and one Close per connection, in turn.
  std::vector<std::string> calls = agent_->Calls();
  ASSERT_EQ(calls.size(), 22u);
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], i % 2 == 0 ? "Initialize" : "Close") << i;
}

TEST_F(SupervisorTest, ALongLivedConnectionRestartsTheBackOff) {
  Run(Scaled());
  ASSERT_TRUE(gw_.WaitForAcks(1, 5s));
  ASSERT_TRUE(gw_.EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "blip")));
  ASSERT_TRUE(gw_.WaitForStreams(2, 5s));
  ASSERT_TRUE(gw_.WaitForAcks(1, 5s));
  clock_.Advance(std::chrono::minutes(5));  // the second connection runs for minutes
  ASSERT_TRUE(gw_.EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "blip")));
  ASSERT_TRUE(gw_.WaitForStreams(3, 5s));
  ASSERT_TRUE(gw_.WaitForAcks(1, 5s));
  ASSERT_TRUE(gw_.EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "blip")));
  ASSERT_TRUE(gw_.WaitForStreams(4, 5s));
  ASSERT_TRUE(log_->WaitFor("Restart", 3, 5s));
  // The first break waits 2ms as retry 1. The second follows a connection of five minutes, so the
  // count starts over at 1 with the undoubled 1ms. The third follows a short connection and
  // carries on from there: 2ms, retry 2.
  EXPECT_EQ(log_->WithMessage("Restart"), (std::vector<std::string>{Restart(2ms, 1), Restart(1ms, 1), Restart(2ms, 2)}));
  Signal();
  ASSERT_TRUE(Ended(5s));
}

// These two codes are not retried: the same error is logged for the connection, logged again for
// the agent, and returned by Run.
TEST_F(SupervisorTest, FatalStatusesStopTheAgent) {
  struct Case {
    grpc::StatusCode code;
    std::string error;
  } cases[] = {
      {grpc::StatusCode::FAILED_PRECONDITION, "rpc error: code = FailedPrecondition desc = agent disabled"},
      {grpc::StatusCode::NOT_FOUND, "rpc error: code = NotFound desc = agent disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case has its own gateway, so its stream count starts at zero and the check for a single
    // stream holds for that case alone.
    FakeGateway gw;
    ASSERT_TRUE(gw.Start());
    log_ = std::make_shared<LogCapture>();
    agent_ = std::make_shared<RecordingAgent>();
    Run(Scaled(), gw.Address());
    ASSERT_TRUE(gw.WaitForAcks(1, 5s));
    ASSERT_TRUE(gw.EndStream(grpc::Status(c.code, "agent disabled")));
    ASSERT_TRUE(Ended(5s));
    EXPECT_EQ(gw.StreamCount(), 1u);
    EXPECT_EQ(log_->Count("Restart"), 0u);
    EXPECT_EQ(log_->WithMessage("Agent error"),
              std::vector<std::string>{"error\tAgent error\t{\"error\": \"" + c.error + "\"}"});
    EXPECT_EQ(ended_.Text(), c.error);
    EXPECT_EQ(log_->WithMessage("Gateway communication error"),
              std::vector<std::string>{"error\tGateway communication error\t{\"error\": \"" + c.error + "\"}"});
    EXPECT_EQ(agent_->Calls(), (std::vector<std::string>{"Initialize", "Close"}));
    EXPECT_EQ(Messages().back(), "Exiting");
  }
}

// An OK status from the gateway is still a lost connection for the agent: it is reported as
// Unknown, "end of stream", and followed by an ordinary restart.
TEST_F(SupervisorTest, AStreamEndedNormallyIsReconnected) {
  Run(Scaled());
  ASSERT_TRUE(gw_.WaitForAcks(1, 5s));
  ASSERT_TRUE(gw_.EndStream(grpc::Status::OK));
  // The second stream can only open after the restart was logged, so the log can be read below
  // without further waiting.
  ASSERT_TRUE(gw_.WaitForStreams(2, 5s));
  EXPECT_EQ(log_->WithMessage("Gateway communication error"),
            std::vector<std::string>{
                "error\tGateway communication error\t{\"error\": \"rpc error: code = Unknown desc = end of stream\"}"});
  EXPECT_EQ(log_->WithMessage("Restart"), std::vector<std::string>{Restart(2ms, 1)});
}

// When Initialize returns an error, Close is still called and Run ends with a general message
// instead of retrying. An error from Close is logged on its own line and does not replace that
// result.
TEST_F(SupervisorTest, AFailingInitializeEndsTheAgent) {
  struct Case {
    bool closeFails;
  } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.closeFails);
    log_ = std::make_shared<LogCapture>();
    agent_ = std::make_shared<RecordingAgent>();
    agent_->FailOn("Initialize", Error::New("no cache"));
    if (c.closeFails) agent_->FailOn("Close", Error::New("close failed"));
    Run(Scaled());
    ASSERT_TRUE(Ended(5s));
    EXPECT_EQ(agent_->Calls(), (std::vector<std::string>{"Initialize", "Close"}));
    EXPECT_EQ(log_->WithMessage("Agent error"),
              std::vector<std::string>{"error\tAgent error\t{\"error\": \"agent initialization failed, canceling\"}"});
    EXPECT_EQ(ended_.Text(), "agent initialization failed, canceling");
    EXPECT_EQ(log_->WithMessage("Error closing the agent"),
              c.closeFails ? std::vector<std::string>{"error\tError closing the agent\t{\"error\": \"close failed\"}"}
                           : std::vector<std::string>{});
    EXPECT_EQ(log_->Count("Establishing communication"), 0u);
    EXPECT_EQ(Messages().back(), "Exiting");
    EXPECT_TRUE(agent_->scope()->Done());
  }
  // The initialisation error itself is not logged, and no stream was opened.
  EXPECT_EQ(gw_.StreamCount(), 0u);
}

// An exception, unlike a returned error, ends Run without an error result and without "Agent
// error"; the "Critical error" line is its only trace. After a throwing Initialize, Close is not
// called at all.
TEST_F(SupervisorTest, AFatalErrorOnTheSupervisorsThreadIsCaught) {
  struct Case {
    std::string where;
  } cases[] = {{"Initialize"}, {"Close"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    FakeGateway gw;
    ASSERT_TRUE(gw.Start());
    log_ = std::make_shared<LogCapture>();
    agent_ = std::make_shared<RecordingAgent>();
    agent_->OnCall(c.where, []() -> Error { throw std::runtime_error("kaboom"); });
    Run(Scaled(), gw.Address());
    // Close is reached only when a connection ends, so the stream is broken here. UNAVAILABLE
    // would normally lead to a restart; the exception from Close prevents it.
    if (c.where == "Close") {
      ASSERT_TRUE(gw.WaitForAcks(1, 5s));
      ASSERT_TRUE(gw.EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "blip")));
    }
    ASSERT_TRUE(Ended(5s));
    EXPECT_EQ(log_->WithMessage("Critical error"), std::vector<std::string>{"error\tCritical error: kaboom"});
    EXPECT_EQ(log_->Count("Agent error"), 0u);
    EXPECT_FALSE(ended_) << ended_.Text();
    EXPECT_EQ(log_->Count("Restart"), 0u);
    EXPECT_EQ(Messages().back(), "Exiting");
    // Close is not called a second time after it failed fatally.
    EXPECT_EQ(agent_->Count("Close"), c.where == "Close" ? 1u : 0u);
  }
}

TEST_F(SupervisorTest, WithoutAGatewayItDialsAgainAfterAPause) {
  const std::string address = tests::support::ClosedLoopbackAddress();
  ASSERT_FALSE(address.empty());

  Run(Scaled(), address);
  // Four failures are awaited before the signal, which is what guarantees the four pairs counted
  // below.
  ASSERT_TRUE(log_->WaitFor("Gateway connection failed", 4, 5s));
  Signal();
  ASSERT_TRUE(Ended(5s));
  std::vector<std::string> messages = Messages();
  // Pairs of "Connecting" and "failed", no restarts, no agent.
  size_t pairs = 0;
  // Starts at 2 to skip "Starting" and "Debug mode", then steps over two messages at a time until
  // something other than a dial, such as "Exiting", comes up.
  for (size_t i = 2; i + 1 < messages.size(); i += 2) {
    if (messages[i] != "Connecting to the gateway") break;
    EXPECT_EQ(messages[i + 1], "Gateway connection failed");
    ++pairs;
  }
  EXPECT_GE(pairs, 4u);
  EXPECT_EQ(log_->Count("Restart"), 0u);
  // The agent is initialised only after a dial has succeeded, so here it sees no calls.
  EXPECT_TRUE(agent_->Calls().empty());
  for (const auto& line : log_->WithMessage("Gateway connection failed")) {
    // Only the start of the line is compared, leaving the wording of the connection error open.
    EXPECT_EQ(line.rfind("warn\tGateway connection failed\t{\"error\": \"", 0), 0u) << line;
  }
  EXPECT_EQ(messages.back(), "Exiting");
}

TEST_F(SupervisorTest, ADialThatHangsIsLimitedAndInterrupted) {
  tests::support::SilentListener silent;
  ASSERT_FALSE(silent.Address().empty());
  Timing timing = Scaled();
  // Short enough for two dials to run into the limit quickly: 150ms, a 10ms pause and another
  // 150ms, about 310ms in all.
  timing.dialLimit = 150ms;
  Run(timing, silent.Address());
  ASSERT_TRUE(log_->WaitFor("Gateway connection failed", 2, 5s));
  // Checked before the signal is sent, since a dial cut short by it would fail for another reason
  // than the deadline.
  for (const auto& line : log_->WithMessage("Gateway connection failed")) {
    EXPECT_EQ(line, "warn\tGateway connection failed\t{\"error\": \"context deadline exceeded\"}");
  }
  Signal();
  ASSERT_TRUE(Ended(5s));

  // A signal in the middle of a long dial (its connection has come, its handshake waits) ends
  // it at once.
  tests::support::SilentListener hanging;
  ASSERT_FALSE(hanging.Address().empty());
  log_ = std::make_shared<LogCapture>();
  // Far longer than the 5s allowed to Ended below, so only the signal can end this dial in time.
  timing.dialLimit = 30s;
  Run(timing, hanging.Address());
  // Without this wait the signal could arrive before the dial has begun, and the test would not
  // cover the interruption.
  ASSERT_TRUE(hanging.WaitForConnections(1, 5s));
  const auto start = std::chrono::steady_clock::now();
  Signal(SIGINT);
  ASSERT_TRUE(Ended(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(Messages().back(), "Exiting");
}

TEST_F(SupervisorTest, ASignalEndsTheBackOffWaitAtOnce) {
  Timing timing = Scaled();
  // Doubled, this gives a first wait of 20s, below the 60s cap. An end within 2s therefore shows
  // that the signal cut the wait short.
  timing.initialInterval = 10s;
  timing.maxInterval = 60s;
  Run(timing);
  ASSERT_TRUE(gw_.WaitForAcks(1, 5s));
  ASSERT_TRUE(gw_.EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "blip")));
  // The "Restart" line is written before the wait begins, so seeing it means the signal below
  // meets the back-off and not the open connection.
  ASSERT_TRUE(log_->WaitFor("Restart", 1, 5s));
  EXPECT_EQ(log_->WithMessage("Restart"), std::vector<std::string>{Restart(20s, 1)});
  const auto start = std::chrono::steady_clock::now();
  Signal(SIGINT);
  Signal(SIGTERM);  // a second signal changes nothing
  ASSERT_TRUE(Ended(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(log_->Count("Connecting to the gateway"), 1u);
  EXPECT_EQ(gw_.StreamCount(), 1u);
  EXPECT_EQ(Messages().back(), "Exiting");
}

// Cancelling the scope passed to Run works like a signal: the agent is closed and no error is
// logged.
TEST_F(SupervisorTest, TheEndOfTheGivenScopeEndsTheAgent) {
  Run(Scaled());
  ASSERT_TRUE(gw_.WaitForAcks(1, 5s));
  root_->Cancel();
  ASSERT_TRUE(Ended(5s));
  EXPECT_EQ(agent_->Calls(), (std::vector<std::string>{"Initialize", "Close"}));
  EXPECT_EQ(log_->Count("Agent error"), 0u);
}

TEST_F(SupervisorTest, FailedCommandsAreLoggedAsRuntimeErrors) {
  agent_->FailOn("thing 3", Error::New("device refused"));
  Run(Scaled());
  ASSERT_TRUE(gw_.WaitForAcks(1, 5s));
  api::Ack ack = *gw_.SendAndWait(ThingCmd(3), 5s);
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_EQ(ack.msg(), "device refused");
  // The acknowledgement may reach the gateway before the log line is written, so the line is
  // awaited, not read at once.
  ASSERT_TRUE(log_->WaitFor("Runtime error", 1, 5s));
  EXPECT_EQ(log_->WithMessage("Runtime error"),
            std::vector<std::string>{"error\tRuntime error\t{\"error\": \"device refused\"}"});
  EXPECT_EQ(gw_.SendAndWait(ThingCmd(4), 5s)->status(), api::SUCCESS);  // the stream goes on
}

TEST_F(SupervisorTest, AFailedOutboundCallEndsTheConnection) {
  gw_.SetUnaryAnswer(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gateway overloaded"));
  agent_->OnCall("thing 1", [this]() -> Error {
    // The handler drops the result of this call and reports success, yet the failed call alone is
    // enough to end the connection and cause a restart.
    agent_->service()->UpdateThingState(1, "offline", {});
    return {};
  });
  Run(Scaled());
  ASSERT_TRUE(gw_.WaitForAcks(1, 5s));
  // Sent without waiting for an acknowledgement, because the connection may break before one
  // arrives.
  gw_.Send(ThingCmd(1));
  ASSERT_TRUE(gw_.WaitForStreams(2, 5s));
  EXPECT_EQ(log_->WithMessage("Gateway communication error"),
            std::vector<std::string>{"error\tGateway communication error\t{\"error\": \"rpc error: code = Unavailable "
                                     "desc = gateway overloaded\"}"});
  EXPECT_EQ(log_->WithMessage("Restart"), std::vector<std::string>{Restart(2ms, 1)});
  ASSERT_TRUE(gw_.WaitForAcks(1, 5s));
  // The same service follows the new connection.
  gw_.SetUnaryAnswer(grpc::Status::OK);
  EXPECT_EQ(agent_->service()->TriggerEvent(1, "e", 1)->Wait(5s).status(), api::SUCCESS);
}

// Losing the gateway costs one retry for the broken connection; the failed dials that follow cost
// none, so an outage can outlast the retry budget.
TEST_F(SupervisorTest, ALostGatewayIsDialledUntilItIsBack) {
  Run(Scaled());
  ASSERT_TRUE(gw_.WaitForAcks(1, 5s));
  gw_.Stop();
  ASSERT_TRUE(log_->WaitFor("Gateway connection failed", 2, 5s));
  ASSERT_TRUE(gw_.Restart());
  // The stream count carries over the gateway's restart, so the first stream after it is number 2.
  ASSERT_TRUE(gw_.WaitForStreams(2, 5s));
  ASSERT_TRUE(gw_.WaitForAcks(1, 5s));
  EXPECT_EQ(gw_.SendAndWait(ThingCmd(2), 5s)->status(), api::SUCCESS);
  EXPECT_EQ(log_->Count("Restart"), 1u);
  Signal();
  ASSERT_TRUE(Ended(5s));
  std::vector<std::string> calls = agent_->Calls();
  // Initialize appears twice, once per established connection, although several dials failed in
  // between.
  EXPECT_EQ(calls, (std::vector<std::string>{"Initialize", "Close", "Initialize", "thing 2", "Close"}));
}

}  // namespace
}  // namespace agentkit::rpc

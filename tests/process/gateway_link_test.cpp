// The coap-agent binary against the fake gateway: it connects and serves the command stream,
// reconnects, and ends on signals with exit status 0 and on fatal statuses with exit status 1.
#include <signal.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/agent_process.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/records.h"

namespace {

using namespace std::chrono_literals;
using tests::support::ChildProcess;
using tests::support::ExitStatus;
using tests::support::FakeGateway;
using tests::support::LogEntries;
using tests::support::StartAgent;
using tests::support::ThingCommand;
using tests::support::WaitForLogEntries;

// The fields are exited, code and signal, so this value matches only a process that ended by
// itself with code 0. An agent killed by the default action of SIGTERM or SIGINT would compare
// unequal.
const ExitStatus kExitedZero{true, 0, 0};

// Milliseconds of the day of a log line's time column "dd.mm.yyyy HH:MM:SS.mmm".
int64_t TimeOf(const std::string& line) {
  static const std::regex time(R"(^\d\d\.\d\d\.\d{4} (\d\d):(\d\d):(\d\d)\.(\d{3})\t)");
  std::smatch m;
  // A line without the time column gives -1, which is never a valid time of day.
  if (!std::regex_search(line, m, time)) return -1;
  // 01:02:03.004 gives ((1 * 60 + 2) * 60 + 3) * 1000 + 4 = 3723004. The date is matched but not
  // used, so two results can be compared only within one day.
  return ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000 + std::stoll(m[4]);
}

// Signals the agent and expects the orderly end: "Exiting" last, exit status 0.
void StopWith(ChildProcess& agent, int signal) {
  // A failed ASSERT here returns from this helper alone; the calling test goes on with its next
  // line.
  ASSERT_TRUE(agent.Signal(signal));
  std::optional<ExitStatus> status = agent.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, kExitedZero);
  const std::string out = agent.Stdout();
  // "Exiting" and its newline make 8 characters. The next line subtracts 2 from the size and
  // relies on there being that much output.
  EXPECT_GE(out.size(), 8u);
  // The search starts at size - 2 to step over the final newline, so it finds the one before the
  // last line; with a single line, npos + 1 wraps to 0, the start of the text. The time column
  // takes 23 characters and its tab one more, hence 24. The comparison runs to the end of the
  // output, so nothing may follow "Exiting".
  EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1).substr(24), "info\tExiting\n") << out;
  EXPECT_EQ(agent.Stderr(), "");
}

TEST(GatewayLink, ConnectsAndAnswersEveryCommand) {
  FakeGateway gw;
  ASSERT_TRUE(gw.Start());
  auto agent = StartAgent(COAP_AGENT_BINARY, gw.Address());
  ASSERT_TRUE(agent);
  // This Ack comes before the test has sent any command of its own, so later steps can take the
  // stream as established.
  ASSERT_TRUE(gw.WaitForAcks(1, 10s));
  EXPECT_EQ(gw.Acks()[0].status(), api::SUCCESS);
  auto calls = gw.Calls(tests::support::kReceiveCommand);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Get("protocol_version"), "v2.0.0");
  EXPECT_EQ(calls[0].Get("type"), "coap");
  // StartAgent gets no AgentStart here, so this id and token are the ones it supplies by itself.
  // The token is searched for in the log at the end.
  EXPECT_EQ(calls[0].Get("id"), "agent-42");
  EXPECT_EQ(calls[0].Get("token"), "tok-9f8e7d");
  EXPECT_EQ(calls[0].Get("controller-id"), "");
  EXPECT_EQ(calls[0].Get("controller-secret"), "");

  gateway::AgentCommand action;
  action.mutable_action()->mutable_id()->set_thingid(1);
  action.mutable_action()->mutable_id()->set_name("connect");
  gateway::AgentCommand ready;
  ready.mutable_communicationstatus()->set_status(gateway::ComState::READY);
  // One command each of the thing, action and communication status kinds. SendAndWait takes them
  // one at a time, so each Ack is checked against its own command.
  for (const auto& command : {ThingCommand(1), action, ready}) {
    std::optional<api::Ack> ack = gw.SendAndWait(command, 10s);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->status(), api::SUCCESS);
    EXPECT_EQ(ack->msg(), "");
  }
  // A default-constructed command has no kind set, which the agent reports as "none". It must
  // still be answered, not dropped.
  std::optional<api::Ack> unsupported = gw.SendAndWait(gateway::AgentCommand{}, 10s);
  ASSERT_TRUE(unsupported.has_value());
  EXPECT_EQ(unsupported->msg(), "command type not supported: none");
  // The Ack travels over the stream and the log entry over standard output, so the entry is waited
  // for before the agent is stopped.
  ASSERT_TRUE(agent->WaitForStdout("Runtime error", 10s));

  StopWith(*agent, SIGTERM);
  const std::string out = agent->Stdout();
  EXPECT_EQ(LogEntries(out, "Connected to the gateway").size(), 1u);
  EXPECT_EQ(out.find("tok-9f8e7d"), std::string::npos) << "the token must never be logged";
  EXPECT_TRUE(gw.WaitForStreamEnd(5s));
}

TEST(GatewayLink, WithoutAGatewayItDialsEveryHalfSecond) {
  auto agent = StartAgent(COAP_AGENT_BINARY, tests::support::ClosedLoopbackAddress());
  ASSERT_TRUE(agent);
  WaitForLogEntries(*agent, "Gateway connection failed", 3, 10s);
  StopWith(*agent, SIGINT);
  const std::string out = agent->Stdout();
  std::vector<std::string> connecting = LogEntries(out, "Connecting to the gateway");
  ASSERT_GE(connecting.size(), 3u);
  // The signal can arrive after the last attempt was logged but before its failure was, so there
  // may be one failure fewer than attempts.
  EXPECT_GE(LogEntries(out, "Gateway connection failed").size(), connecting.size() - 1);
  for (size_t i = 1; i < connecting.size(); ++i) {
    const int64_t gap = TimeOf(connecting[i]) - TimeOf(connecting[i - 1]);
    // The nominal gap is 500 ms. The bounds leave 50 ms below it for timing jitter and a full
    // second above it for a busy machine.
    EXPECT_GE(gap, 450) << connecting[i];
    EXPECT_LT(gap, 1500) << connecting[i];
  }
  // "Restart" belongs to the back-off after a broken stream, as the next test shows; a failed dial
  // is repeated without it.
  EXPECT_TRUE(LogEntries(out, "Restart").empty());
}

TEST(GatewayLink, ABrokenStreamBacksOffAndASignalEndsTheWait) {
  FakeGateway gw;
  ASSERT_TRUE(gw.Start());
  auto agent = StartAgent(COAP_AGENT_BINARY, gw.Address());
  ASSERT_TRUE(agent);
  ASSERT_TRUE(gw.WaitForAcks(1, 10s));
  ASSERT_TRUE(gw.EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "maintenance")));
  // The tabs tie the match to the message column. Once this entry is out, the agent is in its
  // back-off and the signal below hits that wait.
  ASSERT_TRUE(agent->WaitForStdout("\tRestart\t", 10s));
  const std::string out = agent->Stdout();
  std::vector<std::string> restart = LogEntries(out, "Restart");
  ASSERT_EQ(restart.size(), 1u);
  EXPECT_NE(restart[0].find("warn\tRestart\t{\"backoff\": 2, \"retry\": 1}"), std::string::npos) << restart[0];
  std::vector<std::string> error = LogEntries(out, "Gateway communication error");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_NE(error[0].find("rpc error: code = Unavailable desc = maintenance"), std::string::npos) << error[0];
  StopWith(*agent, SIGTERM);
  // A second stream or a second "Connecting" entry would mean that the agent had sat out the
  // back-off and reconnected instead of ending on the signal.
  EXPECT_EQ(gw.StreamCount(), 1u);
  EXPECT_EQ(LogEntries(agent->Stdout(), "Connecting to the gateway").size(), 1u);
}

TEST(GatewayLink, AFatalStatusEndsTheAgent) {
  FakeGateway gw;
  ASSERT_TRUE(gw.Start());
  auto agent = StartAgent(COAP_AGENT_BINARY, gw.Address());
  ASSERT_TRUE(agent);
  ASSERT_TRUE(gw.WaitForAcks(1, 10s));
  ASSERT_TRUE(gw.EndStream(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "agent not registered")));
  // No signal is sent: the status alone has to end the process.
  std::optional<ExitStatus> status = agent->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{true, 1, 0}));
  const std::string out = agent->Stdout();
  std::vector<std::string> agentError = LogEntries(out, "Agent error");
  ASSERT_EQ(agentError.size(), 1u);
  EXPECT_NE(agentError[0].find(
                "error\tAgent error\t{\"error\": \"rpc error: code = FailedPrecondition desc = agent not registered\"}"),
            std::string::npos)
      << agentError[0];
  // The failed run still goes through the orderly shutdown, and the single stream shows that this
  // status is not retried.
  EXPECT_EQ(LogEntries(out, "Exiting").size(), 1u);
  EXPECT_EQ(gw.StreamCount(), 1u);
}

TEST(GatewayLink, SignalsWhileConnected) {
  // Each signal gets a fresh gateway and agent, since the process is gone after the first one.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    FakeGateway gw;
    ASSERT_TRUE(gw.Start());
    auto agent = StartAgent(COAP_AGENT_BINARY, gw.Address());
    ASSERT_TRUE(agent);
    ASSERT_TRUE(gw.WaitForAcks(1, 10s));
    StopWith(*agent, signal);
    EXPECT_TRUE(LogEntries(agent->Stdout(), "Agent error").empty());
    EXPECT_TRUE(gw.WaitForStreamEnd(5s));
  }
}

TEST(GatewayLink, SignalsWhileDialling) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    // A listener that never answers keeps the dial waiting for the connection's handshake.
    tests::support::SilentListener silent;
    ASSERT_FALSE(silent.Address().empty());
    auto agent = StartAgent(COAP_AGENT_BINARY, silent.Address());
    ASSERT_TRUE(agent);
    ASSERT_TRUE(agent->WaitForStdout("Connecting to the gateway", 10s));
    // The log entry shows only that the dial was announced. The accepted connection shows that it
    // is really under way, so the signal cannot arrive too early.
    ASSERT_TRUE(silent.WaitForConnections(1, 10s));  // the dial is in its handshake
    const auto start = std::chrono::steady_clock::now();
    StopWith(*agent, signal);
    // Tighter than the 10 s StopWith allows, so that a dial which merely runs on for a while after
    // the signal fails the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(LogEntries(agent->Stdout(), "Connected to the gateway").empty());
  }
}

}  // namespace

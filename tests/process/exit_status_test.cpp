// The exit status of the coap-agent binary for each way a connected run ends: 1 whenever the
// run ends with "Agent error" (a service manager then sees the failure), 0 for an end by a
// termination signal. The ends that cannot be brought about in the binary within a test's
// time (the retry budget takes six minutes of back-off; the agent's own initialisation does
// not fail) are covered by the supervisor's tests, which check the error Run returns; main
// turns that error into the status checked here.
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/agent_process.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_gateway.h"

namespace {

using namespace std::chrono_literals;
using tests::support::AgentStart;
using tests::support::ChildProcess;
using tests::support::ExitStatus;
using tests::support::FakeGateway;
using tests::support::LogEntries;
using tests::support::StartAgent;

// How the gateway or the operator ends the run.
enum class Ending {
  kStreamEnded,    // the gateway ends the open command stream with `code`
  kEveryStreamRefused,  // the gateway refuses every command stream with `code` (a refused token)
  kSignal,         // the agent gets `signal` while connected
  kSignalInBackOff,  // the stream ends with UNAVAILABLE, then `signal` arrives during the back-off
};

struct Case {
  std::string name;
  Ending ending;
  grpc::StatusCode code = grpc::StatusCode::OK;
  int signal = 0;
  int exitStatus;
  std::string agentError;  // the "error" field of "Agent error"; empty for none
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class ExitStatusTest : public ::testing::TestWithParam<Case> {};

TEST_P(ExitStatusTest, EndsWithItsStatus) {
  const Case& c = GetParam();
  FakeGateway gw;
  ASSERT_TRUE(gw.Start());
  if (c.ending == Ending::kEveryStreamRefused) gw.RejectStreams(grpc::Status(c.code, "invalid token"));

  std::unique_ptr<ChildProcess> agent =
      StartAgent(COAP_AGENT_BINARY, gw.Address(), AgentStart().As("agent-7", "tok-exit-1"));
  ASSERT_NE(agent, nullptr);

  switch (c.ending) {
    case Ending::kStreamEnded:
      ASSERT_TRUE(gw.WaitForAcks(1, 10s));
      ASSERT_TRUE(gw.EndStream(grpc::Status(c.code, "agent disabled")));
      break;
    case Ending::kEveryStreamRefused:
      break;
    case Ending::kSignal:
      ASSERT_TRUE(gw.WaitForAcks(1, 10s));
      ASSERT_TRUE(agent->Signal(c.signal));
      break;
    case Ending::kSignalInBackOff:
      ASSERT_TRUE(gw.WaitForAcks(1, 10s));
      ASSERT_TRUE(gw.EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "maintenance")));
      ASSERT_TRUE(agent->WaitForStdout("\tRestart\t", 10s));
      ASSERT_TRUE(agent->Signal(c.signal));
      break;
  }

  std::optional<ExitStatus> status = agent->Wait(15s);
  ASSERT_TRUE(status.has_value()) << agent->Stdout();
  EXPECT_EQ(*status, (ExitStatus{true, c.exitStatus, 0})) << agent->Stdout();

  const std::string out = agent->Stdout();
  std::vector<std::string> agentError = LogEntries(out, "Agent error");
  if (c.agentError.empty()) {
    EXPECT_TRUE(agentError.empty()) << out;
  } else {
    ASSERT_EQ(agentError.size(), 1u) << out;
    EXPECT_TRUE(agentError[0].ends_with("error\tAgent error\t{\"error\": \"" + c.agentError + "\"}")) << agentError[0];
  }
  // Every end is orderly: "Exiting" is the last entry, and nothing goes to standard error.
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out.ends_with("\tinfo\tExiting\n")) << out;
  EXPECT_EQ(agent->Stderr(), "");
  EXPECT_EQ(out.find("tok-exit-1"), std::string::npos) << "the token must never be logged";
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ExitStatusTest,
    ::testing::Values(
        Case{"FailedPreconditionEndsTheStream", Ending::kStreamEnded, grpc::StatusCode::FAILED_PRECONDITION, 0, 1,
             "rpc error: code = FailedPrecondition desc = agent disabled"},
        Case{"NotFoundEndsTheStream", Ending::kStreamEnded, grpc::StatusCode::NOT_FOUND, 0, 1,
             "rpc error: code = NotFound desc = agent disabled"},
        Case{"TokenRefusedWithFailedPrecondition", Ending::kEveryStreamRefused, grpc::StatusCode::FAILED_PRECONDITION,
             0, 1, "rpc error: code = FailedPrecondition desc = invalid token"},
        Case{"TokenRefusedWithNotFound", Ending::kEveryStreamRefused, grpc::StatusCode::NOT_FOUND, 0, 1,
             "rpc error: code = NotFound desc = invalid token"},
        Case{"SigtermWhileConnected", Ending::kSignal, grpc::StatusCode::OK, SIGTERM, 0, ""},
        Case{"SigintWhileConnected", Ending::kSignal, grpc::StatusCode::OK, SIGINT, 0, ""},
        Case{"SigtermDuringBackOff", Ending::kSignalInBackOff, grpc::StatusCode::OK, SIGTERM, 0, ""},
        Case{"SigintDuringBackOff", Ending::kSignalInBackOff, grpc::StatusCode::OK, SIGINT, 0, ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace

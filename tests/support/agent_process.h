// The coap-agent program as a child process of a test: starting it against a gateway, reading
// its log, and waiting for conditions that only a poll can see.
#ifndef TESTS_SUPPORT_AGENT_PROCESS_H_
#define TESTS_SUPPORT_AGENT_PROCESS_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/launch.h"
#include "tests/support/poll_until.h"

namespace tests::support {

inline constexpr char kAgentId[] = "agent-42";
inline constexpr char kAgentToken[] = "tok-9f8e7d";

// How one run of the agent differs from the plain start, e.g.
// AgentStart().As("e2e-agent", "e2e-token").With({"--debug"}).
struct AgentStart {
  std::string id = kAgentId;
  std::string token = kAgentToken;
  std::vector<std::string> extraArgs;       // after the identity and the gateway
  std::map<std::string, std::string> env;  // on top of the test's environment

  AgentStart& As(std::string agentId, std::string agentToken) {
    id = std::move(agentId);
    token = std::move(agentToken);
    return *this;
  }
  AgentStart& With(std::vector<std::string> args) {
    extraArgs = std::move(args);
    return *this;
  }
  AgentStart& Env(std::map<std::string, std::string> variables) {
    env = std::move(variables);
    return *this;
  }
};

// Starts `program` (the coap-agent binary) dialling `gateway` ("host:port") with the identity
// and arguments of `start`, as Launch does: only the command line and `start.env` configure it.
inline std::unique_ptr<ChildProcess> StartAgent(const std::string& program, const std::string& gateway,
                                                const AgentStart& start = AgentStart()) {
  ChildOptions options = ProgramOptions({"--id", start.id, "--token", start.token, "--gateway", gateway});
  options.args.insert(options.args.end(), start.extraArgs.begin(), start.extraArgs.end());
  options.env = start.env;
  return Launch(program, options);
}

// The log lines of `out` whose message is `message`: a tab-separated column after the time and
// the level equals it (the logger name, when there is one, stands before the message).
std::vector<std::string> LogEntries(const std::string& out, const std::string& message);

// Waits until the agent's log holds `count` entries with `message`; false when `timeout`
// passed first or the output ended.
bool WaitForLogEntries(ChildProcess& agent, const std::string& message, size_t count,
                       std::chrono::milliseconds timeout);

}  // namespace tests::support

#endif  // TESTS_SUPPORT_AGENT_PROCESS_H_

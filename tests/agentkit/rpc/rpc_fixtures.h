// Fixtures of the gateway-link tests: a recording agent, a log capture, command builders and
// a connection served by a GrpcClient against the fake gateway.
#ifndef TESTS_AGENTKIT_RPC_RPC_FIXTURES_H_
#define TESTS_AGENTKIT_RPC_RPC_FIXTURES_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agentkit/agentconfig/config.h"
#include "agentkit/baseagent/base_agent.h"
#include "agentkit/baseagent/service.h"
#include "agentkit/errors/error.h"
#include "agentkit/logger/logger.h"
#include "agentkit/runtime/queue.h"
#include "agentkit/runtime/scope.h"
#include "gateway/gateway.pb.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/log_capture.h"

namespace rpctest {

using namespace std::chrono_literals;
using agentkit::Error;
using agentkit::runtime::Queue;
using agentkit::runtime::Scope;
using agentkit::runtime::ScopePtr;
using tests::support::FakeGateway;

// How long a test watches for something that must not happen (a call that must wait, an Ack
// that must not come yet): no event marks that it did not. Short, since it can only let a
// wrong run pass, never fail a right one.
inline constexpr std::chrono::milliseconds kQuietWindow{20};

using tests::support::CaptureLog;
using tests::support::FieldsOf;
using tests::support::LogCapture;
using tests::support::MessageOf;

// A BaseAgent that records every call ("Initialize", "Close", "thing 1", "action 1 name", ...)
// and fails or blocks where a test asks it to. Safe from any thread.
class RecordingAgent : public agentkit::baseagent::BaseAgent {
 public:
  Error Close() override;
  Error HandleAction(const gateway::Action& action) override;
  Error HandleComState(const gateway::ComState& state) override;
  Error HandleConfiguration(const gateway::Config& config) override;
  Error HandleDelete(const gateway::Delete& del) override;
  Error HandleProperty(const gateway::Property& property) override;
  Error HandleThing(const gateway::Thing& thing) override;
  Error HandleWrite(const gateway::Write& write) override;
  Error Initialize(agentkit::runtime::ScopePtr scope, std::shared_ptr<agentkit::baseagent::Service> service) override;

  std::vector<std::string> Calls() const;
  void ClearCalls();
  size_t Count(const std::string& call) const;
  bool WaitForCall(const std::string& call, std::chrono::milliseconds timeout) const;

  // The error the handler of `call` (the recorded text, e.g. "write 1 b") returns.
  void FailOn(const std::string& call, Error err);
  // Runs inside the named handler (e.g. "Initialize", "Close", "thing 1") after recording it.
  void OnCall(const std::string& call, std::function<Error()> hook);

  std::shared_ptr<agentkit::baseagent::Service> service() const;
  agentkit::runtime::ScopePtr scope() const;

 private:
  Error Record(const std::string& call);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> calls_;                           // guarded by mu_
  std::map<std::string, Error> failures_;                    // guarded by mu_
  std::map<std::string, std::function<Error()>> hooks_;      // guarded by mu_
  std::shared_ptr<agentkit::baseagent::Service> service_;    // guarded by mu_
  agentkit::runtime::ScopePtr scope_;                        // guarded by mu_
};

// Commands.
gateway::AgentCommand ThingCmd(uint64_t thing);
gateway::AgentCommand PropertyCmd(uint64_t thing, const std::string& name);
gateway::AgentCommand DeleteCmd(uint64_t thing, const std::string& name);
gateway::AgentCommand WriteCmd(uint64_t thing, const std::string& name);
gateway::AgentCommand WritesCmd(uint64_t thing, const std::vector<std::string>& names);
gateway::AgentCommand ActionCmd(uint64_t thing, const std::string& name);
gateway::AgentCommand ConfigCmd(uint64_t thing, std::optional<std::map<std::string, std::string>> value);
gateway::AgentCommand ComStateCmd(int status, const std::string& msg = "");

// An agent configuration with distinct values, empty controller credentials.
agentkit::agentconfig::Config TestConfig(const std::string& gateway);

}  // namespace rpctest

#endif  // TESTS_AGENTKIT_RPC_RPC_FIXTURES_H_

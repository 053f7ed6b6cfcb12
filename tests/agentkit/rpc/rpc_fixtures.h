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

#include <spdlog/sinks/base_sink.h>

#include "agentkit/agentconfig/config.h"
#include "agentkit/baseagent/base_agent.h"
#include "agentkit/baseagent/service.h"
#include "agentkit/errors/error.h"
#include "agentkit/logger/logger.h"
#include "agentkit/runtime/queue.h"
#include "agentkit/runtime/scope.h"
#include "gateway/gateway.pb.h"
#include "tests/support/fake_gateway.h"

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

// Log lines without their time column, collected from the process logger.
class LogCapture : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Lines() const;
  // Lines whose message column (after the level) starts with `message`.
  std::vector<std::string> WithMessage(const std::string& message) const;
  size_t Count(const std::string& message) const { return WithMessage(message).size(); }
  // Waits until `count` lines carry `message`.
  bool WaitFor(const std::string& message, size_t count, std::chrono::milliseconds timeout) const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  mutable std::mutex linesMu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by linesMu_
};

// Makes the process logger write to a new capture.
std::shared_ptr<LogCapture> CaptureLog(bool debug = true);

// The message column and the fields of a line "level\tmessage[\t{fields}]".
std::string MessageOf(const std::string& line);
std::string FieldsOf(const std::string& line);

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

// Client: the connection supervisor. It owns the agent's life after start-up: it creates the
// logger, subscribes to the termination signals, dials the gateway, initialises the agent
// with the outbound service, serves the connection's command stream, and when the connection
// ends closes the agent and reconnects with exponential back-off. It stops on a termination
// signal, when the gateway ends a stream with FAILED_PRECONDITION or NOT_FOUND, when the
// agent cannot be initialised, or when the retry budget is spent.
#ifndef AGENTKIT_RPC_CLIENT_H_
#define AGENTKIT_RPC_CLIENT_H_

#include <chrono>
#include <memory>

#include "agentkit/agentconfig/config.h"
#include "agentkit/baseagent/base_agent.h"
#include "agentkit/errors/error.h"
#include "agentkit/runtime/queue.h"
#include "agentkit/runtime/scope.h"
#include "agentkit/runtime/time_source.h"

namespace spdlog::sinks {
class sink;
}

namespace agentkit::rpc {

class GatewayService;

// The supervisor's timing. The defaults are the agent's; tests scale them down.
struct Timing {
  unsigned maxRetries = 10;                                  // restart budget
  std::chrono::nanoseconds maxInterval = std::chrono::seconds(60);  // longest back-off wait
  std::chrono::nanoseconds initialInterval = std::chrono::seconds(1);  // first back-off wait
  std::chrono::nanoseconds dialPause = std::chrono::milliseconds(500);  // after a failed dial
  std::chrono::nanoseconds dialLimit = std::chrono::seconds(30);       // one dial at most
  // How long Run waits at its end for outbound calls still in flight (they have all been
  // cancelled by then, so they end promptly).
  std::chrono::nanoseconds inFlightLimit = std::chrono::seconds(3);
};

struct ClientOptions {
  Timing timing;
  // Where the log goes; empty for standard output.
  std::shared_ptr<spdlog::sinks::sink> logSink;
  // The termination signals, as signal numbers; empty to subscribe to the process's own.
  std::shared_ptr<runtime::Queue<int>> signals;
};

class Client {
 public:
  // `time` tells a long-lived connection (which restarts the back-off) from a short one; it
  // must outlive the client.
  explicit Client(agentconfig::Config agentConfig, ClientOptions options = {},
                  const runtime::TimeSource& time = runtime::SteadyTime());
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs `finalAgent` until it ends; every outcome is logged. `scope` is the parent of the
  // process scope (nullptr for none). Returns after every thread it started has been joined
  // and the calls still in flight have ended (or inFlightLimit has passed). The result is the
  // error the run ended with, the one logged as "Agent error" (a fatal stream status, the
  // spent retry budget, a failed initialisation); it is empty for an end by a termination
  // signal or by a fatal error caught on the supervisor's thread.
  Error Run(std::shared_ptr<baseagent::BaseAgent> finalAgent, runtime::ScopePtr scope);

 private:
  Error ReconnectLoop(const std::shared_ptr<baseagent::BaseAgent>& finalAgent, const runtime::ScopePtr& mainCtx,
                      const std::shared_ptr<runtime::Queue<Error>>& runtimeErrors,
                      const std::shared_ptr<GatewayService>& service);

  const agentconfig::Config agentConfig_;
  const ClientOptions options_;
  const runtime::TimeSource& time_;
};

std::unique_ptr<Client> NewClient(agentconfig::Config agentConfig, ClientOptions options = {},
                                  const runtime::TimeSource& time = runtime::SteadyTime());

}  // namespace agentkit::rpc

#endif  // AGENTKIT_RPC_CLIENT_H_

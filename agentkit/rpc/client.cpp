#include "agentkit/rpc/client.h"

#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <grpcpp/channel.h>

#include "agentkit/logger/logger.h"
#include "agentkit/metrics/metrics.h"
#include "agentkit/protoutils/metadata.h"
#include "agentkit/rpc/dial.h"
#include "agentkit/rpc/gateway_service.h"
#include "agentkit/rpc/grpc_client.h"
#include "agentkit/runtime/signals.h"
#include "agentkit/runtime/thread.h"
#include "agentkit/runtime/waker.h"
#include "agentkit/utils/retry.h"

namespace agentkit::rpc {

namespace {

const Error ErrAgentInitialization = Error::New("agent initialization failed, canceling");

void CloseAndLog(baseagent::BaseAgent& agent, const logger::Logger& log) {
  if (Error err = agent.Close()) log.Error("Error closing the agent", logger::Err(err));
}

// One gateway connection on the supervisor's thread. Whatever way the attempt is left, also by
// an exception, the connection scope ends, the connection's threads are joined and the
// connection is closed, in that order; an agent that was initialised and not yet closed is
// closed.
struct Attempt {
  Attempt(std::shared_ptr<baseagent::BaseAgent> a, logger::Logger l) : agent(std::move(a)), log(std::move(l)) {}
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  ~Attempt() {
    try {
      End();
      if (agentOpen) CloseAgent();
    } catch (...) {
      // Already unwinding from a fatal error that the loop's guard reports.
    }
  }

  void End() {
    if (scope) scope->Cancel();
    if (grpc) grpc->Join();
    connection.reset();
  }

  void CloseAgent() {
    agentOpen = false;  // before the call: an agent whose Close failed fatally is not closed twice
    CloseAndLog(*agent, log);
  }

  std::shared_ptr<baseagent::BaseAgent> agent;
  logger::Logger log;
  std::shared_ptr<grpc::Channel> connection;
  runtime::ScopePtr scope;
  std::shared_ptr<GrpcClient> grpc;
  bool agentOpen = false;
};

// The watcher task: ends the process scope on a termination signal, logs command errors, and
// stops when the process scope ends.
void Watch(const runtime::ScopePtr& mainCtx, runtime::Queue<int>& signals, runtime::Queue<Error>& runtimeErrors) {
  runtime::SetCurrentThreadName("watcher");
  const logger::Logger log;
  runtime::Waker waker;
  auto watchSignals = signals.Watch(waker);
  auto watchErrors = runtimeErrors.Watch(waker);
  runtime::CallbackHandle wake = mainCtx->OnDone([&waker] { waker.Notify(); });
  for (;;) {
    while (std::optional<Error> err = runtimeErrors.TryTake()) log.Error("Runtime error", logger::Err(*err));
    if (signals.TryTake() || mainCtx->Done()) {
      mainCtx->Cancel();
      return;
    }
    waker.Wait();  // every source notifies it, the process scope too
  }
}

// One warning per configuration-file key that no setting reads: the file was accepted, but a
// misspelt key would otherwise fall back to a default without a word.
void WarnUnknownKeys(const logger::Logger& log, const agentconfig::Config& config) {
  for (const agentconfig::UnknownKey& unknown : config.UnknownKeys) {
    if (unknown.DidYouMean.empty()) {
      log.Warn("Unknown configuration key", logger::String("key", unknown.Key));
    } else {
      log.Warn("Unknown configuration key", logger::String("key", unknown.Key),
               logger::String("did-you-mean", unknown.DidYouMean));
    }
  }
}

}  // namespace

Client::Client(agentconfig::Config agentConfig, ClientOptions options, const runtime::TimeSource& time)
    : agentConfig_(std::move(agentConfig)), options_(std::move(options)), time_(time) {}

Client::~Client() = default;

std::unique_ptr<Client> NewClient(agentconfig::Config agentConfig, ClientOptions options,
                                  const runtime::TimeSource& time) {
  return std::make_unique<Client>(std::move(agentConfig), std::move(options), time);
}

Error Client::Run(std::shared_ptr<baseagent::BaseAgent> finalAgent, runtime::ScopePtr scope) {
  auto runtimeErrors = std::make_shared<runtime::Queue<Error>>(1);
  std::shared_ptr<runtime::Queue<int>> signals = options_.signals;
  std::optional<runtime::SignalNotifier> notifier;
  if (!signals) {
    signals = std::make_shared<runtime::Queue<int>>(1);
    notifier.emplace(signals);
  }
  const runtime::ScopePtr mainCtx = runtime::Scope::WithCancel(scope ? scope : runtime::Scope::Root(time_));
  if (options_.logSink) {
    logger::CreateLogger(agentConfig_, options_.logSink);
  } else {
    logger::CreateLogger(agentConfig_);
  }
  const logger::Logger log;
  WarnUnknownKeys(log, agentConfig_);

  std::thread watcher([&] { Watch(mainCtx, *signals, *runtimeErrors); });
  auto service = std::make_shared<GatewayService>();

  Error ended = ReconnectLoop(finalAgent, mainCtx, runtimeErrors, service);
  if (ended) log.Error("Agent error", logger::Err(ended));
  // Also after a fatal error: the watcher stops with the process scope.
  mainCtx->Cancel();
  watcher.join();
  notifier.reset();

  // Every call still in flight was cancelled with its connection; wait for their callbacks,
  // which still use the connection's objects, before the caller tears the process down.
  service->SetClient(nullptr);
  service->WaitIdle(options_.timing.inFlightLimit, time_);

  log.Info("Exiting");
  log.Flush();
  return ended;
}

Error Client::ReconnectLoop(const std::shared_ptr<baseagent::BaseAgent>& finalAgent, const runtime::ScopePtr& mainCtx,
                            const std::shared_ptr<runtime::Queue<Error>>& runtimeErrors,
                            const std::shared_ptr<GatewayService>& service) {
  const Timing& timing = options_.timing;
  const logger::Logger log;
  utils::RetryHandler restarts =
      utils::NewRetryHandler(timing.maxRetries, timing.maxInterval, timing.initialInterval, time_);
  const runtime::Metadata agentMD = protoutils::AgentMetadata(agentConfig_);

  bool firstAttempt = true;
  try {
    while (!mainCtx->Done()) {
      if (!std::exchange(firstAttempt, false)) metrics::Global().reconnects.Add();
      log.Info("Connecting to the gateway", logger::String("address", agentConfig_.Gateway));
      Result<std::shared_ptr<grpc::Channel>> connection =
          Dial(agentConfig_.Gateway, mainCtx, timing.dialLimit, agentConfig_.Tls);
      if (!connection.ok()) {
        log.Warn("Gateway connection failed", logger::Err(connection.error()));
        mainCtx->WaitFor(timing.dialPause);
        continue;
      }
      log.Info("Connected to the gateway", logger::String("address", agentConfig_.Gateway));

      Attempt attempt(finalAgent, log);
      attempt.connection = *std::move(connection);
      attempt.scope = runtime::Scope::WithCancel(mainCtx);
      if (Error initErr = finalAgent->Initialize(attempt.scope, service)) {
        attempt.CloseAgent();
        attempt.End();
        return ErrAgentInitialization;
      }
      attempt.agentOpen = true;

      log.Debug("Establishing communication");
      attempt.grpc = NewGrpcClient(agentMD, finalAgent, attempt.connection);
      service->SetClient(attempt.grpc);
      restarts.Update();

      Error streamErr = attempt.grpc->Serve(attempt.scope, mainCtx, runtimeErrors);
      if (streamErr) log.Error("Gateway communication error", logger::Err(streamErr));

      attempt.End();
      attempt.CloseAgent();

      if (streamErr) {
        const Code code = CodeOf(streamErr);
        if (code == Code::kFailedPrecondition || code == Code::kNotFound) return streamErr;
      }
      if (mainCtx->Done()) return {};
      if (Error spent = restarts.Retry()) return spent;
      log.Warn("Restart", logger::Duration("backoff", restarts.WaitTime()), logger::Uint("retry", restarts.Retries()));
      mainCtx->WaitFor(restarts.WaitTime());
    }
    return {};
  } catch (const std::exception& e) {
    log.Error(std::string("Critical error: ") + e.what());
  } catch (...) {
    log.Error("Critical error: unknown fatal error");
  }
  return {};
}

}  // namespace agentkit::rpc

// Entry point of the CoAP agent: parses the command line, prints the banner, builds the
// agent configuration from options, environment, configuration file and defaults, and runs
// the agent.
#include <sys/resource.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <absl/synchronization/mutex.h>

#include "agent/agent.h"
#include "agentkit/agentconfig/command_line.h"
#include "agentkit/agentconfig/config.h"
#include "agentkit/agentconfig/configurator.h"
#include "agentkit/metrics/endpoint.h"
#include "agentkit/metrics/metrics.h"
#include "agentkit/rpc/client.h"
#include "agentkit/runtime/scope.h"
#include "agentkit/runtime/signals.h"
#include "build_stamps.h"
#include "device/coap/clock.h"
#include "device/coap/message.h"
#include "device/env.h"

namespace {

namespace agentconfig = agentkit::agentconfig;

const char* const VVersion = AGENT_VERSION;
const char* const VCommit = AGENT_COMMIT;
const char* const VDate = AGENT_BUILD_DATE;

// Exit status of a configuration failure.
constexpr int kConfigExitStatus = 1;
// Exit status of a run that ended with an error (logged as "Agent error"), so that a service
// manager sees the failure and may restart the agent. An end by a termination signal is 0.
constexpr int kAgentErrorExitStatus = 1;

// Every connected device costs sockets: allow as many descriptors as the hard limit permits.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);  // best effort: the soft limit stays as it was on failure
}

// The plain logger of the two fatal start-up messages (the structured logger does not exist
// yet): one line on standard error, "YYYY/MM/DD HH:MM:SS message".
void LogFatal(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, message.c_str());
  std::fflush(stderr);
}

void PrintBanner() {
  std::printf("Version : %s\nCommit  : %s\nBuilt   : %s\n", VVersion, VCommit, VDate);
  std::fputs("\nWarning : This agent is a beta release, and it may still have some unexpected behavior\n\n", stdout);
  std::fflush(stdout);
}

// Runs the agent with a validated configuration until it ends; returns the exit status. The
// supervisor creates the logger and logs every way the agent ends.
int RunAgent(const agentconfig::Config& config) {
  agentkit::metrics::AgentMetrics& metrics = agentkit::metrics::Global();
  metrics.SetBuild(VVersion, VCommit);
  std::unique_ptr<agentkit::metrics::Endpoint> endpoint;  // off unless an address is set
  if (!config.MetricsListen.empty()) {
    agentkit::Result<std::unique_ptr<agentkit::metrics::Endpoint>> started =
        agentkit::metrics::Endpoint::Start(config.MetricsListen, metrics);
    if (!started.ok()) {
      LogFatal("metrics endpoint error: " + started.error().Text());
      return kConfigExitStatus;
    }
    endpoint = *std::move(started);
  }

  // The one CoAP I/O thread: every device socket, exchange and poll, and the reading path.
  device::coap::EventLoop loop("coap-io");
  device::Env env(loop);
  if (config.Dtls.Enabled) {
    agentkit::Result<std::shared_ptr<const device::coap::DtlsTrust>> trust =
        device::coap::DtlsTrust::FromPem(config.Dtls.RootCerts, config.Dtls.CertChain, config.Dtls.PrivateKey);
    if (!trust.ok()) {
      LogFatal("DTLS configuration error: " + trust.error().Text());
      return kConfigExitStatus;
    }
    env.dtlsTrust = *std::move(trust);
  }
  agent::AgentOptions options;
  options.reconnectDevices = config.ReconnectDevices;
  std::shared_ptr<agent::CoapAgent> coap = agent::NewCoapAgent(std::move(env), agent::DefaultActions(), options);
  metrics.SetThingsSource([weak = std::weak_ptr<agent::CoapAgent>(coap)] {
    auto live = weak.lock();
    return live ? live->ThingsByStatus() : std::map<std::string, uint64_t>{};
  });
  std::unique_ptr<agentkit::rpc::Client> supervisor = agentkit::rpc::NewClient(config);
  const agentkit::Error ended = supervisor->Run(coap, agentkit::runtime::Scope::Root());
  // The agent has closed every device; the CoAP I/O thread ends here.
  loop.Stop();
  return ended ? kAgentErrorExitStatus : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and only the signal
  // thread of the supervisor takes termination signals.
  agentkit::runtime::BlockTerminationSignals();
  // libcoap's one-time start-up, also before any thread exists.
  device::coap::Startup();
  RaiseOpenFileLimit();
  // gRPC's internal mutexes are abseil's, which this platform's build tracks for lock-order
  // cycles: every gateway call creates and drops tracking entries for nothing a user can act on.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

  agentconfig::CommandLine commandLine;
  agentconfig::BaseArguments(commandLine);
  commandLine.AddText("multicast", "multicast address");
  commandLine.AddBool("reconnect-devices",
                      "connect again, with back-off, a thing whose device was gone, until the gateway disconnects it");

  agentconfig::Configurator cfg = agentconfig::NewConfigurator();
  agentconfig::Settings& loader = cfg.Loader();
  loader.SetEnvPrefix("coap");
  loader.AutomaticEnv();
  loader.SetDefault("type", agentconfig::Value::Text("coap"));
  loader.SetDefault("gateway", agentconfig::Value::Text("127.0.0.1:9090"));
  loader.SetDefault("multicast", agentconfig::Value::Text("224.0.1.187:5683"));

  agentconfig::ParseResult parsed = commandLine.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed.exitStatus) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    return *parsed.exitStatus;
  }
  loader.BindOptions(commandLine.Options(), parsed.given);

  PrintBanner();

  if (loader.GetBool("version")) return 0;

  if (std::string file = loader.GetString("config-file"); !file.empty()) {
    if (agentkit::Error err = cfg.LoadConfigFile(file)) {
      LogFatal("error loading config file: " + err.Text());
      return kConfigExitStatus;
    }
  }

  agentkit::Result<agentconfig::Config> config = cfg.AgentConfig();
  if (!config.ok()) {
    LogFatal("agent configuration error: " + config.error().Text());
    return kConfigExitStatus;
  }
  return RunAgent(*config);
}

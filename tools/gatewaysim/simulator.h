// The gateway simulator: a gateway server that plays a scenario to every agent that opens a
// command stream and reports all traffic to an event view.
//
// Each new command stream gets the whole scenario from its start (an agent that reconnects
// starts with no devices) on a player thread of its own: the setup commands, then the
// timeline. Every command waits for the Ack of the one before it and then for its own delay,
// so delays count from the moment the previous command was answered. A player ends when the
// scenario is done (or, repeating, never by itself), when its stream ends, or when the
// simulator stops.
//
// With an expected token, every call whose "token" metadata differs is refused with
// FAILED_PRECONDITION "unknown agent token": the agent treats that status on its command
// stream as final and stops instead of reconnecting.
#ifndef TOOLS_GATEWAYSIM_SIMULATOR_H_
#define TOOLS_GATEWAYSIM_SIMULATOR_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/support/status.h>

#include "agentkit/errors/error.h"
#include "agentkit/runtime/thread_annotations.h"
#include "tools/gatewaysim/event_view.h"
#include "tools/gatewaysim/gateway_server.h"
#include "tools/gatewaysim/recorded.h"
#include "tools/gatewaysim/scenario.h"

namespace tools::gatewaysim {

inline constexpr const char* kUnknownToken = "unknown agent token";

struct SimulatorOptions {
  std::string host = "127.0.0.1";
  int port = 9090;  // 0 picks a free port
  std::optional<std::string> token;  // the agent token to accept; any when absent
  bool repeat = false;               // play the timeline again and again after the setup
  std::optional<ServerTls> tls;      // serve TLS instead of plain HTTP/2
};

// Refuses a call whose "token" metadata is missing or differs from `expected`.
grpc::Status CheckToken(const RecordedCall& call, const std::string& expected);
// The same check on the first "token" value of a call's metadata (nullopt when it has none).
grpc::Status CheckToken(std::optional<std::string_view> token, const std::string& expected);

class Simulator {
 public:
  // `view` must outlive the simulator.
  Simulator(Scenario scenario, SimulatorOptions options, EventView& view);
  ~Simulator();  // Stop()
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Starts listening and reports it to the view. Fails when the address cannot be used.
  agentkit::Error Start();
  // "host:port" with the port actually used.
  std::string Address() const;
  // Stops the server (every call ends) and joins the players. Idempotent.
  void Stop();

  GatewayServer& Server() { return server_; }

 private:
  struct Player {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  void OnStreamOpened(size_t stream) EXCLUDES(mu_);
  // Plays the scenario on `stream`; runs on the player's thread.
  void Play(size_t stream);
  // Sends the steps in order; false when the stream ended (or the simulator stops) first.
  bool PlaySteps(size_t stream, const std::vector<Step>& steps);

  // Constant after construction.
  const Scenario scenario_;
  const SimulatorOptions options_;
  EventView& view_;
  GatewayServer server_;  // thread-safe by itself

  // Guarded by mu_.
  agentkit::runtime::Mutex mu_;
  std::vector<Player> players_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace tools::gatewaysim

#endif  // TOOLS_GATEWAYSIM_SIMULATOR_H_

// The gateway simulator's load mode: sets up many generated things on every agent that opens a
// command stream and measures how the agent keeps up with polling them.
//
// The setup is what a gateway sends for each thing: READY once, then per thing the thing, its
// config (the load device's address on the thing's port, see devicePorts, and the polling
// rate), its properties (int64, paths t/<index>/<k> of coap-load-sim) and the "connect" action.
// Commands go out in windows of `window`: a window is sent once every Ack of the one before has
// come back, so a large setup cannot fill both directions of the stream at once. Each command
// is built when its turn comes (the 400,001 commands of 100,000 things held at once took
// 260 MB).
//
// Measuring: from `warmup` after the last Ack of the first stream (or after `setupLimit` from
// its opening, when the setup does not finish by then) for `measure`, it counts the readings
// (deltas of value updates), the interval between two updates of one thing, and the latency
// from the device's answer to the receipt here: the load device answers with its wall-clock
// time in microseconds, which arrives here as the reading's number. Per update the work is a
// few additions under one lock; samples are kept in flat vectors.
//
// The server is lean (gRPC's asynchronous API, one serving thread): a call is counted and
// answered as it comes off the completion queue, and nothing of it is recorded. Other calls of
// the agent are answered too: an Ack SUCCESS, or an empty stream for SendSyncCommandRequest.
// Action responses count as connected (SUCCESS) or failed, and the things never answered
// SUCCESS are counted too; "state" triggers with the status "error" as error states.
#ifndef TOOLS_GATEWAYSIM_LOAD_GATEWAY_H_
#define TOOLS_GATEWAYSIM_LOAD_GATEWAY_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/errors/error.h"
#include "gateway/gateway.pb.h"

namespace tools::gatewaysim {

struct LoadOptions {
  std::string host = "127.0.0.1";
  int port = 9090;                   // 0 picks a free port
  std::optional<std::string> token;  // the agent token to accept; any when absent
  uint64_t things = 1000;
  int properties = 1;  // per thing
  int rateMs = 1000;   // polling interval of every thing
  std::string deviceHost = "127.0.0.1";
  int devicePort = 5683;
  // The things are spread over this many consecutive ports from devicePort: the thing of index
  // i (from 0) is served on devicePort + i mod devicePorts (coap-load-sim --ports), so that
  // with one port per thing every thing is a device of its own (a DTLS session each).
  int devicePorts = 1;
  // Both set: every thing's configuration secures it with DTLS-PSK (the load device's
  // --psk-identity and --psk-key); with `mix`, the secured third's only.
  std::string pskIdentity{};
  std::string pskKey{};
  // A mixed fleet: the thing of index i is polled plain when i mod 3 is 0, polled over DTLS-PSK
  // when it is 1 (each on a port of its own of the secured load device: securePort + i / 3,
  // to match coap-load-sim --ports (things + 1) / 3), observed plain when it is 2. The plain
  // and observed things are spread over the ports of devicePort as without `mix`.
  bool mix = false;
  std::string secureHost = "127.0.0.1";
  int securePort = 5684;
  size_t window = 64;  // commands in flight on the stream
  bool connect = true;  // false: no "connect" actions, so the setup touches no device
  bool observe = false;  // the properties are observed ("observe": true) instead of polled
  std::chrono::milliseconds warmup{5000};
  std::chrono::milliseconds measure{30000};
  std::chrono::milliseconds setupLimit{300000};
};

// The load device's port of the thing of index `index` (from 0; its id is index + 1).
int DevicePort(const LoadOptions& options, uint64_t index);
// Whether that thing is secured with DTLS-PSK, and whether its properties are observed.
bool SecuredThing(const LoadOptions& options, uint64_t index);
bool ObservedThing(const LoadOptions& options, uint64_t index);
// The number of setup commands: READY, then per thing the thing, its config, its properties and
// (with `connect`) the "connect" action.
size_t LoadCommandCount(const LoadOptions& options);
// Setup command number `n` (0 is READY; below LoadCommandCount).
gateway::AgentCommand LoadCommand(const LoadOptions& options, size_t n);
// Every setup command in the order they go out.
std::vector<gateway::AgentCommand> LoadCommands(const LoadOptions& options);

class LoadGateway {
 public:
  // `windowClosed` runs once, on a thread of the gateway, when the measurement window ends.
  LoadGateway(LoadOptions options, std::function<void()> windowClosed);
  ~LoadGateway();  // Stop()
  LoadGateway(const LoadGateway&) = delete;
  LoadGateway& operator=(const LoadGateway&) = delete;

  // Starts listening. Fails when the address cannot be used.
  agentkit::Error Start();
  std::string Address() const;
  // Stops the server (every open call ends) and the timer. Idempotent.
  void Stop();

  // The figures so far as one JSON object (see the README's Benchmark section); "complete"
  // tells whether the whole measurement window has passed.
  nlohmann::json Report() const;

  // The answer to one control line (see FleetLedger for the figures), from any thread between
  // Start and Stop; the commands go out on the current stream after its setup, at most
  // `window` unanswered at a time:
  //   sample      the figures since the last sample as one JSON line
  //   peek        the same without starting a new sample period
  //   mark        "flowing" counts again from now: the things with a reading since
  //               (as after a setup; "flowing_s" is the time until all had one); "ok"
  //   churn N     the next N connected things deleted and set up again (thing, config,
  //               properties, connect); answers "ok <things>"
  //   writes N    a burst: a new value written to the first property of up to N connected
  //               things that delivered within the last 3 s; answers "ok <things>"
  //   written     the burst's writes the agent acknowledged SUCCESS, "PORT PATH VALUE" lines as
  //               coap-load-sim's `writes` lists them, then "."
  // Anything else is answered "error <reason>".
  std::string Control(std::string_view line);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tools::gatewaysim

#endif  // TOOLS_GATEWAYSIM_LOAD_GATEWAY_H_

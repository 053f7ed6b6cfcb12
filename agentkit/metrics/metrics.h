// The agent's operational figures, rendered in the Prometheus text format.
//
// One process-wide set (Global()), updated from any thread with relaxed atomic operations: a
// count costs one uncontended atomic add and allocates nothing, so the reading path may count
// every read. Label sets are fixed enumerations, except the things by status, which are
// counted only when the figures are rendered (a scrape), by a source the owner installs.
#ifndef AGENTKIT_METRICS_METRICS_H_
#define AGENTKIT_METRICS_METRICS_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agentkit/runtime/thread_annotations.h"

namespace agentkit::metrics {

class Counter {
 public:
  void Add(uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(int64_t value) noexcept { value_.store(value, std::memory_order_relaxed); }
  void Add(int64_t delta) noexcept { value_.fetch_add(delta, std::memory_order_relaxed); }
  int64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Durations counted into fixed buckets. A scrape taken while observations land may see a count
// one ahead of its buckets; Prometheus tolerates that.
class Histogram {
 public:
  // `bounds`: the buckets' upper bounds in seconds, ascending; "+Inf" is implied.
  explicit Histogram(std::vector<double> bounds);

  void Observe(std::chrono::nanoseconds duration) noexcept;

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // per bound, then +Inf
    uint64_t count = 0;
    double sumSeconds = 0;
  };
  Snapshot Take() const;

 private:
  const std::vector<double> bounds_;
  const std::vector<int64_t> boundsNanos_;
  const std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // per bound, then +Inf
  std::atomic<uint64_t> count_{0};
  std::atomic<int64_t> sumNanos_{0};
};

// Why a property read gave no value.
enum class ReadFailure : size_t {
  kTimeout,      // no acknowledgement or response in time
  kUnreachable,  // the device refused the message or the connection closed
  kResponse,     // the device answered with an error code
  kDecode,       // the payload is not a value of the property's data type
  kProperty,     // the property's attributes give no request to make
  kOther,
  kCount
};

// Where an observed property stands.
enum class ObserveState : size_t {
  kRegistering,    // the first registration is on its way or is retried
  kRegistered,     // notifications arrive
  kPolling,        // the device does not offer observation of it: polled at the thing's rate
  kReregistering,  // the registration is sent again (silence past its freshness, or it ended)
  kCount
};

// The gateway's unary and server-streaming methods the agent calls.
enum class GatewayOp : size_t {
  kValueUpdate,
  kEventTrigger,
  kActionResponse,
  kAsyncCommandRequest,
  kSyncCommandRequest,
  kCount
};

// The kinds of command on the stream; kMalformed is a message that is no command at all.
enum class CommandKind : size_t {
  kThing,
  kProperty,
  kDelete,
  kWrite,
  kWrites,
  kAction,
  kConfig,
  kCommunicationStatus,
  kNone,
  kMalformed,
  kCount
};

template <typename Enum>
constexpr size_t Index(Enum value) {
  return static_cast<size_t>(value);
}

// The kind's name as commands are named in logs and errors ("thing", "communicationStatus",
// "none", ...) and as the label shows it.
std::string_view Name(CommandKind kind);

class AgentMetrics {
 public:
  AgentMetrics();
  AgentMetrics(const AgentMetrics&) = delete;
  AgentMetrics& operator=(const AgentMetrics&) = delete;

  // Property values read from devices and handed on, and the reads that gave none.
  Counter readings;
  std::array<Counter, Index(ReadFailure::kCount)> readFailures;
  void ReadFailed(ReadFailure kind) noexcept { readFailures[Index(kind)].Add(); }

  // Observed properties of connected things by state; notifications taken from devices, those
  // replaced by a newer one before the gateway took them, and registrations sent again.
  std::array<Gauge, Index(ObserveState::kCount)> observed;
  Counter notifications;
  Counter notificationsReplaced;
  Counter reregistrations;
  // DTLS handshake flights sent again because the device's answer did not come in time.
  Counter dtlsRetransmissions;

  // From the start of one scheduled poll of a device to the start of its next.
  Histogram pollInterval;
  // Devices whose poll is due but waits until their last reading has reached the gateway, and
  // the polls that had to wait: the agent reads faster than the gateway link takes the values.
  Gauge pollsWaitingForGateway;
  Counter pollsHeld;
  // From a request's first transmission to its whole response (retransmissions and block-wise
  // transfers included); requests that got no response are not counted.
  Histogram deviceRoundTrip;

  // Commands acknowledged on the stream, by kind and by the acknowledgement's status.
  std::array<Counter, Index(CommandKind::kCount)> commandsSucceeded;
  std::array<Counter, Index(CommandKind::kCount)> commandsFailed;
  void Acknowledged(CommandKind kind, bool success) noexcept {
    (success ? commandsSucceeded : commandsFailed)[Index(kind)].Add();
  }

  // Gateway calls started, and those that ended with an error status, by method.
  std::array<Counter, Index(GatewayOp::kCount)> gatewayCalls;
  std::array<Counter, Index(GatewayOp::kCount)> gatewayFailures;
  void CallStarted(GatewayOp op) noexcept { gatewayCalls[Index(op)].Add(); }
  void CallFailed(GatewayOp op) noexcept { gatewayFailures[Index(op)].Add(); }

  // Dial attempts after the first, and whether the command stream is open now (0 or 1).
  Counter reconnects;
  Gauge gatewayStreamUp;

  // The build, shown as labels of a constant 1.
  void SetBuild(std::string version, std::string commit);
  // Counts the things by status when the figures are rendered; may run on any thread and must
  // not block for long. Empty (the default): no things are reported.
  using ThingsByStatus = std::function<std::map<std::string, uint64_t>()>;
  void SetThingsSource(ThingsByStatus source);

  // The whole set in the Prometheus text exposition format, version 0.0.4.
  std::string Render() const;

 private:
  // Set rarely, read once per scrape.
  mutable runtime::Mutex mu_;
  std::string version_ GUARDED_BY(mu_);
  std::string commit_ GUARDED_BY(mu_);
  ThingsByStatus things_ GUARDED_BY(mu_);
};

// The process's figures.
AgentMetrics& Global();

}  // namespace agentkit::metrics

#endif  // AGENTKIT_METRICS_METRICS_H_

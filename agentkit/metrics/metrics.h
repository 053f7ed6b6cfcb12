// The agent's operational figures, rendered in the Prometheus text format: the gateway link's
// own here, and those other modules register (the devices' figures live with the devices).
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

// Writing figures in the exposition format, for the modules that register their own.
void Header(std::string& out, std::string_view name, std::string_view type, std::string_view help);
void RenderCounter(std::string& out, std::string_view name, std::string_view help, const Counter& counter);
void RenderGauge(std::string& out, std::string_view name, std::string_view help, const Gauge& gauge);
// One family whose members differ by the value of `label`, `values[i]` for `figures[i]`.
template <typename Figure, size_t N>
void RenderLabelled(std::string& out, std::string_view name, std::string_view type, std::string_view help,
                    std::string_view label, const std::array<std::string_view, N>& values,
                    const std::array<Figure, N>& figures) {
  Header(out, name, type, help);
  for (size_t i = 0; i < N; ++i) {
    out.append(name).append("{").append(label).append("=\"").append(values[i]).append("\"} ");
    out.append(std::to_string(figures[i].Value())).append("\n");
  }
}
void RenderHistogram(std::string& out, std::string_view name, std::string_view help, const Histogram& histogram);

class AgentMetrics {
 public:
  AgentMetrics();
  AgentMetrics(const AgentMetrics&) = delete;
  AgentMetrics& operator=(const AgentMetrics&) = delete;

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
  // Adds a module's figures: `render` appends them (families with HELP and TYPE) to every
  // rendering, after the ones registered before. Registered once per module, for the process.
  using Renderer = std::function<void(std::string& out)>;
  void Register(Renderer render);

  // The whole set in the Prometheus text exposition format, version 0.0.4.
  std::string Render() const;

 private:
  // Set rarely, read once per scrape.
  mutable runtime::Mutex mu_;
  std::string version_ GUARDED_BY(mu_);
  std::string commit_ GUARDED_BY(mu_);
  ThingsByStatus things_ GUARDED_BY(mu_);
  std::vector<Renderer> registered_ GUARDED_BY(mu_);
};

// The process's figures.
AgentMetrics& Global();

}  // namespace agentkit::metrics

#endif  // AGENTKIT_METRICS_METRICS_H_

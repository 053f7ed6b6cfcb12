/*
 * Keeps the agent's counters, gauges and duration histograms and turns them into Prometheus text.
 * The counting side touches only relaxed atomics, so it never waits for a rendering, and figures
 * read in one rendering need not belong to the same instant. Render copies the mutex-guarded
 * settings first, then writes the agent's own families and finally calls the registered renderers,
 * which append to the same string. The Render* functions put a HELP and TYPE header before their
 * samples, so each family must be written in one go.
 */
#include "agentkit/metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "agentkit/thingstate/thing_status.h"

namespace agentkit::metrics {

namespace {

// Whole nanoseconds let Observe compare integers. Rounding matters because a product can land just
// below the whole number, where truncation would lose a nanosecond; 0.25 s becomes 250000000.
std::vector<int64_t> ToNanos(const std::vector<double>& bounds) {
  std::vector<int64_t> nanos;
  nanos.reserve(bounds.size());
  for (double bound : bounds) nanos.push_back(static_cast<int64_t>(std::llround(bound * 1e9)));
  return nanos;
}

// Looked up by enum value, so the order must follow GatewayOp. A name too many fails to compile,
// but one too few leaves an empty label at the end.
constexpr std::array<std::string_view, Index(GatewayOp::kCount)> kGatewayOpNames = {
    "SendValueUpdate", "SendEventTrigger", "SendActionResponse", "SendAsyncCommandRequest", "SendSyncCommandRequest"};
// Follows the order of CommandKind in the same way; Name() and the commands family both index it.
constexpr std::array<std::string_view, Index(CommandKind::kCount)> kCommandNames = {
    "thing",  "property", "delete",  "write",          "writes",
    "action", "config",   "communicationStatus", "none", "malformed"};

// A label value in the exposition format: backslash, double quote and line feed escaped.
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// A bucket bound as Prometheus clients print it: shortest form, no exponent for our range.
std::string Bound(double bound) { return fmt::format("{}", bound); }

}  // namespace

// The help text goes out as given, without escaping, so it must stay on one line.
void Header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void RenderCounter(std::string& out, std::string_view name, std::string_view help, const Counter& counter) {
  Header(out, name, "counter", help);
  fmt::format_to(std::back_inserter(out), "{} {}\n", name, counter.Value());
}

void RenderGauge(std::string& out, std::string_view name, std::string_view help, const Gauge& gauge) {
  Header(out, name, "gauge", help);
  fmt::format_to(std::back_inserter(out), "{} {}\n", name, gauge.Value());
}

// Works from one Snapshot, so the +Inf bucket and _count agree even while observations land.
void RenderHistogram(std::string& out, std::string_view name, std::string_view help, const Histogram& histogram) {
  Header(out, name, "histogram", help);
  const Histogram::Snapshot snapshot = histogram.Take();
  for (size_t i = 0; i < snapshot.bounds.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"{}\"}} {}\n", name, Bound(snapshot.bounds[i]),
                   snapshot.cumulative[i]);
  }
  // Take puts one more entry in cumulative than there are bounds, so back() exists even for a
  // histogram without bounds.
  fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"+Inf\"}} {}\n", name, snapshot.cumulative.back());
  fmt::format_to(std::back_inserter(out), "{}_sum {}\n{}_count {}\n", name, snapshot.sumSeconds, name, snapshot.count);
}

std::string_view Name(CommandKind kind) { return kCommandNames[Index(kind)]; }

// Relies on bounds_ being declared first: the other two members are built from it after the move.
// make_unique value-initializes the array, so the buckets start at zero.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      boundsNanos_(ToNanos(bounds_)),
      buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {}

// Finds the first bound not below the duration, which makes each bound inclusive, as "le" demands.
// With bounds 0.1 and 0.5, 100000000 ns goes to bucket 0, 100000001 ns to bucket 1 and 600000000
// ns to bucket 2, the +Inf one. Negative durations count as 0.
void Histogram::Observe(std::chrono::nanoseconds duration) noexcept {
  const int64_t nanos = std::max<int64_t>(duration.count(), 0);
  const size_t bucket =
      std::lower_bound(boundsNanos_.begin(), boundsNanos_.end(), nanos) - boundsNanos_.begin();
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  sumNanos_.fetch_add(nanos, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

// Buckets hold separate counts and are summed here: 2, 3, 1 becomes 2, 5, 6 with a count of 6. The
// sum is loaded on its own and may differ from the buckets by observations in flight.
Histogram::Snapshot Histogram::Take() const {
  Snapshot snapshot;
  snapshot.bounds = bounds_;
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    snapshot.cumulative.push_back(running);
  }
  snapshot.count = running;
  snapshot.sumSeconds = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
  return snapshot;
}

AgentMetrics::AgentMetrics() = default;

void AgentMetrics::Register(Renderer render) {
  runtime::MutexLock lock(mu_);
  registered_.push_back(std::move(render));
}

void AgentMetrics::SetBuild(std::string version, std::string commit) {
  runtime::MutexLock lock(mu_);
  version_ = std::move(version);
  commit_ = std::move(commit);
}

// Replaces the earlier source. A rendering that has already copied the old one may still call it
// after this returns, so whatever it captures must stay valid until then.
void AgentMetrics::SetThingsSource(ThingsByStatus source) {
  runtime::MutexLock lock(mu_);
  things_ = std::move(source);
}

std::string AgentMetrics::Render() const {
  std::string version, commit;
  ThingsByStatus things;
  std::vector<Renderer> registered;
  {
    // The callbacks are copied and run after the lock is released, so a slow one does not hold up
    // SetBuild or Register, and one may itself call them.
    runtime::MutexLock lock(mu_);
    version = version_;
    commit = commit_;
    things = things_;
    registered = registered_;
  }
  std::string out;
  out.reserve(8192);

  Header(out, "coap_agent_build_info", "gauge", "The agent's version and commit, as labels of a constant 1.");
  fmt::format_to(std::back_inserter(out), "coap_agent_build_info{{version=\"{}\",commit=\"{}\"}} 1\n",
                 Escape(version), Escape(commit));

  // The four statuses the agent reports always appear, so that a dashboard sees zeros.
  std::map<std::string, uint64_t> byStatus;
  for (std::string_view status : {thingstate::kOnline, thingstate::kOffline, thingstate::kWarning,
                                  thingstate::kError}) {
    byStatus[std::string(status)] = 0;
  }
  if (things) {
    // Adds to the zeros set above; a status outside the four gets a line of its own.
    for (const auto& [status, count] : things()) byStatus[status] += count;
  }
  Header(out, "coap_agent_things", "gauge", "Things held by the agent, by the status last reported to the gateway.");
  for (const auto& [status, count] : byStatus) {
    fmt::format_to(std::back_inserter(out), "coap_agent_things{{status=\"{}\"}} {}\n", Escape(status), count);
  }

  Header(out, "coap_agent_commands_total", "counter", "Gateway commands acknowledged, by kind and status.");
  // Written by hand because RenderLabelled handles a single label and this family has two. Kinds
  // never seen still appear, with 0.
  for (size_t i = 0; i < kCommandNames.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "coap_agent_commands_total{{kind=\"{}\",status=\"success\"}} {}\n",
                   kCommandNames[i], commandsSucceeded[i].Value());
    fmt::format_to(std::back_inserter(out), "coap_agent_commands_total{{kind=\"{}\",status=\"failure\"}} {}\n",
                   kCommandNames[i], commandsFailed[i].Value());
  }
  RenderLabelled(out, "coap_agent_gateway_calls_total", "counter", "Calls made to the gateway, by method.", "op",
                 kGatewayOpNames, gatewayCalls);
  RenderLabelled(out, "coap_agent_gateway_call_failures_total", "counter",
                 "Calls to the gateway that ended with an error status, by method.", "op", kGatewayOpNames,
                 gatewayFailures);
  Header(out, "coap_agent_gateway_reconnects_total", "counter", "Connection attempts to the gateway after the first.");
  fmt::format_to(std::back_inserter(out), "coap_agent_gateway_reconnects_total {}\n", reconnects.Value());
  Header(out, "coap_agent_gateway_stream_up", "gauge", "1 while the gateway's command stream is open.");
  fmt::format_to(std::back_inserter(out), "coap_agent_gateway_stream_up {}\n", gatewayStreamUp.Value());
  // Each renderer must leave the text ending in a line feed, or the next family would start in the
  // middle of its last line.
  for (const Renderer& render : registered) render(out);
  return out;
}

AgentMetrics& Global() {
  // Never destroyed: threads that outlive main's return may still count.
  static AgentMetrics* const metrics = new AgentMetrics();
  return *metrics;
}

}  // namespace agentkit::metrics

/*
 * Holds the process-wide set of device figures and writes it as exposition text. The first call of
 * Metrics() builds the set and registers a callback with the global registry; that callback runs
 * Render, which appends the figures to the text. A constant at the end of the file makes this
 * first call while the program starts. Counting threads update the same object that Render reads,
 * without a lock, so the figures of one text may stem from slightly different moments.
 */
#include "device/metrics.h"

#include <string_view>

namespace device {

using agentkit::metrics::RenderCounter;
using agentkit::metrics::RenderHistogram;
using agentkit::metrics::RenderLabelled;

namespace {

// Poll intervals sit near the configured rate (typically seconds); round trips near the
// network's (micro- to milliseconds, seconds with retransmissions).
const std::vector<double> kIntervalBounds = {0.01, 0.05, 0.1, 0.25, 0.5, 1, 1.01, 1.05, 1.1, 1.5, 2, 5, 10, 30, 60, 300};
// Like the interval bounds, this vector is filled at run time in order of definition, so both must
// stay above kRegistered, whose initialiser builds the histograms from them.
const std::vector<double> kRoundTripBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                              0.1,    0.25,  0.5,    1,     2.5,  5,     10,   20};

// Matched to ReadFailure by position: kDecode is 3 and gets "decode". A new enumerator needs its
// name at the same place here; a missing one still compiles and leaves the last label empty.
constexpr std::array<std::string_view, Index(ReadFailure::kCount)> kReadFailureNames = {
    "timeout", "unreachable", "response", "decode", "property", "other"};
// In the order of ObserveState, so kPolling, index 2, shows as "polling".
constexpr std::array<std::string_view, Index(ObserveState::kCount)> kObserveStateNames = {
    "registering", "registered", "polling", "reregistering"};

}  // namespace

DeviceMetrics::DeviceMetrics() : pollInterval(kIntervalBounds), deviceRoundTrip(kRoundTripBounds) {}

void DeviceMetrics::Render(std::string& out) const {
  RenderCounter(out, "coap_agent_readings_total", "Property values read from devices.", readings);
  RenderLabelled(out, "coap_agent_read_failures_total", "counter", "Property reads that gave no value, by cause.",
                 "kind", kReadFailureNames, readFailures);
  RenderLabelled(out, "coap_agent_observed_properties", "gauge", "Observed properties of connected things, by state.",
                 "state", kObserveStateNames, observed);
  RenderCounter(out, "coap_agent_notifications_total", "Notifications received from observed devices.",
                notifications);
  RenderCounter(out, "coap_agent_notifications_replaced_total",
                "Notifications replaced by a newer one of the same property before the gateway took them.",
                notificationsReplaced);
  RenderCounter(out, "coap_agent_observe_reregistrations_total", "Observe registrations sent again.",
                reregistrations);
  RenderCounter(out, "coap_agent_dtls_retransmissions_total",
                "DTLS handshake flights sent again because the device did not answer in time.", dtlsRetransmissions);
  agentkit::metrics::RenderGauge(out, "coap_agent_properties_observed_by_discovery",
                                 "Properties observed because their device lists them as observable.",
                                 observedByDiscovery);
  RenderHistogram(out, "coap_agent_poll_interval_seconds", "Time from the start of a device's poll to the start of its next.",
                  pollInterval);
  agentkit::metrics::RenderGauge(out, "coap_agent_polls_waiting_for_gateway",
                                 "Things whose poll is due but waits until their last reading has reached the gateway.",
                                 pollsWaitingForGateway);
  RenderCounter(out, "coap_agent_polls_held_total",
                "Polls that waited for the last reading to reach the gateway before they started.", pollsHeld);
  RenderHistogram(out, "coap_agent_device_round_trip_seconds", "Time from a request to a device to its whole response.",
                  deviceRoundTrip);
}

DeviceMetrics& Metrics() {
  // Never destroyed: threads that outlive main's return may still count.
  static DeviceMetrics* const metrics = [] {
    auto* made = new DeviceMetrics();
    // The callback takes the raw pointer, which stays valid because the object is never deleted;
    // `metrics` itself has no value until this lambda returns.
    agentkit::metrics::Global().Register([made](std::string& out) { made->Render(out); });
    return made;
  }();
  return *metrics;
}

namespace {

// Registered as the program starts, so that a scrape shows the figures before any is counted.
[[maybe_unused]] const DeviceMetrics& kRegistered = Metrics();

}  // namespace

}  // namespace device

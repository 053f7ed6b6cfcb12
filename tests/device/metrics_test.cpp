// The devices' figures as a scraper reads them, among the agent's.
#include "device/metrics.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace device {
namespace {

// Whole lines are compared, because a substring search would accept "readings_total 50" when
// looking for "readings_total 5".
bool HasLine(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l == line) return true;
  }
  return false;
}

TEST(DeviceMetrics, AreRegisteredWithTheAgentsFigures) {
  DeviceMetrics& metrics = Metrics();
  // The counters belong to the process, and other tests may already have raised them, so the test
  // remembers the starting value and expects exactly 5 more.
  const uint64_t readings = metrics.readings.Value();
  metrics.readings.Add(5);
  metrics.ReadFailed(ReadFailure::kDecode);
  const std::string text = agentkit::metrics::Global().Render();
  // Two lines are checked with their values, the readings counter and the polling gauge. For the
  // other figures the TYPE line is enough to show that they are registered, under the right name
  // and kind.
  for (const std::string& line : {
           "coap_agent_readings_total " + std::to_string(readings + 5),
           std::string("# TYPE coap_agent_read_failures_total counter"),
           std::string("# TYPE coap_agent_observed_properties gauge"),
           std::string("# TYPE coap_agent_notifications_total counter"),
           std::string("# TYPE coap_agent_dtls_retransmissions_total counter"),
           std::string("# TYPE coap_agent_poll_interval_seconds histogram"),
           std::string("# TYPE coap_agent_polls_waiting_for_gateway gauge"),
           std::string("# TYPE coap_agent_device_round_trip_seconds histogram"),
           std::string(R"(coap_agent_observed_properties{state="polling"} )") +
               std::to_string(metrics.observed[Index(ObserveState::kPolling)].Value()),
       }) {
    EXPECT_TRUE(HasLine(text, line)) << line << "\nnot in:\n" << text;
  }
}

}  // namespace
}  // namespace device

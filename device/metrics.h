// The devices' figures: readings and their failures, observations, DTLS handshakes and the
// polls' cadence, registered with the agent's figures (agentkit/metrics) when first used.
#ifndef DEVICE_METRICS_H_
#define DEVICE_METRICS_H_

#include <array>
#include <cstddef>

#include "agentkit/metrics/metrics.h"

namespace device {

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
  kPolling,        // the device does not offer observation of it: polled with the others
  kReregistering,  // the registration is sent again (silence past its freshness, or it ended)
  kCount
};

using agentkit::metrics::Index;

// Updated from any thread with relaxed atomic operations (see agentkit/metrics).
struct DeviceMetrics {
  DeviceMetrics();
  DeviceMetrics(const DeviceMetrics&) = delete;
  DeviceMetrics& operator=(const DeviceMetrics&) = delete;

  // Property values read from devices and handed on, and the reads that gave none.
  agentkit::metrics::Counter readings;
  std::array<agentkit::metrics::Counter, Index(ReadFailure::kCount)> readFailures;
  void ReadFailed(ReadFailure kind) noexcept { readFailures[Index(kind)].Add(); }

  // Observed properties of connected things by state; notifications taken from devices, those
  // replaced by a newer one before the gateway took them, and registrations sent again.
  std::array<agentkit::metrics::Gauge, Index(ObserveState::kCount)> observed;
  agentkit::metrics::Counter notifications;
  agentkit::metrics::Counter notificationsReplaced;
  agentkit::metrics::Counter reregistrations;
  // DTLS handshake flights sent again because the device's answer did not come in time.
  agentkit::metrics::Counter dtlsRetransmissions;
  // Properties of connected things observed because their device lists them as observable
  // (service discovery), their attributes saying nothing.
  agentkit::metrics::Gauge observedByDiscovery;

  // From the start of one scheduled poll of a device to the start of its next.
  agentkit::metrics::Histogram pollInterval;
  // Devices whose poll is due but waits until their last reading has reached the gateway, and
  // the polls that had to wait: the agent reads faster than the gateway link takes the values.
  agentkit::metrics::Gauge pollsWaitingForGateway;
  agentkit::metrics::Counter pollsHeld;
  // From a request's first transmission to its whole response (retransmissions and block-wise
  // transfers included); requests that got no response are not counted.
  agentkit::metrics::Histogram deviceRoundTrip;

  // Appends these figures in the exposition format.
  void Render(std::string& out) const;
};

// The process's device figures, registered with agentkit::metrics::Global() on first use.
DeviceMetrics& Metrics();

}  // namespace device

#endif  // DEVICE_METRICS_H_

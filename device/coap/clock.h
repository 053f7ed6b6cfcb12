// The CoAP engine's clock and event loop: the agent runtime's, named here as the engine uses
// them.
#ifndef DEVICE_COAP_CLOCK_H_
#define DEVICE_COAP_CLOCK_H_

#include "agentkit/runtime/event_loop.h"
#include "agentkit/runtime/time_source.h"

namespace device::coap {

using Clock = agentkit::runtime::SteadyClock;
using TimePoint = agentkit::runtime::SteadyTimePoint;
using agentkit::runtime::EventLoop;
using agentkit::runtime::ManualTime;
using agentkit::runtime::SteadyTime;
using agentkit::runtime::TimeSource;

}  // namespace device::coap

#endif  // DEVICE_COAP_CLOCK_H_

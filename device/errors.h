// The error values of the device model's configuration checks, and the one rule for a device
// that is gone.
#ifndef DEVICE_ERRORS_H_
#define DEVICE_ERRORS_H_

#include "agentkit/errors/error.h"

namespace device {

inline const agentkit::Error ErrAddressNotFound = agentkit::Error::New("IP address not found");
inline const agentkit::Error ErrMulticastNotFound = agentkit::Error::New("multicast address not found");
inline const agentkit::Error ErrServiceDiscoveryNotSet = agentkit::Error::New("support for service discovery not set");
inline const agentkit::Error ErrRateMissing = agentkit::Error::New("rate missing");
inline const agentkit::Error ErrInvalidRate = agentkit::Error::New("invalid rate");

// Whether a failed request says the device is gone, so that its thing is disconnected (status
// "error"); any other failure leaves it connected (status "warning") and polling goes on. Gone
// means that nothing at the device's address takes requests and the connection will not try
// again by itself: a refused port on a plain connection, or a connection that was closed (code
// Unavailable). A secured connection whose port refuses has lost its session, and its next
// request makes a new one (a device that restarts comes back by itself): it is not gone. No
// answer within the limit is never gone.
inline bool DeviceGone(const agentkit::Error& err) { return agentkit::CodeOf(err) == agentkit::Code::kUnavailable; }

}  // namespace device

#endif  // DEVICE_ERRORS_H_

// The error values of the device model's configuration checks.
#ifndef DEVICE_ERRORS_H_
#define DEVICE_ERRORS_H_

#include "agentkit/errors/error.h"

namespace device {

inline const agentkit::Error ErrAddressNotFound = agentkit::Error::New("IP address not found");
inline const agentkit::Error ErrMulticastNotFound = agentkit::Error::New("multicast address not found");
inline const agentkit::Error ErrServiceDiscoveryNotSet = agentkit::Error::New("support for service discovery not set");
inline const agentkit::Error ErrRateMissing = agentkit::Error::New("rate missing");
inline const agentkit::Error ErrInvalidRate = agentkit::Error::New("invalid rate");

}  // namespace device

#endif  // DEVICE_ERRORS_H_

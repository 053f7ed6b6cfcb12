// The error values of the property services.
#ifndef DEVICE_SERVICE_ERRORS_H_
#define DEVICE_SERVICE_ERRORS_H_

#include "agentkit/constants/error.h"
#include "agentkit/constants/errors.h"

namespace device::service {

inline const agentkit::Error ErrAttributesMissing = agentkit::Error::New("property has no attributes");
inline const agentkit::Error ErrPathAttributeMissing = agentkit::Error::New("property has no path attribute");
inline const agentkit::Error ErrValueNil = agentkit::Error::New("value was nil");

// The error of a poll that lost the race with a disconnect: the fetcher found the device no
// longer connected, or the disconnect ended the poll's requests. Such a poll says nothing
// about the device, so the notification task drops its result instead of handing it to the
// subscriber. It wraps ErrDeviceNotConnected (Is() sees both).
inline const agentkit::Error ErrPollAborted =
    agentkit::Error::Wrap("poll aborted: device is not connected", agentkit::constants::ErrDeviceNotConnected);

}  // namespace device::service

#endif  // DEVICE_SERVICE_ERRORS_H_

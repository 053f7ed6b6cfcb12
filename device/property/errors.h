// The error values of reading and writing properties.
#ifndef DEVICE_PROPERTY_ERRORS_H_
#define DEVICE_PROPERTY_ERRORS_H_

#include "agentkit/errors/error.h"

namespace device::property {

inline const agentkit::Error ErrAttributesMissing = agentkit::Error::New("property has no attributes");
inline const agentkit::Error ErrPathAttributeMissing = agentkit::Error::New("property has no path attribute");
inline const agentkit::Error ErrValueNil = agentkit::Error::New("value was nil");

}  // namespace device::property

#endif  // DEVICE_PROPERTY_ERRORS_H_

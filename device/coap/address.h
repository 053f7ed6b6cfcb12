// Reading "host:port" device addresses the way a network dialler does.
#ifndef DEVICE_COAP_ADDRESS_H_
#define DEVICE_COAP_ADDRESS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "agentkit/constants/error.h"

namespace device::coap {

struct HostPort {
  std::string host;  // without brackets; empty means the local host
  uint16_t port = 0;
};

// Splits "host:port", "[ipv6]:port" or ":port". The port is a decimal number from 1 to 65535.
// An IPv6 host must be in brackets ("fe80::1:5683" is refused: too many colons).
agentkit::Error SplitHostPort(std::string_view address, HostPort& out);

}  // namespace device::coap

#endif  // DEVICE_COAP_ADDRESS_H_

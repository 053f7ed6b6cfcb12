// Reading "host:port" device addresses the way a network dialler does.
#ifndef DEVICE_COAP_ADDRESS_H_
#define DEVICE_COAP_ADDRESS_H_

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agentkit/errors/error.h"

namespace device::coap {

struct HostPort {
  std::string host;  // without brackets; empty means the local host
  uint16_t port = 0;
};

// Splits "host:port", "[ipv6]:port" or ":port". The port is a decimal number from 1 to 65535.
// An IPv6 host must be in brackets ("fe80::1:5683" is refused: too many colons).
agentkit::Error SplitHostPort(std::string_view address, HostPort& out);

// Resolves a split address into a socket address with its port set (`length` is the size
// of the address written to `out`). An empty host is the local host (127.0.0.1). Numeric
// hosts (also scoped IPv6 ones, "fe80::1%eth0") never wait for a name service; among the
// addresses of a name, an IPv4 one is chosen first (test devices and most CoAP devices listen
// on IPv4). Fails with "lookup {host}: {reason}" when the name does not resolve and
// "lookup {host}: no usable address" when it has neither an IPv4 nor an IPv6 address.
agentkit::Error Resolve(const HostPort& where, sockaddr_storage& out, socklen_t& length);

// Resolve for a numeric (or empty) host only, which never waits: false, and `out` untouched,
// when the host is a name.
bool ResolveNumeric(const HostPort& where, sockaddr_storage& out, socklen_t& length);

// A peer's UDP address in 24 bytes, fit to be a key: an IPv4 or IPv6 address (with its scope)
// and a port. IPv4 addresses keep their four bytes at the front of `ip`.
struct PeerAddress {
  sa_family_t family = 0;
  uint16_t port = 0;  // host order
  uint32_t scope = 0;
  std::array<uint8_t, 16> ip{};

  // Empty (family 0) unless `address` is an IPv4 or IPv6 socket address; an IPv4-mapped IPv6
  // address is its IPv4 address.
  static PeerAddress From(const sockaddr* address, socklen_t length);
  static PeerAddress From(const sockaddr_storage& address, socklen_t length) {
    return From(reinterpret_cast<const sockaddr*>(&address), length);
  }
  // The socket address; its length.
  socklen_t To(sockaddr_storage& out) const;
  // "127.0.0.1:5683", "[::1]:5683".
  std::string ToString() const;

  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};

struct PeerAddressHash {
  size_t operator()(const PeerAddress& address) const;
};

}  // namespace device::coap

#endif  // DEVICE_COAP_ADDRESS_H_

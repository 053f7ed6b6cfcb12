#include "device/coap/address.h"

#include <netdb.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace device::coap {

using agentkit::Error;

Error SplitHostPort(std::string_view address, HostPort& out) {
  if (address.empty()) return Error::New("missing address");
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error::New("missing port in address");

  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return Error::New("missing ']' in address");
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) return Error::New("unexpected '[' or ']' in address");
    if (host.empty()) return Error::New("empty host in brackets");
  } else {
    if (host.find(':') != std::string_view::npos) return Error::New("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return Error::New("unexpected '[' or ']' in address");
  }

  if (port.empty()) return Error::New("missing port in address");
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || port.front() == '+' || value > 65535) {
    return Error::New("invalid port");
  }
  // Port 0 names no destination (libcoap would quietly replace it with 5683).
  if (value == 0) return Error::New("invalid port");

  out.host = std::string(host);
  out.port = static_cast<uint16_t>(value);
  return {};
}

namespace {

// Resolve with getaddrinfo's `flags`.
Error Lookup(const HostPort& where, int flags, sockaddr_storage& out, socklen_t& length) {
  const std::string host = where.host.empty() ? std::string("127.0.0.1") : where.host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return Error::Format("lookup {}: {}", host, gai_strerror(rc));
  const addrinfo* chosen = nullptr;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      chosen = a;
      break;
    }
    if (a->ai_family == AF_INET6 && !chosen) chosen = a;
  }
  if (!chosen || chosen->ai_addrlen > sizeof(out)) {
    freeaddrinfo(found);
    return Error::Format("lookup {}: no usable address", host);
  }
  out = sockaddr_storage{};
  std::memcpy(&out, chosen->ai_addr, chosen->ai_addrlen);
  length = chosen->ai_addrlen;
  freeaddrinfo(found);
  const uint16_t port = htons(where.port);
  if (out.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&out)->sin_port = port;
  } else {
    reinterpret_cast<sockaddr_in6*>(&out)->sin6_port = port;
  }
  return {};
}

}  // namespace

Error Resolve(const HostPort& where, sockaddr_storage& out, socklen_t& length) { return Lookup(where, 0, out, length); }

bool ResolveNumeric(const HostPort& where, sockaddr_storage& out, socklen_t& length) {
  sockaddr_storage found{};
  socklen_t size = 0;
  if (Lookup(where, AI_NUMERICHOST, found, size)) return false;
  out = found;
  length = size;
  return true;
}

}  // namespace device::coap

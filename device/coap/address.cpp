/*
 * Turns device address text into socket addresses and socket addresses into compact peer keys.
 * SplitHostPort checks the text and fills a HostPort, which Resolve or ResolveNumeric passes to
 * the shared Lookup. PeerAddress::From reduces a socket address to a comparable value, To rebuilds
 * it, and PeerAddressHash lets it key a hash table. Ports are in host order in HostPort and
 * PeerAddress, and in network order inside the socket structures.
 */
#include "device/coap/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace device::coap {

using agentkit::Error;

// Writes `out` only after every check has passed, so a failure leaves it unchanged.
Error SplitHostPort(std::string_view address, HostPort& out) {
  if (address.empty()) return Error::New("missing address");
  // The last colon starts the port: "[::1]:5683" gives host "[::1]" and port "5683", while ":5683"
  // gives an empty host. Unbracketed "fe80::1:5683" leaves "fe80::1", which the colon check below
  // refuses.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error::New("missing port in address");

  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // Also refuses a lone "[", so at least two characters remain and size() - 2 cannot wrap
    // around.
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
  // from_chars stops at the first character that is not a digit, so "80x" parses as 80 but leaves
  // `end` short of the text's end. A number too large for unsigned is reported through `ec`.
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
  // Fixing the socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return Error::Format("lookup {}: {}", host, gai_strerror(rc));
  const addrinfo* chosen = nullptr;
  // The first IPv4 entry ends the search; the first IPv6 one is kept only as a fallback.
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
  // The copy must come before freeaddrinfo, because `chosen` points into the list it releases.
  std::memcpy(&out, chosen->ai_addr, chosen->ai_addrlen);
  length = chosen->ai_addrlen;
  freeaddrinfo(found);
  // getaddrinfo was given no service name, so the port has to be filled in here. The else branch
  // can only be IPv6, since the loop above picks no other family.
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
  // Looked up into locals so that a failure leaves the caller's `out` and `length` untouched.
  sockaddr_storage found{};
  socklen_t size = 0;
  // With AI_NUMERICHOST getaddrinfo fails on a name instead of querying a name service. An empty
  // host still succeeds, as Lookup replaces it with 127.0.0.1.
  if (Lookup(where, AI_NUMERICHOST, found, size)) return false;
  out = found;
  length = size;
  return true;
}

PeerAddress PeerAddress::From(const sockaddr* address, socklen_t length) {
  PeerAddress peer;
  // The length is checked before the cast, so a truncated address yields an empty peer rather than
  // a read past its end.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    peer.family = AF_INET;
    peer.port = ntohs(in->sin_port);
    std::memcpy(peer.ip.data(), &in->sin_addr, 4);
  } else if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    peer.port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      // An IPv4 device written as IPv6 ("::ffff:a.b.c.d") is reached over IPv4.
      peer.family = AF_INET;
      // The IPv4 address is the last 4 of the 16 bytes. Storing it as AF_INET makes both spellings
      // of a device compare equal and hash alike.
      std::memcpy(peer.ip.data(), reinterpret_cast<const uint8_t*>(&in6->sin6_addr) + 12, 4);
      return peer;
    }
    peer.family = AF_INET6;
    peer.scope = in6->sin6_scope_id;
    std::memcpy(peer.ip.data(), &in6->sin6_addr, 16);
  }
  return peer;
}

// Returns 0 with `out` zeroed for an empty peer. A peer made from an IPv4-mapped address comes out
// as a plain sockaddr_in.
socklen_t PeerAddress::To(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof(out));
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, ip.data(), 4);
    return sizeof(sockaddr_in);
  }
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    in6->sin6_scope_id = scope;
    std::memcpy(&in6->sin6_addr, ip.data(), 16);
    return sizeof(sockaddr_in6);
  }
  return 0;
}

// The scope is not printed, so link-local peers on different interfaces can share the same text;
// compare the PeerAddress itself to tell them apart.
std::string PeerAddress::ToString() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET) {
    ::inet_ntop(AF_INET, ip.data(), text, sizeof(text));
    return std::string(text) + ":" + std::to_string(port);
  }
  if (family == AF_INET6) {
    ::inet_ntop(AF_INET6, ip.data(), text, sizeof(text));
    return "[" + std::string(text) + "]:" + std::to_string(port);
  }
  return "(no address)";
}

size_t PeerAddressHash::operator()(const PeerAddress& address) const {
  // FNV-1a over the fields that differ between peers.
  uint64_t hash = 1469598103934665603ull;
  auto mix = [&hash](const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  };
  // An IPv4 peer contributes only its four used bytes. Equality compares all 16, so the remaining
  // ones must stay zero, as From leaves them, for equal devices to match.
  mix(address.ip.data(), address.family == AF_INET ? 4 : 16);
  // Splitting the port by shifts feeds the high byte first on any host: 5683 (0x1633) gives 0x16,
  // then 0x33.
  const uint8_t port[2] = {static_cast<uint8_t>(address.port >> 8), static_cast<uint8_t>(address.port)};
  mix(port, 2);
  mix(reinterpret_cast<const uint8_t*>(&address.scope), sizeof(address.scope));
  return static_cast<size_t>(hash);
}

}  // namespace device::coap

#include "device/coap/address.h"

#include <charconv>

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

}  // namespace device::coap

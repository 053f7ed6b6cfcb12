// Recognising a lost device connection in the CoAP client's error texts.
#ifndef DEVICE_SERVICE_CONNECTION_CLOSED_H_
#define DEVICE_SERVICE_CONNECTION_CLOSED_H_

#include <regex>
#include <string_view>

namespace device::service {

// "conn.*?(closed|refused)", compiled once, searched anywhere in a text (case-sensitive). It
// matches the client's "connection refused" (the device's port is closed) and
// "connection was closed: ..." (the connection ended while a request waited).
extern const std::regex RegConnectionClosed;

// True when RegConnectionClosed is found in `text`.
bool IsConnectionClosed(std::string_view text);

}  // namespace device::service

#endif  // DEVICE_SERVICE_CONNECTION_CLOSED_H_

/*
 * Searches an error text for one shared pattern to tell whether the connection was lost.
 */
#include "device/service/connection_closed.h"

namespace device::service {

const std::regex RegConnectionClosed("conn.*?(closed|refused)");

bool IsConnectionClosed(std::string_view text) {
  return std::regex_search(text.begin(), text.end(), RegConnectionClosed);
}

}  // namespace device::service

/*
 * Looks up one metadata value by key, giving nullopt when the key is absent.
 */
#include "tools/gatewaysim/recorded.h"

namespace tools::gatewaysim {

std::optional<std::string> RecordedCall::Get(const std::string& key) const {
  auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  return it->second;
}

}  // namespace tools::gatewaysim

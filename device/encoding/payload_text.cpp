#include "device/encoding/payload_text.h"

#include <fmt/format.h>

#include "agentkit/utils/text.h"

namespace device::encoding {
namespace {

constexpr size_t kMaxQuotedBytes = 100;

}  // namespace

std::string quotePayload(std::string_view payload) {
  const std::string_view shown = payload.substr(0, kMaxQuotedBytes);
  std::string escaped;
  escaped.reserve(shown.size() + 2);
  escaped.push_back('"');
  // Only ASCII bytes are rewritten here, so every multi-byte sequence keeps its bytes and
  // EscapeInvalidUtf8 below still sees exactly the sequences of the payload.
  for (char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': escaped += "\\\""; break;
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      case '\t': escaped += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          escaped += fmt::format("\\x{:02x}", byte);
        } else {
          escaped.push_back(c);
        }
    }
  }
  escaped.push_back('"');
  std::string quoted = agentkit::utils::EscapeInvalidUtf8(escaped);
  if (shown.size() < payload.size()) quoted += fmt::format("... ({} bytes)", payload.size());
  return quoted;
}

}  // namespace device::encoding

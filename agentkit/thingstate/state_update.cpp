#include "agentkit/thingstate/state_update.h"

#include "agentkit/protoutils/convert.h"
#include "agentkit/protoutils/native_value.h"

namespace agentkit::thingstate {

google::protobuf::Value StateUpdate::ToValue() const {
  protoutils::Record record{{"Status", Status.String()}, {"Reason", Reason}};
  // A record always converts to a Value.
  return *protoutils::ToValue(record);
}

StateOption WithReasonText(std::string reason) {
  return [reason = std::move(reason)](StateUpdate& update) { update.Reason = reason; };
}

namespace internal {

std::string FormatReason(std::string_view format, fmt::format_args args) noexcept {
  try {
    return fmt::vformat(format, args);
  } catch (...) {
    // The format was checked at compile time, so only an allocation failure lands here.
    try {
      return std::string(format);
    } catch (...) {
      return {};
    }
  }
}

}  // namespace internal
}  // namespace agentkit::thingstate

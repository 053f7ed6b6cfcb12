// One status report of a thing, and the options that shape it before it is sent.
#ifndef AGENTKIT_THINGSTATE_STATE_UPDATE_H_
#define AGENTKIT_THINGSTATE_STATE_UPDATE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>

#include "agentkit/thingstate/thing_status.h"

namespace agentkit::thingstate {

struct StateUpdate {
  ThingStatus Status;
  std::string Reason;     // empty when no reason is given
  int64_t Timestamp = 0;  // milliseconds since the Unix epoch

  // The structure {"status": Status, "reason": Reason}, both strings; the timestamp travels
  // beside it, not in it.
  google::protobuf::Value ToValue() const;
};

// Modifies a StateUpdate in place; options are applied in the order given.
using StateOption = std::function<void(StateUpdate&)>;

// Sets the reason to `reason` exactly; nothing in it is interpreted.
StateOption WithReasonText(std::string reason);

namespace internal {

// What WithReason keeps of an argument until the option is applied: text is copied, since a
// pointer or view may be gone by then; everything else is kept as a value.
template <typename T>
using HeldArg = std::conditional_t<
    std::is_convertible_v<std::decay_t<T>, std::string_view> &&
        !std::is_same_v<std::decay_t<T>, std::string>,
    std::string, std::decay_t<T>>;

// Formats `format` with `args`; on a formatting failure the format itself is the result.
std::string FormatReason(std::string_view format, fmt::format_args args) noexcept;

}  // namespace internal

// Sets the reason to `format` filled from `args`, formatted when the option is applied, not
// when it is made. The format uses fmt's "{}" placeholders and must be a compile-time
// constant, checked against the arguments; a reason that is runtime text goes through
// WithReasonText or is passed as an argument ("{}", text), never as the format.
template <typename... Args>
StateOption WithReason(fmt::format_string<internal::HeldArg<Args>...> format, Args&&... args) {
  const fmt::string_view checked = format;
  return [format = std::string(checked.data(), checked.size()),
          ... held = internal::HeldArg<Args>(std::forward<Args>(args))](StateUpdate& update) {
    update.Reason = internal::FormatReason(format, fmt::make_format_args(held...));
  };
}

}  // namespace agentkit::thingstate

#endif  // AGENTKIT_THINGSTATE_STATE_UPDATE_H_

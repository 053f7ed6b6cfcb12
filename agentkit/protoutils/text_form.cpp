/*
 * Renders two protocol messages as one-line log text; the pointer overloads deal with null and
 * leave the formatting to the reference overloads.
 */
#include "agentkit/protoutils/text_form.h"

#include <fmt/format.h>

namespace agentkit::protoutils {

std::string FormatID(const api::ID* id) {
  if (id == nullptr) return "nil";
  return FormatID(*id);
}

std::string FormatID(const api::ID& id) {
  // Doubled braces are fmt's escape for a literal one, so id 7 and name temp give
  // &ID{ThingId:7,Name:temp,}.
  return fmt::format("&ID{{ThingId:{},Name:{},}}", id.thingid(), id.name());
}

std::string FormatComState(const gateway::ComState* state) {
  if (state == nullptr) return "nil";
  return FormatComState(*state);
}

std::string FormatComState(const gateway::ComState& state) {
  const int status = state.status();
  // Enumeration fields keep numbers that have no name; those print as the number.
  std::string name = gateway::ComState::ComStatus_IsValid(status)
                         ? gateway::ComState::ComStatus_Name(state.status())
                         : fmt::format("{}", status);
  return fmt::format("&ComState{{Status:{},Msg:{},}}", name, state.msg());
}

}  // namespace agentkit::protoutils

// The forms in which protocol messages appear in log lines.
#ifndef AGENTKIT_PROTOUTILS_TEXT_FORM_H_
#define AGENTKIT_PROTOUTILS_TEXT_FORM_H_

#include <string>

#include "common.pb.h"
#include "gateway/gateway.pb.h"

namespace agentkit::protoutils {

// "&ID{ThingId:7,Name:temp,}"; "nil" for nullptr.
std::string FormatID(const api::ID* id);
std::string FormatID(const api::ID& id);

// "&ComState{Status:READY,Msg:,}"; a status number without a name prints in decimal
// ("Status:7"); "nil" for nullptr.
std::string FormatComState(const gateway::ComState* state);
std::string FormatComState(const gateway::ComState& state);

}  // namespace agentkit::protoutils

#endif  // AGENTKIT_PROTOUTILS_TEXT_FORM_H_

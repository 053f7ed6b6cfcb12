/*
 * Builds the metadata afresh from the configuration on each call and checks nothing, so an unset
 * setting still yields its entry.
 */
#include "agentkit/protoutils/metadata.h"

namespace agentkit::protoutils {

runtime::Metadata AgentMetadata(const agentconfig::Config& config) {
  return {
      {"protocol_version", std::string(kProtocolVersion)},
      {"type", config.Type},
      {"id", config.Id},
      {"token", config.Token},
      {"controller-id", config.ControllerId},
      {"controller-secret", config.ControllerSecret},
  };
}

}  // namespace agentkit::protoutils

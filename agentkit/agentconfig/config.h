#ifndef AGENTKIT_AGENTCONFIG_CONFIG_H_
#define AGENTKIT_AGENTCONFIG_CONFIG_H_

#include <string>

namespace agentkit::agentconfig {

// The agent's configuration, built once at start-up and passed by value.
struct Config {
  std::string Id;                // settings key "id"
  std::string Type;              // "type"
  std::string Token;             // "token"; never logged
  std::string Gateway;           // "gateway": host:port
  bool Debug = false;            // "debug"
  std::string ControllerId;      // "controller-id"
  std::string ControllerSecret;  // "controller-secret"; never logged
};

}  // namespace agentkit::agentconfig

#endif  // AGENTKIT_AGENTCONFIG_CONFIG_H_

// A scenario of the gateway simulator: the things it hands to every agent that opens a
// command stream, and a timeline of further commands with delays.
//
// The file is JSON or YAML (chosen by extension) with the same structure:
//
//   initial-state: INITIALIZE        # optional communication state sent before the things
//   things:
//     - id: 1                        # thing id, > 0
//       name: greenhouse             # optional label for the output
//       types: [sensor]              # optional type labels
//       attributes: {room: north}    # optional thing attributes
//       config:                      # the device configuration, sent as it is
//         address: {ip: 127.0.0.1, port: 5683}
//         multicast: {ip: 224.0.1.187, port: 5683}
//         service-discovery: false
//         rate: 1000                 # polling interval in milliseconds
//       properties:
//         - {name: temperature, type: float64, path: sensors/temperature}
//   timeline:
//     - state: READY                 # INITIALIZE, READY, ERROR or TERMINATED; optional msg
//     - action: connect              # connect, disconnect, ping or any other name
//       thing: 1
//       id: first-connect            # optional action id (default <action>-<step number>)
//     - wait: 5s                     # a pause: milliseconds as a number, or "500ms", "5s", "1m"
//     - write: setpoint              # a property of the thing
//       thing: 1
//       value: 22.5
//     - delete: setpoint             # deletes one property of the thing
//       thing: 1
//     - delete-thing: 1              # deletes the whole thing
//
// Every step may carry `delay`, a pause before it, in the same form as `wait`. Data types are
// given by name ("int8" ... "object") or by code (0 to 14). Unknown keys are errors.
#ifndef TOOLS_GATEWAYSIM_SCENARIO_H_
#define TOOLS_GATEWAYSIM_SCENARIO_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agentkit/errors/error.h"
#include "gateway/gateway.pb.h"

namespace tools::gatewaysim {

struct Step {
  std::chrono::milliseconds delay{0};            // waited before the command goes out
  std::optional<gateway::AgentCommand> command;  // absent for a pause
};

struct ThingInfo {
  uint64_t id = 0;
  std::string name;  // may be empty
};

struct Scenario {
  std::vector<ThingInfo> things;
  // The initial communication state, then each thing's thing, config and property commands,
  // in the order of the file.
  std::vector<Step> setup;
  std::vector<Step> timeline;
};

// The names of the scenario's things by id (for labelling output).
std::map<uint64_t, std::string> ThingNames(const Scenario& scenario);

enum class ScenarioFormat { kJson, kYaml };

// Parses a scenario. Errors name the place in the file ("timeline[2]: unknown thing 7").
agentkit::Error ParseScenario(const std::string& text, ScenarioFormat format, Scenario* out);
// Reads and parses the file `path`: ".json" is JSON, ".yaml" and ".yml" are YAML.
agentkit::Error LoadScenario(const std::string& path, Scenario* out);

}  // namespace tools::gatewaysim

#endif  // TOOLS_GATEWAYSIM_SCENARIO_H_

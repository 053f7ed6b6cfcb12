// What a device simulator runs: devices, each on its own UDP port, with their resources. Read
// from a YAML or JSON file, or built from command-line options for one quick device.
//
// File format (YAML shown; JSON has the same structure):
//
//   devices:
//     - name: thermostat                 # default "device<N>"
//       listen: 127.0.0.1:5683           # default 127.0.0.1:<5683 + N - 1>; port 0: any free port
//       psk_identity: thermostat-1       # optional, with psk_key: serve DTLS-PSK (coaps) instead
//       psk_key: secret-key-1            #   of plain CoAP on that port
//       resources:
//         - path: temperature            # required; a leading "/" is ignored
//           type: float64                # required: int8..int64, uint8..uint64, float32,
//                                        #   float64, boolean, string, array, object
//           behaviour: drift             # constant (default), drift, counter, toggle, random
//           set_point: 21.5
//           amplitude: 0.8
//           period: 60
//         - path: setpoint
//           type: int32
//           value: 21
//           writable: true               # PUT replaces the value (checked against the type)
//         - path: broken
//           type: string
//           code: "4.04"                 # faults: code ("4.04" or 132), silent, delay_ms
//         - path: door
//           type: boolean
//           behaviour: toggle
//           observable: true             # RFC 7641: notifies its observers on change and,
//           notify_every: 30             #   with notify_every (s, default 0: never), that often
//
// Parameters per behaviour (others are refused):
//   constant: value           drift: set_point, amplitude, period (s), decimals
//   counter: start, step, per (read|second), decimals
//   toggle: interval (s), value (first value)     random: min, max, decimals, length (arrays)
#ifndef TOOLS_DEVICESIM_CONFIG_H_
#define TOOLS_DEVICESIM_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentkit/errors/error.h"
#include "agentkit/kinds/data_type.h"
#include "tools/devicesim/value_source.h"

namespace tools::devicesim {

struct ResourceConfig {
  std::string path;  // without a leading "/"
  agentkit::kinds::DataType type{};
  Behaviour behaviour{};
  std::shared_ptr<ValueSource> source{};  // made from type and behaviour
  bool writable = false;
  // A fault code: a 2.xx code answers GETs with it; any other code answers every GET and PUT
  // with it (and no payload).
  std::optional<uint8_t> code{};
  bool silent = false;                 // acknowledge every request and never answer
  std::chrono::milliseconds delay{0};  // acknowledge at once, answer this much later
  bool observable = false;
  std::chrono::seconds notifyEvery{0};  // observable: also notify this often (0: on change only)
};

struct DeviceConfig {
  std::string name;
  std::string host = "127.0.0.1";
  uint16_t port = 5683;
  std::string pskIdentity{};  // both set: DTLS-PSK
  std::string pskKey{};
  std::vector<ResourceConfig> resources{};
};

struct Config {
  std::vector<DeviceConfig> devices{};
};

enum class ConfigFormat { kYaml, kJson };

// Reads a whole configuration; the error names the device, the resource and the key at fault.
agentkit::Error ParseConfig(std::string_view text, ConfigFormat format, Config& out);
// Reads a file, the format chosen by its extension (.yaml, .yml or .json, in any letter case).
agentkit::Error LoadConfigFile(const std::string& path, Config& out);

// One device named "device" listening on `listen`, with resources given as
// PATH:TYPE[:BEHAVIOUR[:ARGS]] where ARGS, by behaviour, are
//   constant:VALUE (the rest of the text, commas and colons included)
//   drift:SET_POINT,AMPLITUDE,PERIOD[,DECIMALS]     counter:START,STEP[,read|second]
//   toggle:INTERVAL[,FIRST]                          random:MIN,MAX[,LENGTH]
// (empty arguments keep their defaults), and the paths in `writable` made writable.
agentkit::Error BuildQuickConfig(std::string_view listen, const std::vector<std::string>& resources,
                                 const std::vector<std::string>& writable, Config& out);

// "host:port", "[ipv6]:port" or ":port" (all interfaces); port 0 picks any free port.
agentkit::Error ParseListen(std::string_view address, std::string& host, uint16_t& port);
// A response code as "c.dd" ("4.04") or as its byte in decimal ("132"); classes 2 to 5 only.
agentkit::Error ParseCode(std::string_view text, uint8_t& out);
// The data type named `name` ("int8" ... "object"); empty for any other name, "nil" included.
std::optional<agentkit::kinds::DataType> DataTypeFromName(std::string_view name);

}  // namespace tools::devicesim

#endif  // TOOLS_DEVICESIM_CONFIG_H_

// A running simulation: one SimulatedDevice per configured device, each resource answering
// with its behaviour's value, accepting writes when writable, and failing as configured.
#ifndef TOOLS_DEVICESIM_SIMULATOR_H_
#define TOOLS_DEVICESIM_SIMULATOR_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agentkit/errors/error.h"
#include "agentkit/errors/result.h"
#include "tools/devicesim/config.h"
#include "tools/devicesim/simulated_device.h"

namespace tools::devicesim {

struct SimulatorOptions {
  // Receives one line per request, without a line end (see FormatExchange), prefixed with the
  // local time "HH:MM:SS.mmm ". Called from the devices' threads, one call at a time. Empty:
  // no lines.
  std::function<void(const std::string& line)> log{};
  // Seconds since the simulation started, for the behaviours; empty: a steady clock started
  // by Start.
  std::function<double()> elapsed{};
};

class Simulator;

using SimulatorResult = agentkit::Result<std::unique_ptr<Simulator>>;

class Simulator {
 public:
  // Opens every device's port and starts answering. Fails, with every port opened so far
  // closed again, when a port cannot be opened.
  static SimulatorResult Start(const Config& config, SimulatorOptions options);
  // Closes every port and joins the devices' threads.
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  size_t Size() const { return devices_.size(); }
  const std::string& Name(size_t index) const { return names_[index]; }
  SimulatedDevice& Device(size_t index) { return *devices_[index]; }

  // One line per device and one per resource, saying where it listens and what it simulates:
  //   thermostat listening on 127.0.0.1:5683
  //     /temperature float64, drift around 21.5 by 0.8 over 60 s
  std::vector<std::string> Describe() const;

 private:
  Simulator() = default;
  void Log(const std::string& line);

  Config config_;
  SimulatorOptions options_;
  std::vector<std::string> names_;
  std::mutex log_mu_;  // serialises calls of options_.log; held only around that call
  std::vector<std::unique_ptr<SimulatedDevice>> devices_;  // last member: its threads end first
};

// A request as one readable line: the device's name and address, the method, the path, a
// PUT's body, the answer's code and a GET's answered body (quoted, escaped, shortened):
//   thermostat 127.0.0.1:5683 GET /temperature -> 2.05 "21.87"
//   thermostat 127.0.0.1:5683 PUT /setpoint "23" -> 2.04
//   meter 127.0.0.1:5684 GET /stuck -> no answer
std::string FormatExchange(const std::string& device, const std::string& address, const Exchange& exchange);

}  // namespace tools::devicesim

#endif  // TOOLS_DEVICESIM_SIMULATOR_H_

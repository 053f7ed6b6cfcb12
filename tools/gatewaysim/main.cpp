// coap-gateway-sim: a stand-alone gateway for trying the CoAP agent without the platform. It
// serves gateway.Gateway, plays a scenario to every agent that connects and prints the
// traffic as it arrives. Ends with status 0 on SIGINT or SIGTERM; 1 when the scenario
// cannot be loaded or the address cannot be used; 2 on a command-line error.
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "agentkit/runtime/queue.h"
#include "agentkit/runtime/signals.h"
#include "tools/gatewaysim/event_view.h"
#include "tools/gatewaysim/scenario.h"
#include "tools/gatewaysim/simulator.h"

namespace {

// Splits "host:port" ("[v6-address]:port" for IPv6). False when it is not of that form.
bool SplitListen(const std::string& listen, std::string* host, int* port) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon + 1 == listen.size()) return false;
  std::string name = listen.substr(0, colon);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty()) return false;
  const std::string digits = listen.substr(colon + 1);
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const int number = std::stoi(digits);
  if (number > 65535) return false;
  *host = name;
  *port = number;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the blocked mask and only the
  // notifier's thread takes the signals.
  agentkit::runtime::BlockTerminationSignals();

  std::string listen = "127.0.0.1:9090";
  std::string scenarioPath;
  std::string token;
  bool json = false;
  bool repeat = false;
  CLI::App app("Gateway simulator for the CoAP agent: serves gateway.Gateway, sends a scenario of commands to "
               "every agent that connects and prints what the agent sends back.",
               "coap-gateway-sim");
  app.add_option("--listen", listen, "Address to listen on, HOST:PORT (port 0 picks a free one)")
      ->capture_default_str();
  app.add_option("--scenario", scenarioPath, "Scenario file, .json or .yaml/.yml (without one: no commands)");
  auto* tokenOption = app.add_option(
      "--token", token, "Agent token to accept; calls with any other token are refused with FAILED_PRECONDITION");
  app.add_flag("--json", json, "Print one JSON object per event and line instead of the readable view");
  app.add_flag("--repeat", repeat, "Play the scenario's timeline again and again while the agent stays connected");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  tools::gatewaysim::SimulatorOptions options;
  if (!SplitListen(listen, &options.host, &options.port)) {
    std::cerr << "coap-gateway-sim: --listen must be HOST:PORT, not \"" << listen << "\"\n";
    return 2;
  }
  if (*tokenOption) options.token = token;
  options.repeat = repeat;

  tools::gatewaysim::Scenario scenario;
  if (!scenarioPath.empty()) {
    if (agentkit::Error err = tools::gatewaysim::LoadScenario(scenarioPath, &scenario)) {
      std::cerr << "coap-gateway-sim: " << err.Text() << "\n";
      return 1;
    }
  }

  tools::gatewaysim::EventView view(
      std::cout, json ? tools::gatewaysim::ViewStyle::kJson : tools::gatewaysim::ViewStyle::kReadable,
      tools::gatewaysim::ThingNames(scenario));
  tools::gatewaysim::Simulator simulator(std::move(scenario), options, view);
  if (agentkit::Error err = simulator.Start()) {
    std::cerr << "coap-gateway-sim: " << err.Text() << "\n";
    return 1;
  }

  auto signals = std::make_shared<agentkit::runtime::Queue<int>>(1);
  {
    agentkit::runtime::SignalNotifier notifier(signals);
    // Serving goes on in gRPC's threads and the players until a termination signal comes.
    signals->Take();
  }
  simulator.Stop();
  view.Stopped();
  return 0;
}

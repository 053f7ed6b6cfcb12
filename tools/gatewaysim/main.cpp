// coap-gateway-sim: a stand-alone gateway for trying the CoAP agent without the platform. It
// serves gateway.Gateway, plays a scenario to every agent that connects and prints the
// traffic as it arrives. With --things it runs a load instead (see load_gateway.h): it sets up
// that many generated things, prints "listening on HOST:PORT", and writes its figures as one
// JSON line to --report when the measurement window closes (or, unfinished, on exit). With
// --tls-cert and --tls-key it serves TLS, and with --tls-client-ca it requires and verifies
// client certificates (scenario mode only).
// Ends with status 0 on SIGINT or SIGTERM; 1 when the scenario or a TLS file cannot be loaded,
// the address cannot be used or the report cannot be written; 2 on a command-line error.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <absl/synchronization/mutex.h>

#include "agentkit/agentconfig/tls_files.h"
#include "agentkit/runtime/queue.h"
#include "agentkit/runtime/signals.h"
#include "tools/gatewaysim/control_port.h"
#include "tools/gatewaysim/event_view.h"
#include "tools/gatewaysim/load_gateway.h"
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

// Writes the report whole: to a temporary file renamed into place, so that a reader that
// waits for the file never sees half of it. "-" is standard output.
bool WriteReport(const std::string& path, const nlohmann::json& report) {
  if (path == "-") {
    std::cout << report.dump() << std::endl;
    return true;
  }
  const std::string temporary = path + ".part";
  {
    std::ofstream file(temporary, std::ios::trunc);
    file << report.dump() << "\n";
    if (!file.flush()) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// The TLS the scenario mode serves, read from the files the options name: nullopt for plain
// HTTP/2 (no option given), an error naming the file that cannot be used.
agentkit::Result<std::optional<tools::gatewaysim::ServerTls>> ReadServerTls(const std::string& certFile,
                                                                            const std::string& keyFile,
                                                                            const std::string& clientCaFile) {
  using tools::gatewaysim::ServerTls;
  if (certFile.empty() && keyFile.empty()) return std::optional<ServerTls>();
  // The agent's reader checks the same things of a certificate chain and its key.
  agentkit::Result<agentkit::agentconfig::TlsMaterial> pair = agentkit::agentconfig::ReadTlsFiles("", certFile, keyFile);
  if (!pair.ok()) return pair.error();
  ServerTls tls;
  tls.certChain = pair->CertChain;
  tls.privateKey = pair->PrivateKey;
  if (!clientCaFile.empty()) {
    agentkit::Result<agentkit::agentconfig::TlsMaterial> ca = agentkit::agentconfig::ReadTlsFiles(clientCaFile, "", "");
    if (!ca.ok()) return agentkit::Error::Wrap("--tls-client-ca: " + ca.error().Text(), ca.error());
    tls.clientRootCerts = ca->RootCerts;
    tls.clientCerts = ServerTls::ClientCerts::kRequire;
  }
  return std::optional<ServerTls>(std::move(tls));
}

// The load mode: runs until a termination signal; the report is written once.
// With `control` (HOST:PORT), a control port takes LoadGateway::Control's commands.
int RunLoad(tools::gatewaysim::LoadOptions options, const std::string& reportPath, const std::string& control) {
  // gRPC's mutexes are abseil's, built here with lock-order tracking: every call creates and
  // drops tracking entries, a cost the load run would add to its own figures.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  auto events = std::make_shared<agentkit::runtime::Queue<int>>(2);
  tools::gatewaysim::LoadGateway gateway(options, [events] { events->Offer(0); });
  if (agentkit::Error err = gateway.Start()) {
    std::cerr << "coap-gateway-sim: " << err.Text() << "\n";
    return 1;
  }
  std::cout << "listening on " << gateway.Address() << std::endl;
  tools::gatewaysim::ControlPort controlPort;
  if (!control.empty()) {
    std::string host;
    int port = 0;
    if (!SplitListen(control, &host, &port)) {
      std::cerr << "coap-gateway-sim: --control must be HOST:PORT, not \"" << control << "\"\n";
      return 2;
    }
    if (agentkit::Error err = controlPort.Start(
            host, port, [&gateway](std::string_view line) { return gateway.Control(line); })) {
      std::cerr << "coap-gateway-sim: " << err.Text() << "\n";
      return 1;
    }
    std::cout << "control on " << controlPort.Address() << std::endl;
  }
  bool written = false;
  bool failed = false;
  {
    agentkit::runtime::SignalNotifier notifier(events);
    // 0 is the end of the measurement window, anything else a signal.
    while (std::optional<int> event = events->Take()) {
      if (*event != 0) break;
      if (!written) {
        written = true;
        failed = !WriteReport(reportPath, gateway.Report());
      }
    }
  }
  controlPort.Stop();  // before the gateway: a command may reach into it
  gateway.Stop();
  if (!written) failed = !WriteReport(reportPath, gateway.Report());
  if (failed) std::cerr << "coap-gateway-sim: cannot write the report to " << reportPath << "\n";
  return failed ? 1 : 0;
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
  std::string tlsCert;
  std::string tlsKey;
  std::string tlsClientCa;
  app.add_option("--tls-cert", tlsCert, "Serve TLS with this certificate chain (PEM file); needs --tls-key");
  app.add_option("--tls-key", tlsKey, "Private key (PEM file, unencrypted) of --tls-cert");
  app.add_option("--tls-client-ca", tlsClientCa,
                 "Require client certificates and verify them with these CA certificates (PEM file)");

  tools::gatewaysim::LoadOptions load;
  std::string device = "127.0.0.1:5683";
  double warmupSeconds = 5;
  double measureSeconds = 30;
  double setupLimitSeconds = 300;
  std::string reportPath = "-";
  auto* thingsOption = app.add_option("--things", load.things,
                                      "Load mode: set up this many generated things (instead of a scenario) and "
                                      "measure the value updates")
                           ->check(CLI::Range(uint64_t{1}, uint64_t{1'000'000}));
  app.add_option("--props", load.properties, "Load mode: int64 properties per thing")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000));
  app.add_option("--rate", load.rateMs, "Load mode: polling interval of every thing, in milliseconds")
      ->capture_default_str()
      ->check(CLI::Range(1, 3'600'000));
  app.add_option("--device", device, "Load mode: the load device (coap-load-sim), HOST:PORT")->capture_default_str();
  app.add_option("--device-ports", load.devicePorts,
                 "Load mode: spread the things over this many consecutive ports from the one of --device (the "
                 "load device's --ports): thing i (from 0) goes to port + i mod N, so with one port per thing "
                 "each thing is a device of its own, with a DTLS session of its own (the load device holds a "
                 "descriptor per port: 10,000 fit within a limit of 20,000 open files)")
      ->capture_default_str()
      ->check(CLI::Range(1, 64512));
  app.add_option("--window", load.window, "Load mode: setup commands sent before waiting for their Acks")
      ->capture_default_str()
      ->check(CLI::Range(size_t{1}, size_t{100'000}));
  app.add_option("--psk-identity", load.pskIdentity, "Load mode: secure every thing with DTLS-PSK, this identity");
  app.add_option("--psk-key", load.pskKey, "Load mode: the pre-shared key of --psk-identity (its bytes as text)");
  bool noConnect = false;
  std::string secureDevice;
  std::string control;
  app.add_flag("--mix", load.mix,
               "Load mode: a mixed fleet: thing i (from 0) polled plain when i mod 3 is 0, polled over DTLS-PSK "
               "(--psk-identity, --psk-key) on port --secure-device + i / 3 when it is 1, observed when it is 2");
  app.add_option("--secure-device", secureDevice,
                 "Load mode with --mix: the secured load device, HOST:PORT of its first port (coap-load-sim "
                 "--ports (things + 1) / 3)");
  app.add_option("--control", control,
                 "Load mode: take commands on this TCP address, HOST:PORT, one a line: 'sample' (one JSON line of "
                 "figures since the last sample), 'peek' (the same, the period going on), 'mark' (the time until every "
                 "thing delivers counts from now), 'churn N' (N things deleted and set up again), 'writes N' (a burst "
                 "of writes), 'written' (the burst's confirmed writes, 'PORT PATH VALUE' lines, then '.')");
  app.add_flag("--observe", load.observe,
               "Load mode: the properties ask to be observed (\"observe\": true); the device then notifies "
               "every --rate milliseconds instead of being polled");
  app.add_flag("--no-connect", noConnect,
               "Load mode: leave out the \"connect\" actions (the setup then touches no device: it measures "
               "how fast commands are acknowledged)");
  app.add_option("--warmup", warmupSeconds, "Load mode: seconds between the end of the setup and the measurement")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 3600.0));
  app.add_option("--seconds", measureSeconds, "Load mode: length of the measurement in seconds")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 86400.0));
  app.add_option("--setup-limit", setupLimitSeconds,
                 "Load mode: seconds after which the measurement starts even when the setup is unfinished")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 86400.0));
  app.add_option("--report", reportPath, "Load mode: file for the JSON report, - for standard output")
      ->capture_default_str();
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
  if (tlsCert.empty() != tlsKey.empty()) {
    std::cerr << "coap-gateway-sim: --tls-cert and --tls-key go together\n";
    return 2;
  }
  if (!tlsClientCa.empty() && tlsCert.empty()) {
    std::cerr << "coap-gateway-sim: --tls-client-ca needs --tls-cert and --tls-key\n";
    return 2;
  }

  if (*thingsOption) {
    if (!tlsCert.empty() || !tlsKey.empty()) {
      std::cerr << "coap-gateway-sim: the TLS options serve the scenario mode, not --things\n";
      return 2;
    }
    if (!scenarioPath.empty()) {
      std::cerr << "coap-gateway-sim: --things and --scenario exclude each other\n";
      return 2;
    }
    if (!SplitListen(device, &load.deviceHost, &load.devicePort)) {
      std::cerr << "coap-gateway-sim: --device must be HOST:PORT, not \"" << device << "\"\n";
      return 2;
    }
    if (load.devicePort + load.devicePorts - 1 > 65535) {
      std::cerr << "coap-gateway-sim: --device-ports " << load.devicePorts << " from port " << load.devicePort
                << " goes beyond port 65535\n";
      return 2;
    }
    load.host = options.host;
    load.port = options.port;
    load.token = options.token;
    auto millis = [](double seconds) { return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)); };
    load.warmup = millis(warmupSeconds);
    load.measure = millis(measureSeconds);
    load.setupLimit = millis(setupLimitSeconds);
    load.connect = !noConnect;
    if (load.mix) {
      if (load.pskKey.empty() || secureDevice.empty() ||
          !SplitListen(secureDevice, &load.secureHost, &load.securePort)) {
        std::cerr << "coap-gateway-sim: --mix needs --secure-device HOST:PORT, --psk-identity and --psk-key\n";
        return 2;
      }
      if (load.securePort + static_cast<int64_t>((load.things + 1) / 3) - 1 > 65535) {
        std::cerr << "coap-gateway-sim: " << (load.things + 1) / 3 << " secured ports from port " << load.securePort
                  << " go beyond port 65535\n";
        return 2;
      }
    } else if (!secureDevice.empty()) {
      std::cerr << "coap-gateway-sim: --secure-device goes with --mix\n";
      return 2;
    }
    return RunLoad(load, reportPath, control);
  }
  options.repeat = repeat;
  agentkit::Result<std::optional<tools::gatewaysim::ServerTls>> tls = ReadServerTls(tlsCert, tlsKey, tlsClientCa);
  if (!tls.ok()) {
    std::cerr << "coap-gateway-sim: " << tls.error().Text() << "\n";
    return 1;
  }
  options.tls = *std::move(tls);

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

// coap-device-sim: simulates CoAP devices, each on its own UDP port, from a configuration file
// or, for one quick device, from options. Prints each request as one line on standard output.
//
// Exit statuses: 0 after a termination signal, 1 when a port cannot be opened, 2 for invalid
// options or configuration.
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "agentkit/runtime/signals.h"
#include "device/coap/message.h"
#include "tools/devicesim/config.h"
#include "tools/devicesim/simulator.h"

namespace {

// Turns the command line into a Config, either loaded from a file or built from the quick-device
// options, starts a Simulator with it and holds the main thread until a termination signal
// arrives. Signal setup comes first, then parsing, validation and start, and each stage returns
// its own exit status before the next one runs. Standard output carries the device description,
// request lines and stop message, while errors go to standard error.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Shown by --help. The resource syntax repeats what BuildQuickConfig accepts, so a change to
// either must be carried over to the other.
constexpr const char* kDescription =
    "Simulates CoAP devices for trying the CoAP agent: each device listens on its own UDP port and\n"
    "answers GET (and PUT on writable resources) with values that change over time.\n"
    "\n"
    "Resources on the command line: --resource PATH:TYPE[:BEHAVIOUR[:ARGS]]\n"
    "  TYPE       int8 int16 int32 int64 uint8 uint16 uint32 uint64 float32 float64\n"
    "             boolean string array object\n"
    "  BEHAVIOUR  constant:VALUE\n"
    "             drift:SET_POINT,AMPLITUDE,PERIOD_S[,DECIMALS]\n"
    "             counter:START,STEP[,read|second]\n"
    "             toggle:INTERVAL_S[,FIRST]\n"
    "             random:MIN,MAX[,LENGTH]\n"
    "  e.g. --resource temperature:float64:drift:21.5,0.8,60 --resource count:uint32:counter:0,1\n"
    "Files (--config, .yaml/.yml/.json) also set faults per resource: code, silent, delay_ms;\n"
    "and observation: observable (true or false), notify_every (seconds).\n";

// Appends the newline first so that one fputs call writes the whole line; stdio locks the stream
// per call, so lines from different threads cannot mix. The flush matters when output goes to a
// pipe or file, where stdio would otherwise hold lines back in its buffer.
void PrintLine(const std::string& line) {
  const std::string text = line + "\n";
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void PrintError(const std::string& message) {
  std::fprintf(stderr, "coap-device-sim: %s\n", message.c_str());
  std::fflush(stderr);
}

// Waits for a termination signal (blocked in every thread since the start of main).
int WaitForTermination() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : agentkit::runtime::TerminationSignals()) sigaddset(&set, signal);
  const timespec slice{1, 0};
  while (true) {
    // Returns -1 when the one-second slice runs out or another signal's handler interrupts the
    // wait; both simply go round again.
    const int signal = sigtimedwait(&set, nullptr, &slice);
    if (signal > 0) return signal;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and only the wait below
  // takes the signals. A reader that goes away must not kill the simulator mid-line.
  agentkit::runtime::BlockTerminationSignals();
  ::signal(SIGPIPE, SIG_IGN);
  device::coap::Startup();

  CLI::App app{kDescription, "coap-device-sim"};
  std::string config_path;
  std::string listen = "127.0.0.1:5683";
  std::vector<std::string> resources;
  std::vector<std::string> writable;
  bool quiet = false;
  std::string psk_identity;
  std::string psk_key;
  CLI::Option* config_option =
      app.add_option("--config", config_path, "Devices from a YAML (.yaml, .yml) or JSON (.json) file");
  CLI::Option* listen_option =
      app.add_option("--listen", listen, "HOST:PORT of the one device given by options (port 0: any free port)")
          ->capture_default_str();
  // A vector option would otherwise also take the plain arguments after it. With these settings
  // each --resource takes exactly one value and repeats append, so "--resource a:int8 b:int8" is
  // refused as a stray argument.
  CLI::Option* resource_option =
      app.add_option("--resource", resources, "A resource of that device: PATH:TYPE[:BEHAVIOUR[:ARGS]] (repeatable)")
          ->type_size(1)
          ->allow_extra_args(false);
  CLI::Option* writable_option =
      app.add_option("--writable", writable, "PATH of a --resource that accepts PUT (repeatable)")
          ->type_size(1)
          ->allow_extra_args(false);
  CLI::Option* identity_option =
      app.add_option("--psk-identity", psk_identity, "Serve DTLS-PSK (coaps) to this identity only; needs --psk-key");
  CLI::Option* key_option = app.add_option("--psk-key", psk_key, "The pre-shared key (its bytes as text)");
  app.add_flag("--quiet,-q", quiet, "Do not print a line per request");
  // CLI11 makes an exclusion mutual, so one call per pair is enough; needs works one way only,
  // hence the two calls below.
  config_option->excludes(listen_option)->excludes(resource_option)->excludes(writable_option);
  config_option->excludes(identity_option)->excludes(key_option);
  identity_option->needs(key_option);
  key_option->needs(identity_option);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    PrintError(std::string(e.what()) + "\nRun with --help for more information.");
    return kExitUsage;
  }

  tools::devicesim::Config config;
  // Decided by whether --config was given, not by the text of its path; without it, listen keeps
  // its default.
  const agentkit::Error invalid = config_option->count() > 0
                                      ? tools::devicesim::LoadConfigFile(config_path, config)
                                      : tools::devicesim::BuildQuickConfig(listen, resources, writable, config);
  if (invalid) {
    PrintError(invalid.Text());
    return kExitUsage;
  }
  // The key options exclude --config, so the front device here is the one built from options. The
  // check on devices guards front(), which is undefined on an empty vector.
  if (!psk_key.empty() && !config.devices.empty()) {
    config.devices.front().pskIdentity = psk_identity;
    config.devices.front().pskKey = psk_key;
  }

  tools::devicesim::SimulatorOptions options;
  // Quiet leaves only the request log unset; the description and the stop message call PrintLine
  // directly and still appear.
  if (!quiet) options.log = PrintLine;
  tools::devicesim::SimulatorResult started = tools::devicesim::Simulator::Start(config, std::move(options));
  if (!started.ok()) {
    PrintError(started.error().Text());
    return kExitFailure;
  }
  for (const std::string& line : started.value()->Describe()) PrintLine(line);

  const int signal = WaitForTermination();
  // Destroys the simulator before the stop message, so that line is printed once the ports are
  // closed.
  started.value().reset();  // closes every port
  // The abbreviation lacks its prefix: SIGTERM gives "TERM", printed as "Stopped by SIGTERM". It
  // is null for a number without a name, which must not reach the std::string constructor.
  PrintLine(std::string("Stopped by ") + (sigabbrev_np(signal) ? "SIG" + std::string(sigabbrev_np(signal)) : "a signal"));
  return 0;
}

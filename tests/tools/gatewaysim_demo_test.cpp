// The demo's pieces as processes: coap-device-sim with the example devices, coap-gateway-sim
// with the example scenario and coap-agent between them, on free ports. Values of several data
// types reach the gateway simulator's JSON output, writes reach the device simulator, and all
// three exit 0 on SIGTERM. Also: the real agent stops at once on a wrong token, and the
// gateway simulator's own exit statuses, and its TLS through real handshakes with the agent.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/launch.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tests::support::ChildOptions;
using tests::support::ChildProcess;
using tests::support::ExitStatus;
using tests::support::Launch;
using tests::support::TempDir;

// Launches the real programs as child processes and follows them through their output, mostly the
// gateway simulator's JSON event lines. Programs start in the order in which they need each
// other's ports: devices first where there are any, then the gateway simulator, whose address
// ListeningAddress takes from its events, then the agent. WaitForEvents parses all the output anew
// as it grows, so conditions are asked of the events since the start. Stop sends SIGTERM and
// demands status 0; an agent still running is stopped before its gateway simulator.
const ExitStatus kExitedZero{true, 0, 0};
// Generous: three sanitized processes on a loaded two-core machine.
constexpr auto kLimit = 90s;

// A file that cannot be read gives an empty string and no error; ReplaceOnce then fails for want
// of its text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the one occurrence of `from` in `text`; fails the test when there is none.
void ReplaceOnce(std::string& text, const std::string& from, const std::string& to) {
  // The assertions here end only this function, not the calling test.
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << "the example no longer holds " << from;
  text.replace(at, from.size(), to);
  // The search runs on the changed text, so `to` must not itself contain `from`.
  ASSERT_EQ(text.find(from), std::string::npos) << "the example holds " << from << " more than once";
}

// The complete JSON lines of the gateway simulator's output `out`.
std::vector<json> EventsIn(const std::string& out) {
  std::vector<json> events;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // getline yields a line and reaches the end of the text at once only when that line has no
    // newline: a trailing {"event":"conn is left for a later call, when the rest may have arrived.
    if (in.eof()) break;  // a line still being written
    // With exceptions off, a line that is not JSON comes back as discarded and is skipped.
    json event = json::parse(line, nullptr, false);
    if (!event.is_discarded()) events.push_back(std::move(event));
  }
  return events;
}

// The events the gateway simulator has printed so far.
std::vector<json> Events(const ChildProcess& gateway) { return EventsIn(gateway.Stdout()); }

// Waits, as the gateway simulator's output grows, until `done` holds for its events.
bool WaitForEvents(ChildProcess& gateway, const std::function<bool(const std::vector<json>&)>& done,
                   std::chrono::milliseconds limit) {
  // The whole output is parsed at each call, so `done` sees earlier events too and needs no memory
  // of its own.
  return gateway.WaitForStdout([&](const std::string& out) { return done(EventsIn(out)); }, limit);
}

// The address from the gateway simulator's "listening" event.
std::string ListeningAddress(ChildProcess& gateway) {
  // Filled by the condition as a side effect and still empty after a timeout, which the callers
  // assert against.
  std::string address;
  WaitForEvents(
      gateway,
      [&](const std::vector<json>& events) {
        for (const auto& event : events) {
          // value() gives the default when the key is absent, so events without it pass by without
          // an error.
          if (event.value("event", "") == "listening") address = event.value("address", "");
        }
        return !address.empty();
      },
      kLimit);
  return address;
}

// Sends the signal and waits; the child's output stays readable afterwards, and the demo test
// reads the final event and the error texts only then.
void Stop(ChildProcess& child, const std::string& name) {
  ASSERT_TRUE(child.Signal(SIGTERM)) << name;
  std::optional<ExitStatus> status = child.Wait(kLimit);
  ASSERT_TRUE(status.has_value()) << name << " did not end";
  EXPECT_EQ(*status, kExitedZero) << name << "\n" << child.Stdout() << "\n" << child.Stderr();
}

TEST(GatewaySimDemo, ValuesFlowToTheGatewayAndWritesToTheDevice) {
  TempDir dir;

  // The example devices on free ports.
  std::string devices = ReadFile(EXAMPLE_DEVICES_FILE);
  ReplaceOnce(devices, "listen: 127.0.0.1:5683", "listen: 127.0.0.1:0");
  ReplaceOnce(devices, "listen: 127.0.0.1:5684", "listen: 127.0.0.1:0");
  auto deviceSim = Launch(COAP_DEVICE_SIM_BINARY, {"--config", dir.Write("devices.yaml", devices)});
  ASSERT_NE(deviceSim, nullptr);
  ASSERT_TRUE(deviceSim->WaitForStdout("meter listening on", kLimit)) << deviceSim->Stdout() << deviceSim->Stderr();
  std::map<std::string, std::string> ports;
  {
    static const std::regex listening(R"((\w+) listening on 127\.0\.0\.1:(\d+))");
    const std::string out = deviceSim->Stdout();
    for (std::sregex_iterator it(out.begin(), out.end(), listening), end; it != end; ++it) {
      ports[(*it)[1]] = (*it)[2];
    }
  }
  ASSERT_EQ(ports.size(), 2u) << deviceSim->Stdout();

  // The example scenario pointed at them.
  std::string scenario = ReadFile(EXAMPLE_SCENARIO_FILE);
  // Ports are pasted in as text: if the thermostat got 40211, "port: 5683" becomes "port: 40211".
  ReplaceOnce(scenario, "address: {ip: 127.0.0.1, port: 5683}", "address: {ip: 127.0.0.1, port: " + ports["thermostat"] + "}");
  ReplaceOnce(scenario, "address: {ip: 127.0.0.1, port: 5684}", "address: {ip: 127.0.0.1, port: " + ports["meter"] + "}");
  // The token matches the agent's below, and --json makes the output one event a line, which
  // EventsIn relies on.
  auto gatewaySim = Launch(COAP_GATEWAY_SIM_BINARY, {"--listen", "127.0.0.1:0", "--scenario",
                                                     dir.Write("scenario.yaml", scenario), "--token", "demo-token",
                                                     "--json"});
  ASSERT_NE(gatewaySim, nullptr);
  const std::string gateway = ListeningAddress(*gatewaySim);
  ASSERT_FALSE(gateway.empty()) << gatewaySim->Stdout() << gatewaySim->Stderr();

  auto agent = Launch(COAP_AGENT_BINARY, {"--id", "demo-agent", "--token", "demo-token", "--gateway", gateway});
  ASSERT_NE(agent, nullptr);

  // A READ of every property, each with a value of its type; both writes confirmed.
  auto readOf = [](const std::vector<json>& events, const std::string& property) -> const json* {
    // Gives the first READ of the property, or null. The pointer leads into the vector passed in,
    // so it must not outlive that vector.
    for (const auto& event : events) {
      if (event.value("event", "") == "delta" && event.value("type", "") == "READ" &&
          event.value("property", "") == property) {
        return &event["value"];
      }
    }
    return nullptr;
  };
  auto wrote = [](const std::vector<json>& events, const std::string& property, const json& value) {
    for (const auto& event : events) {
      // A WROTE with another value does not count: the setpoint must come back as 23, not merely
      // be confirmed.
      if (event.value("event", "") == "delta" && event.value("type", "") == "WROTE" &&
          event.value("property", "") == property && event["value"] == value) {
        return true;
      }
    }
    return false;
  };
  const std::vector<std::string> properties = {"temperature", "setpoint", "heating", "mode",
                                               "energy",      "status",   "samples"};
  const bool flowed = WaitForEvents(
      *gatewaySim,
      [&](const std::vector<json>& events) {
        for (const auto& property : properties) {
          if (!readOf(events, property)) return false;
        }
        return wrote(events, "setpoint", 23) && wrote(events, "mode", "eco");
      },
      kLimit);
  // The vectors the condition saw are gone, so the pointers below need this one. It is taken after
  // the wait and holds at least the events that satisfied it; with `flowed` asserted, readOf finds
  // each of the seven properties.
  const std::vector<json> events = Events(*gatewaySim);
  ASSERT_TRUE(flowed) << gatewaySim->Stdout() << "\n--- agent:\n" << agent->Stdout();

  const json* temperature = readOf(events, "temperature");
  EXPECT_TRUE(temperature->is_number()) << *temperature;
  EXPECT_GT(temperature->get<double>(), 20.0);
  EXPECT_LT(temperature->get<double>(), 23.0);
  // A JSON 21.0 would fail here: an int32 has to arrive as an integer.
  EXPECT_TRUE(readOf(events, "setpoint")->is_number_integer()) << *readOf(events, "setpoint");
  EXPECT_TRUE(readOf(events, "heating")->is_boolean()) << *readOf(events, "heating");
  // readOf takes the first READ, so one that follows the write of "eco" does not change this.
  EXPECT_EQ(*readOf(events, "mode"), "auto");
  EXPECT_GE(readOf(events, "energy")->get<double>(), 1000.0);
  EXPECT_EQ(*readOf(events, "status"), json::parse(R"({"state":"ok","firmware":"1.4.2","phases":3})"));
  EXPECT_TRUE(readOf(events, "samples")->is_array()) << *readOf(events, "samples");
  EXPECT_EQ(readOf(events, "samples")->size(), 4u);

  // The agent connected with its identity, without its token on show; both things came online.
  bool connected = false, online1 = false, online2 = false, connectAnswered = false;
  for (const auto& event : events) {
    const std::string kind = event.value("event", "");
    if (kind == "connected") connected = event.value("agent", "") == "demo-agent";
    // These flags are set and not cleared again, so a thing that came online once counts. An id
    // other than 1 sets online2.
    if (kind == "state" && event.value("status", "") == "online") {
      (event.value("thing", 0) == 1 ? online1 : online2) = true;
    }
    if (kind == "action" && event.value("id", "") == "connect-thermostat") {
      connectAnswered = event.value("status", "") == "SUCCESS";
    }
  }
  EXPECT_TRUE(connected);
  EXPECT_TRUE(online1 && online2);
  EXPECT_TRUE(connectAnswered);
  // The token came in on the command line and with the agent's connection, yet must appear nowhere
  // in the output.
  EXPECT_EQ(gatewaySim->Stdout().find("demo-token"), std::string::npos);

  // The writes reached the device as PUTs.
  EXPECT_TRUE(deviceSim->WaitForStdout("PUT /setpoint \"23\"", kLimit)) << deviceSim->Stdout();
  // The log puts quotes around the payload text, so the integer 23 appears quoted just as eco
  // does.
  EXPECT_TRUE(deviceSim->WaitForStdout("PUT /mode \"eco\"", kLimit)) << deviceSim->Stdout();

  // The agent stops while the gateway simulator still runs; the other way round, the stream would
  // not end by the agent's doing and the wait below would time out.
  Stop(*agent, "coap-agent");
  EXPECT_TRUE(WaitForEvents(
      *gatewaySim,
      [](const std::vector<json>& all) {
        for (const auto& event : all) {
          if (event.value("event", "") == "stream-end" && event.value("by", "") == "agent") return true;
        }
        return false;
      },
      kLimit))
      << gatewaySim->Stdout();
  Stop(*gatewaySim, "coap-gateway-sim");
  Stop(*deviceSim, "coap-device-sim");
  EXPECT_EQ(Events(*gatewaySim).back().value("event", ""), "stopped");
  EXPECT_EQ(agent->Stderr(), "");
  EXPECT_EQ(gatewaySim->Stderr(), "");
  EXPECT_EQ(deviceSim->Stderr(), "");
}

// A wrong token ends the agent at once instead of letting it back off and retry.
TEST(GatewaySimDemo, WrongTokenStopsTheAgentAtOnce) {
  // The example scenario is used unchanged, with its fixed device ports, and no device runs: the
  // agent is refused before any of it matters.
  auto gatewaySim = Launch(COAP_GATEWAY_SIM_BINARY, {"--listen", "127.0.0.1:0", "--scenario", EXAMPLE_SCENARIO_FILE,
                                                     "--token", "right-token", "--json"});
  ASSERT_NE(gatewaySim, nullptr);
  const std::string gateway = ListeningAddress(*gatewaySim);
  ASSERT_FALSE(gateway.empty()) << gatewaySim->Stdout() << gatewaySim->Stderr();

  // Taken before the launch, so the agent's own start counts towards the 30 seconds.
  const auto started = std::chrono::steady_clock::now();
  auto agent = Launch(COAP_AGENT_BINARY, {"--id", "demo-agent", "--token", "wrong-token", "--gateway", gateway});
  ASSERT_NE(agent, nullptr);
  std::optional<ExitStatus> status = agent->Wait(kLimit);
  ASSERT_TRUE(status.has_value()) << agent->Stdout();
  EXPECT_EQ(*status, (ExitStatus{true, 1, 0})) << "a refused token ends the run with an error";
  // Far below the first back-off waits that a retried failure would add up to.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  const std::string out = agent->Stdout();
  // The tabs make this match a whole column of the log line and not part of a longer message.
  EXPECT_NE(out.find("\tAgent error\t"), std::string::npos) << out;
  EXPECT_NE(out.find("code = FailedPrecondition desc = unknown agent token"), std::string::npos) << out;

  std::vector<json> events = Events(*gatewaySim);
  size_t refused = 0;
  for (const auto& event : events) {
    EXPECT_NE(event.value("event", ""), "connected") << event.dump();
    if (event.value("event", "") != "refused") continue;
    ++refused;
    EXPECT_EQ(event.value("agent", ""), "demo-agent");
    // The same status the agent prints as FailedPrecondition, in the gateway simulator's spelling.
    EXPECT_EQ(event.value("code", ""), "FAILED_PRECONDITION");
    EXPECT_EQ(event.value("reason", ""), "unknown agent token");
  }
  // Exactly one: a retry would have left a second refusal.
  EXPECT_EQ(refused, 1u) << gatewaySim->Stdout();
  EXPECT_EQ(gatewaySim->Stdout().find("wrong-token"), std::string::npos);

  ASSERT_TRUE(gatewaySim->Signal(SIGINT));
  status = gatewaySim->Wait(kLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, kExitedZero) << gatewaySim->Stderr();
}

// Status 2 stands for options that are wrong in themselves, status 1 for a scenario, certificate
// file or address that fails when it is used.
TEST(GatewaySimDemo, GatewaySimExitStatuses) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error;
  };
  // An empty error means that the message is not checked. Two rows go beyond the last port: 600
  // ports from 65000 end at 65599, and 537 end at 65000 + 537 - 1 = 65536, one too far; 536 would
  // just fit.
  const std::vector<Case> cases = {
      {{"--scenario", dir.Write("bad.yaml", "timeline: [{action: connect, thing: 9}]")},
       1,
       "coap-gateway-sim: scenario file " + dir.Path() + "/bad.yaml: timeline[0].thing: unknown thing 9\n"},
      {{"--scenario", dir.Path() + "/none.json"}, 1, "coap-gateway-sim: scenario file " + dir.Path() + "/none.json: cannot be read\n"},
      {{"--listen", "localhost"}, 2, "coap-gateway-sim: --listen must be HOST:PORT, not \"localhost\"\n"},
      {{"--listen", "127.0.0.1:70000"}, 2, "coap-gateway-sim: --listen must be HOST:PORT, not \"127.0.0.1:70000\"\n"},
      {{"--no-such-option"}, 2, ""},
      {{"--tls-client-ca", dir.Path() + "/ca.pem"}, 2, "coap-gateway-sim: --tls-client-ca needs --tls-cert and --tls-key\n"},
      {{"--tls-cert", dir.Path() + "/cert.pem"}, 2, "coap-gateway-sim: --tls-cert and --tls-key go together\n"},
      {{"--things", "1", "--device-ports", "0"}, 2, ""},
      {{"--things", "1", "--device-ports", "64513"}, 2, ""},
      {{"--things", "1", "--device", "127.0.0.1:65000", "--device-ports", "600"},
       2,
       "coap-gateway-sim: --device-ports 600 from port 65000 goes beyond port 65535\n"},
      {{"--things", "1", "--device", "127.0.0.1:65000", "--device-ports", "537"},
       2,
       "coap-gateway-sim: --device-ports 537 from port 65000 goes beyond port 65535\n"},
      {{"--things", "1", "--tls-cert", "c.pem", "--tls-key", "k.pem"},
       2,
       "coap-gateway-sim: the TLS options serve the scenario mode, not --things\n"},
      {{"--tls-cert", dir.Path() + "/none.pem", "--tls-key", dir.Path() + "/none.key"},
       1,
       "coap-gateway-sim: cannot read the tls-cert file " + dir.Path() + "/none.pem: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    ChildOptions options;
    options.args = c.args;
    tests::support::RunResult result = tests::support::Run(COAP_GATEWAY_SIM_BINARY, options, kLimit);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, (ExitStatus{true, c.code, 0})) << c.args[0] << "\n" << result.err;
    if (!c.error.empty()) {
      EXPECT_EQ(result.err, c.error);
    }
    EXPECT_EQ(result.out, "");
  }

  // A port in use is reported, not shared.
  auto first = Launch(COAP_GATEWAY_SIM_BINARY, {"--listen", "127.0.0.1:0", "--json"});
  ASSERT_NE(first, nullptr);
  // The address holds the port really taken, not the 0 asked for, so the second simulator asks for
  // the very same one.
  const std::string address = ListeningAddress(*first);
  ASSERT_FALSE(address.empty());
  ChildOptions options;
  options.args = {"--listen", address};
  tests::support::RunResult result = tests::support::Run(COAP_GATEWAY_SIM_BINARY, options, kLimit);
  EXPECT_EQ(result.status, (ExitStatus{true, 1, 0})) << result.out << result.err;
  EXPECT_NE(result.err.find("cannot listen on " + address), std::string::npos) << result.err;
  // Stopped only now: it has to hold the port during the second run.
  Stop(*first, "coap-gateway-sim");
}

// The simulator's TLS options through real handshakes: the agent is served over TLS and mutual
// TLS, and an agent without a client certificate is refused with the handshake's reason.
TEST(GatewaySimDemo, ServesTlsAndRequiresClientCertificatesWhenAsked) {
  const tests::support::TestCertificates& certs = tests::support::SharedCertificates();
  // A failure to make the certificates ends the test here, before their paths are used.
  ASSERT_EQ(certs.Error(), "");
  const std::vector<std::string> server = {"--tls-cert", certs.Server().cert.path, "--tls-key", certs.Server().key.path};
  const std::vector<std::string> clientCert = {"--tls-cert", certs.Client().cert.path, "--tls-key",
                                               certs.Client().key.path};
  struct Case {
    std::string name;
    bool requireClientCerts;
    bool agentOffersCert;
    std::string transport;  // as the simulator reports it
    bool served;
  };
  const std::vector<Case> cases = {
      {"TLS", false, false, "TLS", true},
      {"mutual TLS", true, true, "mutual TLS", true},
      {"mutual TLS, agent without a certificate", true, false, "mutual TLS", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--json"};
    args.insert(args.end(), server.begin(), server.end());
    // One CA serves both directions: here the simulator checks the client's certificate against
    // it, and through --tls-ca the agent checks the simulator's.
    if (c.requireClientCerts) args.insert(args.end(), {"--tls-client-ca", certs.Ca().path});
    auto gatewaySim = Launch(COAP_GATEWAY_SIM_BINARY, args);
    ASSERT_NE(gatewaySim, nullptr);
    const std::string gateway = ListeningAddress(*gatewaySim);
    ASSERT_FALSE(gateway.empty()) << gatewaySim->Stdout() << gatewaySim->Stderr();
    // ListeningAddress returned an address, so there is at least one event; the transport must be
    // on the first.
    EXPECT_EQ(Events(*gatewaySim).front().value("transport", ""), c.transport);

    std::vector<std::string> agentArgs = {"--id", "tls-agent", "--token", "t", "--gateway", gateway,
                                          "--tls-ca", certs.Ca().path};
    if (c.agentOffersCert) agentArgs.insert(agentArgs.end(), clientCert.begin(), clientCert.end());
    auto agent = Launch(COAP_AGENT_BINARY, agentArgs);
    ASSERT_NE(agent, nullptr);
    if (c.served) {
      EXPECT_TRUE(WaitForEvents(
          *gatewaySim,
          [](const std::vector<json>& events) {
            for (const auto& event : events) {
              // The first connection decides: one from another agent makes the condition false for
              // good.
              if (event.value("event", "") == "connected") return event.value("agent", "") == "tls-agent";
            }
            return false;
          },
          kLimit))
          << gatewaySim->Stdout() << agent->Stdout();
    } else {
      // The agent's output has to show the reason, as the agent keeps running. Unlike after a
      // wrong token it does not exit by itself, so Stop below still finds it and expects status 0.
      EXPECT_TRUE(agent->WaitForStdout("TLS handshake failed: the gateway requires a client certificate", kLimit))
          << agent->Stdout();
      for (const auto& event : Events(*gatewaySim)) EXPECT_NE(event.value("event", ""), "connected");
    }
    Stop(*agent, "coap-agent");
    Stop(*gatewaySim, "coap-gateway-sim");
  }
}

}  // namespace

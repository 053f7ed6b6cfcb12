// The coap-device-sim program as a child process: devices from a file or from options, read and
// written with the agent's CoAP client, request lines on standard output, exit statuses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "agentkit/runtime/scope.h"
#include "device/coap/connection.h"
#include "tests/support/coap_client.h"
#include "tests/support/child_process.h"
#include "tests/support/launch.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/decode.h"

namespace {

using agentkit::runtime::Scope;
using device::coap::RequestResult;
using std::chrono::milliseconds;
using tests::support::ChildOptions;
using tests::support::ChildProcess;
using tests::support::ExitStatus;
using tests::tools::Decode;

// Runs the simulator binary as a child process and judges it from outside, by its CoAP answers,
// its output streams and its exit status. Where a test needs answers, StartSim launches the
// program, Listening reads the ports the system picked from the start-up lines, and Request dials
// one of those addresses anew for each exchange. Start-ups that must fail go through Run instead,
// which returns status and output in one result.
constexpr auto kWait = std::chrono::seconds(20);

device::coap::Settings Fast() {
  device::coap::Settings s;
  s.ackTimeout = milliseconds(200);
  s.retransmitStep = milliseconds(100);
  s.maxRetransmit = 3;
  s.responseLimit = milliseconds(3000);
  return s;
}

// A null `body` makes a GET; a pointer to a string, even an empty one, makes a PUT. A dial that
// fails is returned as the result's error, so callers have one place to look.
RequestResult Request(const std::string& address, const std::string& path, const std::string* body = nullptr) {
  auto dialled = device::coap::Connection::Dial(tests::support::TestShard(), Fast(), address);
  if (!dialled.ok()) return dialled.error();
  device::coap::Connection& c = **dialled;
  RequestResult result = body ? tests::support::Put(c, path, 0, {reinterpret_cast<const uint8_t*>(body->data()), body->size()})
                              : tests::support::Get(c, path);
  c.Close(agentkit::runtime::ErrCanceled);
  return result;
}

std::unique_ptr<ChildProcess> StartSim(std::vector<std::string> args) {
  return tests::support::Launch(COAP_DEVICE_SIM_BINARY, std::move(args));
}

// The address of each device by name, from the start-up lines ("meter listening on 127.0.0.1:40211").
// The resource lines follow the device line in the same burst: a line counts once it has ended.
std::map<std::string, std::string> Listening(ChildProcess& child, const std::string& last_device) {
  static const std::regex line(R"((\S+) listening on (\S+)\n)");
  std::map<std::string, std::string> out;
  const auto listed = [&](const std::string& text) {
    out.clear();
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) out[(*it)[1]] = (*it)[2];
    // Devices listed before `last_device` are in the map by then; naming an earlier one could
    // return before the later lines are out.
    return out.count(last_device) > 0;
  };
  // Not fatal: after a timeout the caller gets the devices seen so far, which is why the tests
  // assert the map's size before they call at().
  EXPECT_TRUE(child.WaitForStdout(listed, kWait)) << child.Stdout() << child.Stderr();
  return out;
}

TEST(DeviceSimProcessTest, DevicesFromAFileAnswerAndLogAndSigtermEndsWithStatusZero) {
  tests::support::TempDir dir;
  const std::string config = dir.Write("devices.yaml", R"(
devices:
  - name: thermostat
    listen: 127.0.0.1:0
    resources:
      - {path: temperature, type: float64, behaviour: drift, set_point: 21.5, amplitude: 0.8, period: 60}
      - {path: setpoint, type: int32, value: 21, writable: true}
  - name: meter
    listen: 127.0.0.1:0
    resources:
      - {path: energy, type: uint64, behaviour: counter, start: 1000, step: 5}
      - {path: relay, type: boolean, code: "4.04"}
)");
  auto child = StartSim({"--config", config});
  ASSERT_TRUE(child);
  const auto at = Listening(*child, "meter");
  ASSERT_EQ(at.size(), 2u) << child->Stdout();
  const std::string thermostat = at.at("thermostat"), meter = at.at("meter");

  const RequestResult temperature = Request(thermostat, "temperature");
  ASSERT_FALSE(temperature.error()) << temperature.error().Text();
  const long double value =
      tests::tools::Number(Decode(agentkit::kinds::kFloat64, std::string(temperature->BodyText())));
  // The drift may be anywhere in its period, so the whole band counts: 21.5 - 0.8 = 20.7 up to
  // 21.5 + 0.8 = 22.3.
  EXPECT_TRUE(value >= 20.7L && value <= 22.3L) << temperature->BodyText();
  // The counter starts at 1000 and moves by 5 with a read, so the order of these two requests
  // matters.
  EXPECT_EQ(Request(meter, "energy")->BodyText(), "1000");
  EXPECT_EQ(Request(meter, "energy")->BodyText(), "1005");
  // A CoAP code holds its class in the top three bits and its detail in the lower five: 4.04 is 4
  // * 32 + 4 = 132, and the 2.04 of a write is 2 * 32 + 4 = 68.
  EXPECT_EQ(Request(meter, "relay")->code, 132);
  const std::string written = "25";
  EXPECT_EQ(Request(thermostat, "setpoint", &written)->code, 68);
  EXPECT_EQ(Request(thermostat, "setpoint")->BodyText(), "25");

  // A request line may reach this process after the answer does, hence the waits. The GET of
  // setpoint was the last request, so once its line is there the earlier ones can be looked up in
  // one copy of the output.
  EXPECT_TRUE(child->WaitForStdout("thermostat " + thermostat + " PUT /setpoint \"25\" -> 2.04\n", kWait)) << child->Stdout();
  EXPECT_TRUE(child->WaitForStdout("thermostat " + thermostat + " GET /setpoint -> 2.05 \"25\"\n", kWait)) << child->Stdout();
  const std::string out = child->Stdout();
  EXPECT_NE(out.find("meter " + meter + " GET /energy -> 2.05 \"1005\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("meter " + meter + " GET /relay -> 4.04\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  /temperature float64, drift around 21.5 by 0.8 over 60 s\n"), std::string::npos) << out;

  ASSERT_TRUE(child->Signal(SIGTERM));
  const auto status = child->Wait(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{true, 0, 0})) << child->Stderr();
  EXPECT_TRUE(child->Stdout().ends_with("Stopped by SIGTERM\n")) << child->Stdout();
  EXPECT_EQ(child->Stderr(), "");
  // The loopback interface reports a datagram to a closed UDP port back to the sender, so this
  // fails as refused rather than as a timeout.
  const RequestResult after = Request(meter, "energy");
  ASSERT_TRUE(after.error()) << "the ports are closed";
  EXPECT_NE(after.error().Text().find("refused"), std::string::npos) << after.error().Text();
}

// Without a configuration file the one device is called "device", the name Listening waits for.
// The start-up lines appear in spite of --quiet, and the test depends on that to learn the port.
TEST(DeviceSimProcessTest, AQuickDeviceFromOptionsQuietAndSigint) {
  auto child = StartSim({"--listen", "127.0.0.1:0", "--resource", "temp:float32:drift:21.5,0.8,60", "--resource",
                         "level:int32:constant:3", "--writable", "level", "--quiet"});
  ASSERT_TRUE(child);
  const auto at = Listening(*child, "device");
  ASSERT_EQ(at.size(), 1u) << child->Stdout();
  const std::string address = at.at("device");
  Decode(agentkit::kinds::kFloat32, std::string(Request(address, "temp")->BodyText()));
  const std::string written = "-4";
  EXPECT_EQ(Request(address, "level", &written)->code, 68);
  EXPECT_EQ(Request(address, "level")->BodyText(), "-4");
  // 4 * 32 + 5 = 133 is 4.05, Method Not Allowed: --writable named only `level`.
  EXPECT_EQ(Request(address, "temp", &written)->code, 133) << "not writable";

  ASSERT_TRUE(child->Signal(SIGINT));
  const auto status = child->Wait(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{true, 0, 0})) << child->Stderr();
  const std::string out = child->Stdout();
  EXPECT_EQ(out.find(" GET "), std::string::npos) << "--quiet prints no request lines:\n" << out;
  EXPECT_NE(out.find("  /level int32, constant 3, writable\n"), std::string::npos) << out;
}

TEST(DeviceSimProcessTest, InvalidOptionsAndConfigurationsExitWithStatusTwo) {
  tests::support::TempDir dir;
  // Also used by the row that adds --resource, where the expected message is about the clash of
  // options and not about int9: that check must come before the file's content is judged.
  const std::string bad = dir.Write("bad.yaml", "devices:\n  - name: x\n    resources: [{path: t, type: int9}]\n");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "no resources: give at least one --resource"},
      {{"--config", bad}, "device \"x\": resource \"t\": unknown type \"int9\""},
      {{"--config", dir.Path() + "/missing.json"}, "missing.json: cannot be read"},
      {{"--resource", "t:int8:constant:999"}, "value 999 is out of range for int8"},
      {{"--config", bad, "--resource", "t:int8"}, "excludes"},
      {{"--listen", "nowhere", "--resource", "t:int8"}, "listen address \"nowhere\""},
      {{"--frobnicate"}, "frobnicate"},
  };
  for (const auto& c : cases) {
    ChildOptions options;
    options.args = c.args;
    const tests::support::RunResult run = tests::support::Run(COAP_DEVICE_SIM_BINARY, options, kWait);
    EXPECT_EQ(run.status, (ExitStatus{true, 2, 0})) << c.message << "\n" << run.err;
    EXPECT_EQ(run.err.rfind("coap-device-sim: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "") << c.message;
  }
  ChildOptions help;
  help.args = {"--help"};
  const tests::support::RunResult run = tests::support::Run(COAP_DEVICE_SIM_BINARY, help, kWait);
  EXPECT_EQ(run.status, (ExitStatus{true, 0, 0}));
  EXPECT_NE(run.out.find("--resource PATH:TYPE[:BEHAVIOUR[:ARGS]]"), std::string::npos) << run.out;
}

TEST(DeviceSimProcessTest, APortInUseExitsWithStatusOne) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays zero from the initialiser, so bind picks a free one and getsockname reads it
  // back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  ChildOptions options;
  options.args = {"--listen", address, "--resource", "t:int8"};
  // The socket must stay open during the run, as closing it would free the port and let the
  // simulator start.
  const tests::support::RunResult run = tests::support::Run(COAP_DEVICE_SIM_BINARY, options, kWait);
  ::close(fd);
  EXPECT_EQ(run.status, (ExitStatus{true, 1, 0})) << run.err;
  EXPECT_EQ(run.err, "coap-device-sim: device \"device\": cannot listen on " + address + ": Address already in use\n");
}

}  // namespace

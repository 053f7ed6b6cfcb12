// Service discovery: a device's /.well-known/core decides which properties without an "observe"
// attribute are observed. Against the simulated device (which lists its resources, `obs` on the
// observable ones), libcoap's example server and its DTLS build.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "agentkit/logger/logger.h"
#include "agentkit/runtime/scope.h"
#include "device/coap_device.h"
#include "device/configuration.h"
#include "device/metrics.h"
#include "tests/support/child_process.h"
#include "tests/support/coap_profiles.h"
#include "tests/support/device_calls.h"
#include "tests/support/dtls_coap_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/poll_until.h"
#include "tests/support/recording_readings.h"
#include "tests/support/records.h"
#include "tools/devicesim/simulated_device.h"

namespace device {
namespace {

using namespace std::chrono_literals;
using agentkit::runtime::Scope;
using namespace tests::support;

constexpr int32_t kFloat = 12;
constexpr int32_t kString = 9;

Members DiscoveryMembers(const std::string& ip, uint16_t port, bool discovery) {
  return With(ValidMembers(ip, port, 1000), "service-discovery", Bool(discovery));
}

gateway::Property PropertyAt(const std::string& name, int32_t type, const std::string& path,
                             std::optional<bool> observe) {
  Members attributes{{"path", Text(path)}};
  if (observe) attributes["observe"] = Bool(*observe);
  return MakeProperty(name, type, attributes);
}

// The paths the device was asked to register observations of (a GET with Observe = 0).
std::set<std::string> Registered(const tools::devicesim::SimulatedDevice& peer) {
  std::set<std::string> paths;
  for (const auto& request : peer.Requests()) {
    if (request.code == 1 && request.observe == 0u) paths.insert(request.path);
  }
  return paths;
}

size_t ListingsAsked(const tools::devicesim::SimulatedDevice& peer) {
  size_t asked = 0;
  for (const auto& request : peer.Requests()) asked += request.path == ".well-known/core" ? 1 : 0;
  return asked;
}

// The device under test owns "temp" (observable), "count" (not) and no "ghost"; the thing's
// properties have those paths and the attributes of the case.
TEST(DiscoveryTest, WhatTheDeviceListsDecidesUnlessTheAttributesSay) {
  struct Case {
    const char* name;
    bool discovery;
    bool listing;  // the device serves /.well-known/core
    std::optional<bool> tempObserve;
    std::optional<bool> countObserve;
    std::set<std::string> registered;
    int64_t byDiscovery;  // the gauge's change
    bool warnsGhost;      // "Property not offered by the device" for "ghost"
  } cases[] = {
      {"the flag off: nothing asked, all polled", false, true, {}, {}, {}, 0, false},
      {"listed with obs: observed", true, true, {}, {}, {"temp"}, 1, true},
      {"\"observe\": false wins over obs", true, true, false, {}, {}, 0, true},
      {"\"observe\": true wins over no obs", true, true, {}, true, {"temp", "count"}, 1, true},
      {"no listing (4.04): as without the flag", true, false, {}, {}, {}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = CaptureLog(/*debug=*/true);
    auto opened = tools::devicesim::SimulatedDevice::Open({.wellKnownCore = c.listing});
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    auto& peer = *opened.value();
    peer.SetResource("temp", {.payload = "21.5", .observable = true});
    peer.SetResource("count", {.payload = "7"});
    agentkit::runtime::ManualTime time;
    agentkit::runtime::EventLoop loop("test-io", time);
    auto readings = std::make_shared<RecordingReadings>();
    const int64_t gauge = Metrics().observedByDiscovery.Value();
    auto device = NewCoapDevice(7, Env(loop, FastCoapOneRetry()), agentkit::logger::Logger(),
                                readings->Handler());
    ASSERT_TRUE(device->SaveConfiguration(MakeConfig(DiscoveryMembers("127.0.0.1", peer.Port(), c.discovery))));
    ASSERT_TRUE(device->SaveProperty(PropertyAt("temp", kFloat, "temp", c.tempObserve)));
    ASSERT_TRUE(device->SaveProperty(PropertyAt("count", kFloat, "/count", c.countObserve)));
    ASSERT_TRUE(device->SaveProperty(PropertyAt("ghost", kFloat, "ghost", std::nullopt)));
    ASSERT_FALSE(ConnectNow(*device));

    // The first poll's GETs, and the listing's when the flag is on, reach the device at once.
    ASSERT_TRUE(PollUntil([&] { return ListingsAsked(peer) == (c.discovery ? 1u : 0u); }, 5s));
    if (c.discovery && c.listing) {
      ASSERT_TRUE(log->WaitFor("Device resources discovered", 1, 5s));
    }
    if (!c.registered.empty()) {
      EXPECT_TRUE(PollUntil([&] { return Registered(peer) == c.registered; }, 5s)) << Registered(peer).size();
    }
    // What the listing changes has been asked for by now; nothing else follows.
    time.Advance(0s);
    EXPECT_EQ(Registered(peer), c.registered);
    EXPECT_EQ(Metrics().observedByDiscovery.Value() - gauge, c.byDiscovery);
    EXPECT_EQ(log->WithMessage("Property not offered by the device").size(), c.warnsGhost ? 1u : 0u);
    if (c.warnsGhost) {
      EXPECT_NE(log->WithMessage("Property not offered by the device")[0].find(R"("path": "ghost")"),
                std::string::npos);
    }
    if (c.discovery && !c.listing) {
      EXPECT_TRUE(log->WaitFor("Service discovery found nothing", 1, 5s));
    }
    EXPECT_FALSE(device->Disconnect());
    EXPECT_EQ(Metrics().observedByDiscovery.Value(), gauge) << "a disconnected thing observes nothing";
  }
}

// libcoap's example server lists `time` with obs: a property with nothing but the path is
// observed through discovery alone, its notifications arriving without polls; the same over DTLS.
TEST(DiscoveryTest, LibcoapServersTimeIsObservedThroughDiscoveryAlone) {
  if (!DtlsServersInstalled()) GTEST_SKIP() << "libcoap3-bin is not installed";
  struct Case {
    const char* name;
    bool secured;
  } cases[] = {{"plain, coap-server-openssl's plain port", false}, {"DTLS-PSK, coap-server-openssl", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DtlsCoapServer server(DtlsServerOptions{.pskKey = "discovery-key-1"});
    ASSERT_EQ(server.Error(), "");
    agentkit::runtime::EventLoop loop("test-io");
    coap::Settings settings = FastCoap(2, 5000ms, 2000ms);
    auto readings = std::make_shared<RecordingReadings>();
    auto device = NewCoapDevice(7, Env(loop, settings), agentkit::logger::Logger(), readings->Handler());
    const uint16_t port = c.secured ? static_cast<uint16_t>(server.Port() + 1) : server.Port();
    Members members = With(ValidMembers("127.0.0.1", port, 3600000), "service-discovery", Bool(true));
    if (c.secured) {
      members["security"] = Struct({{"mode", Text("psk")}, {"identity", Text("agent")}, {"key", Text("discovery-key-1")}});
    }
    ASSERT_TRUE(device->SaveConfiguration(MakeConfig(members)));
    ASSERT_TRUE(device->SaveProperty(PropertyAt("time", kString, "time", std::nullopt)));
    const int64_t gauge = Metrics().observedByDiscovery.Value();
    ASSERT_FALSE(ConnectNow(*device, 15s));
    // The first poll, then (an hour before the next poll) the registration's answer and a
    // notification a second.
    for (int i = 0; i < 4; ++i) {
      auto reading = readings->Next(5s);
      ASSERT_TRUE(reading) << "reading " << i;
      ASSERT_FALSE(reading->error) << reading->error.Text();
      ASSERT_TRUE(reading->values && reading->values->contains("time"));
    }
    EXPECT_EQ(Metrics().observedByDiscovery.Value() - gauge, 1);
    EXPECT_FALSE(device->Disconnect());
  }
}

}  // namespace
}  // namespace device

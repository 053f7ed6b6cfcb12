// A thing's "address" in every host form the gateway may send: IPv4, IPv6 bare and in
// brackets, a scoped IPv6 address, a name, and an empty host. Each either connects to a test
// device listening on its family (proved by a read that reaches the device) or fails with its
// message.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "agentkit/runtime/queue.h"
#include "agentkit/runtime/scope.h"
#include "device/coap_device.h"
#include "tests/support/device_calls.h"
#include "tests/support/coap_profiles.h"
#include "tests/support/coap_test_device.h"
#include "tests/support/records.h"

namespace device {
namespace {

using agentkit::runtime::Scope;
using agentkit::runtime::ScopePtr;
using namespace tests::support;
using namespace std::chrono_literals;

// A link-local IPv6 address of this host with its zone ("fe80::fc00:ff:fe00:1%eth0"), if any.
std::optional<std::string> LinkLocalAddress() {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (const ifaddrs* a = all; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET6) continue;
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
    if (!IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    found = std::string(text) + "%" + a->ifa_name;
  }
  freeifaddrs(all);
  return found;
}

// Stands for the host's link-local address in a case.
const std::string kLinkLocal = "<link-local>";

struct Case {
  std::string name;
  std::string ip;          // the "ip" member of the thing's address
  std::string listenOn;    // where the test device listens; empty for no device
  std::string error;       // what Connect fails with; empty when it connects
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class DeviceAddressTest : public ::testing::TestWithParam<Case> {
 protected:
  // Declared first, destroyed last: the device is gone before its loop.
  coap::EventLoop loop_{"test-io"};
  ScopePtr scope_ = Scope::Root();
  agentkit::runtime::Queue<Reading> readings_{agentkit::runtime::kUnbounded};
  std::shared_ptr<Device> device_ =
      NewCoapDevice(7, Env(loop_, FastCoapOneRetry()), agentkit::logger::Logger(),
                    [this](Device&, Reading reading, std::shared_ptr<const void>) { readings_.Put(std::move(reading)); });
};

TEST_P(DeviceAddressTest, ConnectsOrFailsWithItsMessage) {
  const Case& c = GetParam();
  std::string ip = c.ip;
  std::string listenOn = c.listenOn;
  if (ip == kLinkLocal) {
    std::optional<std::string> linkLocal = LinkLocalAddress();
    if (!linkLocal) GTEST_SKIP() << "this host has no link-local IPv6 address";
    ip = listenOn = *linkLocal;
  }
  std::unique_ptr<CoapTestDevice> peer;
  uint16_t port = 5683;
  if (!listenOn.empty()) {
    peer = std::make_unique<CoapTestDevice>(0, listenOn);
    peer->SetResource("temp", {.payload = "21.5"});
    port = peer->Port();
  }
  ASSERT_TRUE(device_->SaveConfiguration(MakeConfig(ValidMembers(ip, port, 3600000))));
  ASSERT_TRUE(device_->SaveProperty(PathProperty("temp", 12, "temp")));

  agentkit::Error err = ConnectNow(*device_);
  if (!c.error.empty()) {
    ASSERT_TRUE(err);
    const std::string want = c.error.find("{port}") == std::string::npos
                                 ? c.error
                                 : c.error.substr(0, c.error.find("{port}")) + std::to_string(port) +
                                       c.error.substr(c.error.find("{port}") + 6);
    EXPECT_EQ(err.Text(), want);
    EXPECT_FALSE(device_->IsConnected());
    return;
  }
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(device_->IsConnected());
  std::optional<Reading> read = readings_.Take(Scope::WithTimeout(scope_, std::chrono::seconds(5)));
  ASSERT_TRUE(read.has_value());
  ASSERT_FALSE(read->error) << read->error.Text();
  EXPECT_EQ(read->values->at("temp"), agentkit::protoutils::NativeValue(21.5));
  EXPECT_FALSE(peer->Requests().empty());
  EXPECT_FALSE(device_->Disconnect());
}

INSTANTIATE_TEST_SUITE_P(
    HostForms, DeviceAddressTest,
    ::testing::Values(Case{"IPv4", "127.0.0.1", "127.0.0.1", ""},
                      Case{"IPv6", "::1", "::1", ""},
                      Case{"IPv6InBrackets", "[::1]", "::1", ""},
                      Case{"IPv4MappedIPv6", "::ffff:127.0.0.1", "::", ""},
                      Case{"ScopedLinkLocalIPv6", kLinkLocal, kLinkLocal, ""},
                      Case{"ScopedIPv6UnknownInterface", "fe80::1%nosuch0", "",
                           "could not open connection to '[fe80::1%nosuch0]:5683': lookup fe80::1%nosuch0: Name or service not known"},
                      Case{"Name", "localhost", "127.0.0.1", ""},
                      Case{"EmptyHostIsTheLocalHost", "", "127.0.0.1", ""},
                      Case{"BrokenBracket", "[::1", "",
                           "could not open connection to '[[::1]:5683': unexpected '[' or ']' in address"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace device

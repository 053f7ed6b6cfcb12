// Resolving a split device address into a socket address: the family chosen, the port and the
// scope of a link-local address, and the lookup failures with their texts.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <string>

#include <gtest/gtest.h>

#include "device/coap/address.h"

namespace device::coap {
namespace {

struct Case {
  std::string name;
  std::string host;
  int family;            // AF_INET or AF_INET6; 0 when the lookup fails
  std::string numeric;   // the address chosen, printed
  std::string scope;     // the interface of a link-local address; empty for none
  std::string error;     // the lookup's failure; empty for none
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class ResolveTest : public ::testing::TestWithParam<Case> {};

TEST_P(ResolveTest, ChoosesTheAddressOrFails) {
  const Case& c = GetParam();
  sockaddr_storage out{};
  socklen_t length = 0;
  agentkit::Error err = Resolve(HostPort{c.host, 5693}, out, length);
  if (!c.error.empty()) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
    return;
  }
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(out.ss_family, c.family);
  char text[INET6_ADDRSTRLEN] = {};
  if (c.family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&out);
    EXPECT_EQ(length, sizeof(sockaddr_in));
    EXPECT_EQ(ntohs(in->sin_port), 5693);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&out);
    EXPECT_EQ(length, sizeof(sockaddr_in6));
    EXPECT_EQ(ntohs(in6->sin6_port), 5693);
    EXPECT_EQ(in6->sin6_scope_id, c.scope.empty() ? 0u : if_nametoindex(c.scope.c_str()));
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  }
  EXPECT_EQ(std::string(text), c.numeric);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, ResolveTest,
    ::testing::Values(Case{"IPv4", "127.0.0.1", AF_INET, "127.0.0.1", "", ""},
                      Case{"IPv6", "::1", AF_INET6, "::1", "", ""},
                      Case{"ScopedIPv6", "fe80::1%lo", AF_INET6, "fe80::1", "lo", ""},
                      Case{"NamePrefersIPv4", "localhost", AF_INET, "127.0.0.1", "", ""},
                      Case{"EmptyIsTheLocalHost", "", AF_INET, "127.0.0.1", "", ""},
                      Case{"UnknownInterface", "fe80::1%nosuch0", 0, "", "", "lookup fe80::1%nosuch0: Name or service not known"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace device::coap

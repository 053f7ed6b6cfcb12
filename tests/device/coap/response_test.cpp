/*
 * Checks, row by row, how a CoAP code turns into its display name and how an address text splits
 * into host and port, including the addresses that have to be refused.
 */
#include <gtest/gtest.h>

#include "device/coap/address.h"
#include "device/coap/response.h"

namespace device::coap {
namespace {

TEST(CodeNameTest, NamesEveryKnownCodeAndNumbersTheRest) {
  struct Case {
    unsigned cls, detail;
    std::string name;
  } cases[] = {
      {0, 0, "Empty"},
      {0, 1, "GET"},
      {0, 2, "POST"},
      {0, 3, "PUT"},
      {0, 4, "DELETE"},
      {2, 1, "Created"},
      {2, 2, "Deleted"},
      {2, 3, "Valid"},
      {2, 4, "Changed"},
      {2, 5, "Content"},
      {4, 0, "BadRequest"},
      {4, 1, "Unauthorized"},
      {4, 2, "BadOption"},
      {4, 3, "Forbidden"},
      {4, 4, "NotFound"},
      {4, 5, "MethodNotAllowed"},
      {4, 6, "NotAcceptable"},
      {4, 12, "PreconditionFailed"},
      {4, 13, "RequestEntityTooLarge"},
      {4, 15, "UnsupportedMediaType"},
      {5, 0, "InternalServerError"},
      {5, 1, "NotImplemented"},
      {5, 2, "BadGateway"},
      {5, 3, "ServiceUnavailable"},
      {5, 4, "GatewayTimeout"},
      {5, 5, "ProxyingNotSupported"},
      {7, 1, "Capabilities and Settings Messages"},
      {7, 2, "Ping"},
      {7, 3, "Pong"},
      {7, 4, "Release"},
      {7, 5, "Abort"},
      {2, 6, "Code(70)"},
      {2, 31, "Code(95)"},
      {4, 8, "Code(136)"},
      {7, 0, "Code(224)"},
      {7, 31, "Code(255)"},
  };
  for (const Case& c : cases) {
    // MakeCode packs the class into the top three bits and the detail into the lower five, so 4.04
    // is 4 * 32 + 4 = 132. A code without a name shows that packed number, as 2.06 does with
    // Code(70).
    EXPECT_EQ(CodeName(MakeCode(c.cls, c.detail)), c.name) << c.cls << "." << c.detail;
  }
  EXPECT_EQ(codes::kContent, 69);
  EXPECT_EQ(codes::kChanged, 68);
  EXPECT_EQ(codes::kNotFound, 132);
}

TEST(SplitHostPortTest, Table) {
  struct Case {
    std::string address;
    std::string host;
    int port;  // -1: refused
  } cases[] = {
      {"10.0.0.5:5683", "10.0.0.5", 5683},
      {"[::1]:5683", "::1", 5683},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", 1},
      {"localhost:65535", "localhost", 65535},
      {":5683", "", 5683},
      {"fe80::1:5683", "", -1},
      {"", "", -1},
      {"host", "", -1},
      {"host:", "", -1},
      {"host:70000", "", -1},
      {"host:0", "", -1},
      {"host:+5", "", -1},
      {"host:5x", "", -1},
      {"[::1]5683", "", -1},
      {"[::1:5683", "", -1},
      {"a]:1", "", -1},
  };
  for (const Case& c : cases) {
    HostPort out;
    agentkit::Error err = SplitHostPort(c.address, out);
    // A refused address only has to give an error, and its host column is unused. Port 0 is among
    // the refused ones. IPv6 hosts need brackets, since in fe80::1:5683 the last group could
    // belong to the address or be the port, while an empty host as in :5683 is accepted.
    if (c.port < 0) {
      EXPECT_TRUE(err) << c.address;
      continue;
    }
    ASSERT_FALSE(err) << c.address << ": " << err.Text();
    EXPECT_EQ(out.host, c.host) << c.address;
    EXPECT_EQ(out.port, c.port) << c.address;
  }
}

}  // namespace
}  // namespace device::coap

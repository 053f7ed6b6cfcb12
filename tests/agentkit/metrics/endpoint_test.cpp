// The HTTP endpoint: what a scraper and a health probe get, and what a malformed, oversized or
// unexpected request gets (a 4xx, and the endpoint keeps serving).
#include "agentkit/metrics/endpoint.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/http_client.h"
#include "tests/support/loopback_ports.h"

namespace {

using agentkit::metrics::AgentMetrics;
using agentkit::metrics::Endpoint;
using tests::support::HttpExchange;
using tests::support::HttpGet;
using tests::support::HttpReply;

class MetricsEndpoint : public testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so the tests do not depend on a fixed one; Port()
  // then reports the port really in use.
  void SetUp() override {
    auto started = Endpoint::Start("127.0.0.1:0", metrics_);
    // These are ASSERTs because the endpoint is dereferenced next and a test body must not run
    // without it.
    ASSERT_TRUE(started.ok()) << started.error().Text();
    endpoint_ = *std::move(started);
    ASSERT_NE(endpoint_->Port(), 0);
  }

  // A missing reply is recorded as a failure and replaced by a default HttpReply, so callers can
  // read the status without testing an optional.
  HttpReply Get(const std::string& path) {
    std::optional<HttpReply> reply = HttpGet(endpoint_->Port(), path);
    EXPECT_TRUE(reply.has_value()) << path;
    return reply.value_or(HttpReply{});
  }

  // Declared before endpoint_ so that it is destroyed after it: the endpoint reads these figures
  // while it serves.
  AgentMetrics metrics_;
  std::unique_ptr<Endpoint> endpoint_;
};

TEST_F(MetricsEndpoint, ServesTheFiguresInTextFormat) {
  metrics_.reconnects.Add(7);
  const HttpReply reply = Get("/metrics");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.headers.find("text/plain; version=0.0.4"), std::string::npos) << reply.headers;
  // The leading newline ties the match to the start of a line, so the HELP and TYPE lines, which
  // also carry the name, cannot satisfy it.
  EXPECT_NE(reply.body.find("\ncoap_agent_gateway_reconnects_total 7\n"), std::string::npos) << reply.body;
}

TEST_F(MetricsEndpoint, HealthFollowsTheGatewayStream) {
  // The stream gauge starts down, so a fresh agent is unhealthy. Each later request sees the
  // gauge's current value, with no state kept from the reply before.
  EXPECT_EQ(Get("/healthz").status, 503);
  metrics_.gatewayStreamUp.Set(1);
  const HttpReply up = Get("/healthz");
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body, "ok\n");
  metrics_.gatewayStreamUp.Set(0);
  EXPECT_EQ(Get("/healthz").status, 503);
}

// The request is raw text sent as it stands, because a malformed one could not be expressed as a
// path for HttpGet.
struct BadRequest {
  std::string name;
  std::string request;
  int status;  // 0: any 4xx
};

TEST_F(MetricsEndpoint, RefusesWhatItDoesNotServe) {
  const std::string huge(64 * 1024, 'a');
  // "Connection: close" asks the server to end the connection after its reply. The oversized rows
  // put 64 KiB first in the path and then in a header value.
  const std::vector<BadRequest> cases = {
      {"unknown path", "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
      {"post", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\nabcd", 405},
      {"delete", "DELETE /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 405},
      {"garbage request line", "\x01\x02 nonsense\r\n\r\n", 400},
      {"header without colon", "GET /metrics HTTP/1.1\r\nHost: x\r\nno colon here\r\nConnection: close\r\n\r\n", 0},
      {"oversized path", "GET /" + huge + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 0},
      {"oversized header", "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + huge + "\r\nConnection: close\r\n\r\n", 0},
  };
  for (const BadRequest& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<HttpReply> reply = HttpExchange(endpoint_->Port(), c.request);
    // Even a malformed request must get an answer; a connection dropped without one ends the test
    // here, before the reply is dereferenced.
    ASSERT_TRUE(reply.has_value());
    if (c.status != 0) {
      EXPECT_EQ(reply->status, c.status);
    } else {
      // For these rows the exact code is left open, since a parser may reasonably choose among
      // several 4xx codes.
      EXPECT_GE(reply->status, 400);
      EXPECT_LT(reply->status, 500);
    }
    // Still serving.
    EXPECT_EQ(Get("/metrics").status, 200);
  }
}

TEST(MetricsEndpointAddress, BadOrTakenAddressesAreErrors) {
  AgentMetrics metrics;
  // A port another socket listens on.
  tests::support::SilentListener taken;
  // The listener keeps its port for the length of the test. An empty address would make the last
  // row test a parse error instead of a bind error.
  ASSERT_FALSE(taken.Address().empty());
  const std::string takenAddress = taken.Address();

  struct Case {
    std::string address;
    std::string error;
  };
  // The first five rows fail while the address is parsed, the last one when binding. 70000 is
  // above the highest port, 65535, and an unbracketed "::1:9102" does not show where the host
  // ends.
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1", "invalid metrics listen address \"127.0.0.1\": missing port"},
           {"127.0.0.1:http", "invalid metrics listen address \"127.0.0.1:http\": invalid port"},
           {"127.0.0.1:70000", "invalid metrics listen address \"127.0.0.1:70000\": invalid port"},
           {"::1:9102", "invalid metrics listen address \"::1:9102\": an IPv6 host goes in brackets"},
           {"[::1:9102", "invalid metrics listen address \"[::1:9102\": expected [host]:port"},
           {takenAddress, "cannot listen on " + takenAddress + ": Address already in use"},
       }) {
    SCOPED_TRACE(c.address);
    auto endpoint = Endpoint::Start(c.address, metrics);
    EXPECT_FALSE(endpoint.ok());
    EXPECT_EQ(endpoint.error().Text(), c.error);
  }

  // Brackets and an empty host (every interface) are accepted.
  for (const char* good : {"[::1]:0", ":0"}) {
    auto endpoint = Endpoint::Start(good, metrics);
    // The streamed text is evaluated only when the check fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(endpoint.ok()) << good << ": " << endpoint.error().Text();
  }
}

}  // namespace

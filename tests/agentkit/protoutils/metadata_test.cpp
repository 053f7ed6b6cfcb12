/*
 * Checks that an agent configuration becomes a fixed set of six metadata entries, including those
 * whose option is empty.
 */
#include "agentkit/protoutils/metadata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace agentkit::protoutils {
namespace {

TEST(AgentMetadata, SixEntriesFromTheConfiguration) {
  agentconfig::Config config;
  config.Id = "agent-1";
  config.Type = "coap";
  config.Token = "secret-token";
  // The gateway address is set here but is not among the expected entries.
  config.Gateway = "127.0.0.1:9090";
  config.ControllerId = "ctl";
  config.ControllerSecret = "ctl-secret";
  const runtime::Metadata want = {
      {"protocol_version", "v2.0.0"}, {"type", "coap"},         {"id", "agent-1"},
      {"token", "secret-token"},      {"controller-id", "ctl"}, {"controller-secret", "ctl-secret"},
  };
  EXPECT_EQ(AgentMetadata(config), want);
}

TEST(AgentMetadata, EmptyValuesAreSentAsConfigured) {
  agentconfig::Config config;
  config.Type = "coap";
  const runtime::Metadata md = AgentMetadata(config);
  // Entries are not dropped for empty options, so the receiver can count on each key being
  // present.
  ASSERT_EQ(md.size(), 6u);
  const runtime::Metadata want = {
      {"protocol_version", "v2.0.0"}, {"type", "coap"},          {"id", ""}, {"token", ""},
      {"controller-id", ""},          {"controller-secret", ""},
  };
  EXPECT_EQ(md, want);
  // gRPC aborts the process on an upper-case key.
  for (const auto& [key, value] : md) {
    // The lambda takes unsigned char because std::isupper is undefined for negative char values.
    EXPECT_TRUE(std::none_of(key.begin(), key.end(), [](unsigned char c) {
      return std::isupper(c);
    })) << key;
  }
}

}  // namespace
}  // namespace agentkit::protoutils

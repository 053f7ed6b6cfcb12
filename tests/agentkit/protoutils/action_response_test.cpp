/*
 * Checks the response built for an executed action. The outer message carries the thing id and
 * action name; reference, status, time and output travel inside it as serialized bytes, which
 * Executed() decodes for the tests.
 */
#include "agentkit/protoutils/action_response.h"

#include <memory>

#include <gtest/gtest.h>

#include "agentkit/utils/clock.h"
#include "value_helpers.h"

namespace agentkit::protoutils {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a function that returns void.
api::ActionExecuted Executed(const gateway::ActionResponse& response) {
  api::ActionExecuted executed;
  EXPECT_TRUE(executed.ParseFromString(response.actionexecuted()));
  return executed;
}

TEST(ActionResponse, BuildsTheAnswer) {
  // Clock readings on both sides of the call bound the timestamp, so no exact time is needed.
  const int64_t before = utils::UnixMilli();
  const gateway::ActionResponse response =
      ActionResponse(42, "req-1", "connect", api::SUCCESS, "successfully connected");
  const int64_t after = utils::UnixMilli();

  EXPECT_EQ(response.id().thingid(), 42u);
  EXPECT_EQ(response.id().name(), "connect");
  const api::ActionExecuted executed = Executed(response);
  EXPECT_EQ(executed.action_id(), "req-1");
  EXPECT_EQ(executed.status(), api::SUCCESS);
  EXPECT_GE(executed.timestamp(), before);
  EXPECT_LE(executed.timestamp(), after);
  ASSERT_TRUE(executed.has_output());
  EXPECT_TRUE(Equal(executed.output(), testing::V(R"("successfully connected")")));
}

TEST(ActionResponse, AbsentValueGivesNullOutput) {
  const api::ActionExecuted executed =
      Executed(ActionResponse(1, "", "ping", api::FAILURE, NativeValue()));
  ASSERT_TRUE(executed.has_output());
  // An absent value is still an output, namely an explicit null.
  EXPECT_EQ(executed.output().kind_case(), google::protobuf::Value::kNullValue);
  EXPECT_EQ(executed.status(), api::FAILURE);
}

TEST(ActionResponse, EmptyProtocolReferenceLeavesOutputAbsent) {
  const api::ActionExecuted executed =
      Executed(ActionResponse(1, "r", "ping", api::REJECTED, ProtoValue()));
  // Unlike NativeValue() above, an empty ProtoValue leaves the field unset, so a reader can tell
  // the two apart through has_output().
  EXPECT_FALSE(executed.has_output());
}

TEST(ActionResponse, ProtocolValuePassesThrough) {
  auto shared = std::make_shared<google::protobuf::Value>(testing::V(R"({"a":[1,2]})"));
  const api::ActionExecuted executed =
      Executed(ActionResponse(1, "r", "run", api::SUCCESS, ProtoValue(shared)));
  EXPECT_TRUE(Equal(executed.output(), *shared));
}

}  // namespace
}  // namespace agentkit::protoutils

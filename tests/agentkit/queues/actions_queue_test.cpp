/*
 * Exercises an ActionsQueue as a double-ended queue: Append adds at the back, Unshift at the
 * front, Shift and Pop take from the front and the back and return no value when it is empty, and
 * All empties the queue as it returns the actions.
 */
#include "agentkit/queues/actions_queue.h"

#include <gtest/gtest.h>

namespace agentkit::queues {
namespace {

gateway::Action Named(const std::string& name) {
  gateway::Action action;
  action.mutable_id()->set_name(name);
  return action;
}

std::vector<std::string> Names(const std::vector<gateway::Action>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) out.push_back(a.id().name());
  return out;
}

TEST(ActionsQueue, OrderAtBothEnds) {
  std::unique_ptr<ActionsQueue> q = NewActionsQueue();
  EXPECT_TRUE(q->IsEmpty());
  EXPECT_FALSE(q->Shift().has_value());
  EXPECT_FALSE(q->Pop().has_value());

  // The calls chain on the same queue, which now holds a, b, c.
  q->Append(Named("b")).Append(Named("c")).Unshift(Named("a"));
  EXPECT_EQ(q->Length(), 3u);
  EXPECT_FALSE(q->IsEmpty());
  EXPECT_EQ(q->Shift()->id().name(), "a");
  EXPECT_EQ(q->Pop()->id().name(), "c");
  EXPECT_EQ(q->Length(), 1u);

  q->Append(Named("d")).Unshift(Named("z"));
  EXPECT_EQ(Names(q->All()), (std::vector<std::string>{"z", "b", "d"}));
  EXPECT_TRUE(q->IsEmpty());
  EXPECT_EQ(q->Length(), 0u);
  EXPECT_TRUE(q->All().empty());
}

}  // namespace
}  // namespace agentkit::queues

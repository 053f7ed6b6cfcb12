/*
 * Checks how values become gateway messages: SingleUpdate collects deltas through chained calls,
 * ToUpdate converts a list of named values for one thing, and ToTrigger makes a single event. The
 * value travels as serialized ValueUpdated bytes, so the tests decode it before looking at
 * timestamp and content. Where the current time is stamped, the result is bracketed by clock
 * readings taken before and after the call.
 */
#include "agentkit/builders/update.h"

#include <gtest/gtest.h>

#include "agentkit/utils/clock.h"

namespace agentkit::builders {
namespace {

api::ID Id(uint64_t thing, const std::string& name) {
  api::ID id;
  id.set_thingid(thing);
  id.set_name(name);
  return id;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
// function that returns one. Bytes that do not parse fail the test, but the caller carries on with
// the message as it is.
api::ValueUpdated Decode(const std::string& bytes) {
  api::ValueUpdated out;
  EXPECT_TRUE(out.ParseFromString(bytes));
  return out;
}

TEST(SingleUpdate, BuildsChainedDeltas) {
  const int64_t before = utils::UnixMilli();
  gateway::Delta ready;
  *ready.mutable_id() = Id(9, "ready");
  ready.set_type(gateway::Delta::READ);
  SingleUpdate update;
  update.AddDelta(Id(1, "a"), gateway::Delta::READ, 5)
      .AddTimedDelta(Id(1, "b"), 1500, gateway::Delta::WROTE, "text")
      .AppendSingleDelta(ready)
      .AppendMultiDelta({ready, ready});
  const int64_t after = utils::UnixMilli();
  // One delta from each of the first three calls plus two from AppendMultiDelta.
  ASSERT_EQ(update.Count(), 5);
  const auto& deltas = update.Get().deltas();

  EXPECT_EQ(deltas[0].id().name(), "a");
  EXPECT_EQ(deltas[0].type(), gateway::Delta::READ);
  api::ValueUpdated a = Decode(deltas[0].value());
  EXPECT_GE(a.timestamp(), before);
  EXPECT_LE(a.timestamp(), after);
  EXPECT_EQ(a.value().number_value(), 5);

  api::ValueUpdated b = Decode(deltas[1].value());
  EXPECT_EQ(deltas[1].type(), gateway::Delta::WROTE);
  EXPECT_EQ(b.timestamp(), 1500);
  EXPECT_EQ(b.value().string_value(), "text");

  for (int i = 2; i < 5; ++i) EXPECT_EQ(deltas[i].id().name(), "ready");
}

TEST(ToUpdate, StampsSkipsAndPassesValuesThrough) {
  auto proto = std::make_shared<google::protobuf::Value>();
  proto->set_string_value("as received");
  const int64_t before = utils::UnixMilli();
  gateway::Update update = ToUpdate(
      7,
      {
          {"now", 1, 0},
          {"", 2, 0},  // dropped
          {"kept", 3, 1500},
          {"negative", 4, -20},
          {"proto", protoutils::ProtoValue(proto), 0},
          {"empty", protoutils::ProtoValue(), 0},
      },
      gateway::Delta::WROTE);
  const int64_t after = utils::UnixMilli();
  // Six entries go in and the one with the empty name is left out, so later positions shift: kept
  // is delta 1, negative 2, proto 3 and empty 4.
  ASSERT_EQ(update.deltas_size(), 5);
  std::vector<std::string> names;
  for (const auto& d : update.deltas()) {
    names.push_back(d.id().name());
    EXPECT_EQ(d.id().thingid(), 7u);
    EXPECT_EQ(d.type(), gateway::Delta::WROTE);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"now", "kept", "negative", "proto", "empty"}));

  // Timestamps of 0 and -20 are replaced by the current time; the positive 1500 at index 1 is
  // kept.
  for (int i : {0, 2, 3, 4}) {
    api::ValueUpdated v = Decode(update.deltas(i).value());
    EXPECT_GE(v.timestamp(), before) << i;
    EXPECT_LE(v.timestamp(), after) << i;
  }
  EXPECT_EQ(Decode(update.deltas(1).value()).timestamp(), 1500);
  EXPECT_EQ(Decode(update.deltas(1).value()).value().number_value(), 3);
  EXPECT_EQ(Decode(update.deltas(3).value()).value().string_value(), "as received");
  // An empty protocol-value reference: only the timestamp.
  EXPECT_FALSE(Decode(update.deltas(4).value()).has_value());
}

TEST(ToUpdate, NothingLeftGivesAnEmptyUpdate) {
  EXPECT_EQ(ToUpdate(1, {}, gateway::Delta::READ).deltas_size(), 0);
  // A timestamp of 5 does not save an entry whose name is empty.
  EXPECT_EQ(ToUpdate(1, {{"", 1, 0}, {"", 2, 5}}, gateway::Delta::READ).deltas_size(), 0);
}

TEST(ToTrigger, CarriesEventAndStampedValue) {
  gateway::Trigger trigger = ToTrigger(7, "state", 1234, protoutils::Map{{std::string("status"), "offline"}});
  EXPECT_EQ(trigger.id().thingid(), 7u);
  EXPECT_EQ(trigger.id().name(), "state");
  api::ValueUpdated v = Decode(trigger.value());
  EXPECT_EQ(v.timestamp(), 1234);
  EXPECT_EQ(v.value().struct_value().fields().at("status").string_value(), "offline");
}

}  // namespace
}  // namespace agentkit::builders

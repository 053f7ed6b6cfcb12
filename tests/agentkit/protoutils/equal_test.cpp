/*
 * Checks the structural comparison of protobuf messages. Field presence, oneof choice and list
 * order count; map order and unknown fields do not, and messages of different types are unequal.
 * Equal() is called with references and with pointers, where null stands for an absent message.
 * Generated and dynamic messages must follow the same rules.
 */
#include "agentkit/protoutils/equal.h"

#include <limits>
#include <string>
#include <vector>

#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include "common.pb.h"
#include "gateway/gateway.pb.h"
#include "value_helpers.h"

namespace agentkit::protoutils {
namespace {

using google::protobuf::Value;
using testing::V;

TEST(Equal, Values) {
  // JSON has no literal for NaN, so this value is set by hand.
  Value nan;
  nan.set_number_value(std::numeric_limits<double>::quiet_NaN());
  Value zero;
  zero.set_number_value(0.0);
  Value negative_zero;
  negative_zero.set_number_value(-0.0);

  struct Case {
    const char* what;
    Value a, b;
    bool equal;
  };
  // The NaN row compares two copies of one value and still expects false, so a message holding NaN
  // is not equal to its own copy. Zero and negative zero differ in their bits yet must match.
  // Comparing serialized bytes would therefore get both rows wrong.
  const std::vector<Case> cases = {
      {"same number", V("1.5"), V("1.5"), true},
      {"zero and negative zero are the same number", zero, negative_zero, true},
      {"NaN equals nothing", nan, nan, false},
      {"number and text", V("1"), V(R"("1")"), false},
      {"null and no kind", V("null"), Value(), false},
      {"no kind and no kind", Value(), Value(), true},
      {"bools", V("true"), V("false"), false},
      {"struct key order does not matter", V(R"({"a":1,"b":2})"), V(R"({"b":2,"a":1})"), true},
      {"struct missing key", V(R"({"a":1,"b":2})"), V(R"({"a":1})"), false},
      {"struct other key", V(R"({"a":1})"), V(R"({"b":1})"), false},
      {"struct nested difference", V(R"({"a":{"b":[1]}})"), V(R"({"a":{"b":[2]}})"), false},
      {"empty struct and empty list", V("{}"), V("[]"), false},
      {"list order matters", V("[1,2]"), V("[2,1]"), false},
      {"list length", V("[1]"), V("[1,null]"), false},
      {"nested null", V("[null]"), V("[null]"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Equal(c.a, c.b), c.equal) << c.what;
    // Swapping catches a comparison that walks the keys of one side only: {"a":1} against
    // {"a":1,"b":2} would pass in one direction.
    EXPECT_EQ(Equal(c.b, c.a), c.equal) << c.what << " (swapped)";
    EXPECT_EQ(Equal(&c.a, &c.b), c.equal) << c.what << " (pointers)";
  }
}

TEST(Equal, AbsentEqualsOnlyAbsent) {
  const Value empty;
  EXPECT_TRUE(Equal(nullptr, nullptr));
  // A message with nothing set is still a message, so it differs from a null pointer in both
  // argument positions.
  EXPECT_FALSE(Equal(&empty, nullptr));
  EXPECT_FALSE(Equal(nullptr, &empty));

  gateway::Property a;
  gateway::Property b;
  EXPECT_TRUE(Equal(a, b));
  // Calling the mutable accessor marks a submessage as present even if nothing is written to it.
  b.mutable_attributes();  // present but empty
  EXPECT_FALSE(Equal(a, b));
  a.mutable_attributes();
  EXPECT_TRUE(Equal(a, b));
  // From here a holds an explicit null while b first has no maximum at all, then one of no kind;
  // neither matches.
  a.mutable_maximum()->set_null_value(google::protobuf::NULL_VALUE);
  EXPECT_FALSE(Equal(a, b));
  b.mutable_maximum();  // present, of no kind: not the same as null
  EXPECT_FALSE(Equal(a, b));

  gateway::Config c1;
  gateway::Config c2;
  c2.mutable_id();  // an empty id is still an id
  EXPECT_FALSE(Equal(c1, c2));
}

TEST(Equal, MessagesFieldByField) {
  gateway::Property a;
  a.mutable_id()->set_thingid(3);
  a.mutable_id()->set_name("temp");
  a.set_type(12);
  *a.mutable_value() = V("21.5");
  *a.mutable_attributes() = V(R"({"path":"/t","x":[1,{"y":null}]})").struct_value();

  gateway::Property b = a;
  EXPECT_TRUE(Equal(a, b));
  // The same attributes built in another order (a different hash-table layout).
  *b.mutable_attributes() = V(R"({"x":[1,{"y":null}],"path":"/t"})").struct_value();
  // Protobuf maps have no fixed iteration order, so the result must not depend on how the entries
  // were inserted.
  EXPECT_TRUE(Equal(a, b));

  // Each change below starts from a fresh copy of a, so a single difference decides the result.
  gateway::Property c = a;
  c.set_type(11);
  EXPECT_FALSE(Equal(a, c));
  c = a;
  c.mutable_id()->set_name("Temp");
  EXPECT_FALSE(Equal(a, c));
  c = a;
  (*c.mutable_attributes()->mutable_fields())["path"].set_string_value("/u");
  // The change sits in one map entry, two levels below the message compared.
  EXPECT_FALSE(Equal(a, c));
  c = a;
  *c.mutable_value() = V("21.50");  // the same number
  EXPECT_TRUE(Equal(a, c));

  gateway::Thing t1;
  t1.add_type("x");
  t1.add_type("y");
  gateway::Thing t2;
  t2.add_type("y");
  t2.add_type("x");
  EXPECT_FALSE(Equal(t1, t2));  // repeated fields element by element
  t2 = t1;
  EXPECT_TRUE(Equal(t1, t2));
}

TEST(Equal, OneofMembersAndTypes) {
  gateway::AgentCommand a;
  // The accessor selects the oneof member, even though the member itself stays empty.
  a.mutable_write();
  gateway::AgentCommand b;
  b.mutable_config();
  EXPECT_FALSE(Equal(a, b));  // different members, both empty
  gateway::AgentCommand none;
  EXPECT_FALSE(Equal(a, none));
  // Choosing another member of a oneof clears the previous one, so b no longer holds a config.
  b.mutable_write();
  EXPECT_TRUE(Equal(a, b));

  // Messages of different types are never equal, even when both are empty.
  EXPECT_FALSE(Equal(gateway::Delete(), gateway::Write()));
  EXPECT_FALSE(Equal(Value(), google::protobuf::Struct()));
}

TEST(Equal, UnknownFieldsAreNotCompared) {
  api::ID a;
  a.set_thingid(7);
  api::ID b;
  // The appended bytes are one more field in wire form. Parsing succeeds, and the field must not
  // make b differ from a.
  ASSERT_TRUE(b.ParseFromString(a.SerializeAsString() + std::string("\x78\x01", 2)));
  EXPECT_TRUE(Equal(a, b));
}

TEST(Equal, DynamicMessagesCompareLikeGeneratedOnes) {
  // Dynamic messages must be destroyed before the factory that made their type. Declaring the
  // factory first ensures this, as locals are destroyed in reverse order.
  google::protobuf::DynamicMessageFactory factory;
  const google::protobuf::Message* prototype = factory.GetPrototype(Value::descriptor());
  std::unique_ptr<google::protobuf::Message> a(prototype->New());
  std::unique_ptr<google::protobuf::Message> b(prototype->New());
  // Such messages have no generated setters, so they are filled from the serialized form of a
  // generated Value.
  ASSERT_TRUE(a->ParseFromString(V(R"({"a":1,"b":[true]})").SerializeAsString()));
  ASSERT_TRUE(b->ParseFromString(V(R"({"b":[true],"a":1})").SerializeAsString()));
  EXPECT_TRUE(Equal(*a, *b));
  ASSERT_TRUE(b->ParseFromString(V(R"({"b":[false],"a":1})").SerializeAsString()));
  EXPECT_FALSE(Equal(*a, *b));
}

}  // namespace
}  // namespace agentkit::protoutils

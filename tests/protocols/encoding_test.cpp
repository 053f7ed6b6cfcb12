// Encodings that matter to the gateway: exact bytes for representative messages, what is and
// is not written, and how odd input decodes.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "common.pb.h"
#include "gateway/gateway.pb.h"

namespace {

// Pins the wire format of the generated protobuf classes in both directions: messages are
// serialised and compared with bytes written out by hand, and such bytes are parsed and the
// resulting fields checked. Bytes builds the raw strings, 0x00 and 0xff included, Id fills the
// identifier that many messages embed, and Hex makes a mismatch readable. The tests share no
// state.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Iterates as unsigned char so that a byte such as 0xff gives the indexes 15 and 15 and not a
// negative one. The bytes 0x0a 0xff become "0a ff".
std::string Hex(const std::string& s) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// An empty name or a thing of 0 is a proto3 default and adds no bytes: Id(1, "") encodes as just
// 08 01.
api::ID Id(uint64_t thing, const std::string& name) {
  api::ID id;
  id.set_thingid(thing);
  id.set_name(name);
  return id;
}

// Proto3 scalars without presence are not written when they hold their default, so setting
// UNKNOWN, which is 0, looks on the wire like never setting it.
TEST(Encoding, DefaultsEncodeToNothing) {
  api::Ack ack;
  ack.set_status(api::UNKNOWN);
  ack.set_msg("");
  EXPECT_EQ(ack.SerializeAsString(), "");
  gateway::AgentCommand none;
  EXPECT_EQ(none.data_case(), gateway::AgentCommand::DATA_NOT_SET);
  EXPECT_EQ(none.SerializeAsString(), "");
  gateway::Thing thing;  // attributes absent
  EXPECT_EQ(thing.SerializeAsString(), "");
}

// Each tag byte is the field number shifted left by 3, plus the wire type: 0x08 is field 1 as a
// varint, 0x12 is field 2 as length-delimited data.
TEST(Encoding, ExactBytes) {
  struct Case {
    const char* what;
    std::string encoded;
    std::string want;
  };
  std::vector<Case> cases;

  cases.push_back({"ID", Id(7, "temp").SerializeAsString(),
                   Bytes({0x08, 0x07, 0x12, 0x04, 't', 'e', 'm', 'p'})});
  {
    api::Ack ack;
    ack.set_status(api::SUCCESS);
    cases.push_back({"opening Ack", ack.SerializeAsString(), Bytes({0x08, 0x01})});
    ack.set_status(api::FAILURE);
    ack.set_msg("x");
    cases.push_back({"failure Ack", ack.SerializeAsString(), Bytes({0x08, 0x02, 0x12, 0x01, 'x'})});
  }
  {
    gateway::AgentCommand cmd;
    cmd.mutable_thing();  // present but empty: written with length 0
    cases.push_back({"empty thing command", cmd.SerializeAsString(), Bytes({0x0a, 0x00})});
    // Choosing another member of the oneof clears the empty thing, so its 0a 00 is gone. What
    // remains is 0x42, field 8 with a length, then 2 bytes holding status 2.
    cmd.mutable_communicationstatus()->set_status(gateway::ComState::READY);
    cases.push_back({"READY", cmd.SerializeAsString(), Bytes({0x42, 0x02, 0x08, 0x02})});
  }
  {
    gateway::Thing thing;
    thing.mutable_attributes();
    cases.push_back({"empty attributes", thing.SerializeAsString(), Bytes({0x1a, 0x00})});
  }
  {
    gateway::Delta delta;
    // Set first but written last, because value is field 3: 1a 02 and then the two raw bytes.
    delta.set_value(Bytes({0x08, 0x05}));
    delta.set_type(gateway::Delta::WROTE);
    *delta.mutable_id() = Id(1, "t");
    cases.push_back(
        {"Delta", delta.SerializeAsString(),
         Bytes({0x0a, 0x05, 0x08, 0x01, 0x12, 0x01, 't', 0x10, 0x02, 0x1a, 0x02, 0x08, 0x05})});
  }
  {
    // Set in reverse order; written in field-number order.
    api::ActionExecuted executed;
    // In the expected bytes 22 02 opens field 4, the output, and 20 01 inside it is bool_value,
    // itself field 4 of Value.
    executed.mutable_output()->set_bool_value(true);
    executed.set_status(api::REJECTED);
    executed.set_timestamp(1);
    executed.set_action_id("a");
    cases.push_back({"ActionExecuted", executed.SerializeAsString(),
                     Bytes({0x0a, 0x01, 'a', 0x10, 0x01, 0x18, 0x03, 0x22, 0x02, 0x20, 0x01})});
  }
  {
    // Each element of a repeated message repeats the tag 0a with its own length of 4, in the order
    // in which it was added.
    gateway::Writes writes;
    *writes.add_writes()->mutable_id() = Id(1, "");
    *writes.add_writes()->mutable_id() = Id(2, "");
    cases.push_back(
        {"Writes in order", writes.SerializeAsString(),
         Bytes({0x0a, 0x04, 0x0a, 0x02, 0x08, 0x01, 0x0a, 0x04, 0x0a, 0x02, 0x08, 0x02})});
  }
  {
    gateway::CommandRequest request;
    request.set_type(gateway::CommandRequest::DELETE_PROPERTY);
    // A zero byte must not end the payload: its length of 2 is written ahead of it. The id was
    // never set, so the encoding starts at field 2.
    request.set_payload(Bytes({0x00, 0xff}));
    cases.push_back({"CommandRequest", request.SerializeAsString(),
                     Bytes({0x10, 0x05, 0x1a, 0x02, 0x00, 0xff})});
  }

  for (const Case& c : cases) {
    EXPECT_EQ(Hex(c.encoded), Hex(c.want)) << c.what;
  }
}

TEST(Encoding, DeltaOfAbsentValueCarriesOnlyTheTimestamp) {
  api::ValueUpdated updated;
  updated.set_timestamp(1700000000123);
  gateway::Delta delta;
  *delta.mutable_id() = Id(3, "temp");
  delta.set_type(gateway::Delta::WROTE);
  delta.set_value(updated.SerializeAsString());

  gateway::Delta received;
  ASSERT_TRUE(received.ParseFromString(delta.SerializeAsString()));
  // Delta.value is plain bytes to protobuf, so the message inside it needs a parse of its own.
  api::ValueUpdated inner;
  ASSERT_TRUE(inner.ParseFromString(received.value()));
  EXPECT_FALSE(inner.has_value());
  EXPECT_EQ(inner.timestamp(), 1700000000123);
  // Only field 1 is on the wire.
  ASSERT_FALSE(received.value().empty());
  EXPECT_EQ(received.value()[0], '\x08');
  api::ValueUpdated timestamp_only;
  timestamp_only.set_timestamp(1700000000123);
  EXPECT_EQ(received.value(), timestamp_only.SerializeAsString());
  // A null value is a present value, unlike an absent one.
  updated.mutable_value()->set_null_value(google::protobuf::NULL_VALUE);
  // Members of a oneof are written even when they hold zero, so the null value adds bytes after
  // the timestamp.
  EXPECT_NE(updated.SerializeAsString(), timestamp_only.SerializeAsString());
}

// Proto3 enums are open: a number without a name, here 7 where ComStatus ends at 3, is kept as it
// is and written back.
TEST(Encoding, UnknownEnumNumbersSurviveDecoding) {
  gateway::ComState state;
  ASSERT_TRUE(state.ParseFromString(Bytes({0x08, 0x07})));
  EXPECT_EQ(static_cast<int>(state.status()), 7);
  EXPECT_EQ(state.SerializeAsString(), Bytes({0x08, 0x07}));

  gateway::Delta delta;
  ASSERT_TRUE(delta.ParseFromString(Bytes({0x10, 0x09})));
  EXPECT_EQ(static_cast<int>(delta.type()), 9);
}

// The extra tags work out as 15 * 8 = 120, or 0x78, and 99 * 8 + 2 = 794, which takes two varint
// bytes, 9a 06.
TEST(Encoding, UnknownFieldsDecodeAndAreDroppedOnReencode) {
  const std::string known = Id(7, "temp").SerializeAsString();
  // Field 15 as a varint and field 99 as length-delimited, neither defined by the schema.
  const std::string wire = known + Bytes({0x78, 0x01}) + Bytes({0x9a, 0x06, 0x01, 'z'});
  api::ID id;
  ASSERT_TRUE(id.ParseFromString(wire));
  EXPECT_EQ(id.thingid(), 7u);
  EXPECT_EQ(id.name(), "temp");
  // The C++ runtime keeps unknown fields until they are discarded; whoever receives gateway
  // messages discards them, so re-encoding never echoes them.
  id.DiscardUnknownFields();
  EXPECT_EQ(id.SerializeAsString(), known);

  // Discarding reaches nested messages too.
  gateway::AgentCommand cmd;
  *cmd.mutable_write()->mutable_id() = Id(7, "temp");
  const std::string cmd_known = cmd.SerializeAsString();
  // 0x22 is field 4, the write. The id inside it takes 8 + 2 + 4 = 14 bytes, so the write takes 2
  // + 14 + 4 = 20. Both lengths must stay below 128 to fit the single byte they get here.
  const std::string nested =
      Bytes({0x22, static_cast<int>(2 + wire.size() + 4), 0x0a, static_cast<int>(wire.size())}) +
      wire + Bytes({0x78, 0x01, 0x78, 0x02});
  gateway::AgentCommand received;
  ASSERT_TRUE(received.ParseFromString(nested));
  ASSERT_TRUE(received.has_write());
  received.DiscardUnknownFields();
  EXPECT_EQ(Hex(received.SerializeAsString()), Hex(cmd_known));
}

TEST(Encoding, AbsentAndEmptySubMessagesStayApart) {
  gateway::Config absent;
  *absent.mutable_id() = Id(1, "");
  gateway::Config empty = absent;
  // Calling the mutable accessor is enough to make the field present; it is the only difference
  // between the two messages.
  empty.mutable_value();

  gateway::Config got;
  ASSERT_TRUE(got.ParseFromString(absent.SerializeAsString()));
  EXPECT_FALSE(got.has_value());
  // ParseFromString clears the target first, so nothing from the previous parse remains in it.
  ASSERT_TRUE(got.ParseFromString(empty.SerializeAsString()));
  EXPECT_TRUE(got.has_value());
  EXPECT_EQ(got.value().fields_size(), 0);

  gateway::Write write;
  gateway::Write write_got;
  ASSERT_TRUE(write_got.ParseFromString(write.SerializeAsString()));
  EXPECT_FALSE(write_got.has_value());
  write.mutable_value();  // a Value of no kind: present, encodes with length 0
  ASSERT_TRUE(write_got.ParseFromString(write.SerializeAsString()));
  EXPECT_TRUE(write_got.has_value());
  EXPECT_EQ(write_got.value().kind_case(), google::protobuf::Value::KIND_NOT_SET);
}

TEST(Encoding, OneofHoldsOneMember) {
  gateway::AgentCommand cmd;
  cmd.mutable_write()->mutable_value()->set_number_value(1.5);
  // Touching config drops the write set just before, so only config reaches the wire.
  cmd.mutable_config()->mutable_id()->set_thingid(4);
  EXPECT_EQ(cmd.data_case(), gateway::AgentCommand::kConfig);
  EXPECT_FALSE(cmd.has_write());
  gateway::AgentCommand got;
  ASSERT_TRUE(got.ParseFromString(cmd.SerializeAsString()));
  EXPECT_EQ(got.data_case(), gateway::AgentCommand::kConfig);
  EXPECT_EQ(got.config().id().thingid(), 4u);
}

TEST(Encoding, MalformedInputFailsToDecode) {
  struct Case {
    const char* what;
    std::string wire;
  };
  // Each input is broken below the level of the schema, so both message types must reject it. 0a
  // 05 08 promises five bytes and brings one; 0x80 announces another byte that never comes; 0x0f
  // is field 1 with wire type 7, which does not exist.
  const std::vector<Case> cases = {
      {"truncated length", Bytes({0x0a, 0x05, 0x08})},
      {"truncated varint", Bytes({0x08, 0x80})},
      {"field number 0", Bytes({0x00, 0x01})},
      {"varint longer than 64 bits",
       Bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"negative length",
       Bytes({0x12, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 'x'})},
      {"invalid wire type", Bytes({0x0f, 0x00})},
  };
  for (const Case& c : cases) {
    gateway::AgentCommand cmd;
    EXPECT_FALSE(cmd.ParseFromString(c.wire)) << c.what;
    api::ID id;
    EXPECT_FALSE(id.ParseFromString(c.wire)) << c.what;
  }
}

// The protobuf runtime treats a known field number arriving with another wire type as an
// unknown field: the message decodes, the field keeps its default, and discarding unknown
// fields drops it.
TEST(Encoding, MismatchedWireTypeIsSkippedLikeAnUnknownField) {
  api::ID id;
  // 0x0a marks field 1 as length-delimited although thingId is a varint; the valid name after it
  // must still be read.
  ASSERT_TRUE(id.ParseFromString(Bytes({0x0a, 0x01, 'x', 0x12, 0x01, 'n'})));
  EXPECT_EQ(id.thingid(), 0u);
  EXPECT_EQ(id.name(), "n");
  id.DiscardUnknownFields();
  EXPECT_EQ(id.SerializeAsString(), Bytes({0x12, 0x01, 'n'}));
}

}  // namespace

/*
 * Pins the exact text that FormatID and FormatComState produce, by value and by pointer, including
 * the comma after the last field and "nil" for a null pointer.
 */
#include "agentkit/protoutils/text_form.h"

#include <gtest/gtest.h>

namespace agentkit::protoutils {
namespace {

TEST(TextForm, ID) {
  api::ID id;
  EXPECT_EQ(FormatID(id), "&ID{ThingId:0,Name:,}");
  id.set_thingid(7);
  id.set_name("temp");
  EXPECT_EQ(FormatID(id), "&ID{ThingId:7,Name:temp,}");
  EXPECT_EQ(FormatID(&id), "&ID{ThingId:7,Name:temp,}");
  // The largest uint64, 2^64 - 1, must print unsigned; braces inside the name come out unescaped.
  id.set_thingid(18446744073709551615u);
  id.set_name("a {b}");
  EXPECT_EQ(FormatID(id), "&ID{ThingId:18446744073709551615,Name:a {b},}");
  EXPECT_EQ(FormatID(static_cast<const api::ID*>(nullptr)), "nil");
}

TEST(TextForm, ComState) {
  gateway::ComState state;
  EXPECT_EQ(FormatComState(state), "&ComState{Status:ERROR,Msg:,}");
  state.set_status(gateway::ComState::READY);
  EXPECT_EQ(FormatComState(&state), "&ComState{Status:READY,Msg:,}");
  state.set_status(gateway::ComState::TERMINATED);
  state.set_msg("bye");
  EXPECT_EQ(FormatComState(state), "&ComState{Status:TERMINATED,Msg:bye,}");
  // A number without a name, as decoded from the wire.
  ASSERT_TRUE(state.ParseFromString(std::string("\x08\x07", 2)));
  EXPECT_EQ(FormatComState(state), "&ComState{Status:7,Msg:,}");
  // Tag byte 0x08 is field 1 as a varint, and the ten bytes after it hold 64 one bits, which read
  // as enum number -1.
  ASSERT_TRUE(
      state.ParseFromString(std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11)));
  EXPECT_EQ(FormatComState(state), "&ComState{Status:-1,Msg:,}");
  EXPECT_EQ(FormatComState(static_cast<const gateway::ComState*>(nullptr)), "nil");
}

}  // namespace
}  // namespace agentkit::protoutils

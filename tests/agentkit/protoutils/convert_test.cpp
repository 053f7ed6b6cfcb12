/*
 * Checks the conversion between native values and google.protobuf.Value in both directions.
 * ToValue() turns numbers into doubles and map keys into text, and gives no value at all for an
 * empty protocol reference. FromValue() cannot undo this fully: numbers come back as float64,
 * whatever integer type they had before. The tables state the result for each kind, and the
 * separate tests cover what plain equality would miss.
 */
#include "agentkit/protoutils/convert.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/records.h"
#include "value_helpers.h"

namespace agentkit::protoutils {
namespace {

using google::protobuf::Value;
using testing::SameValue;
using testing::V;
using tests::support::Number;

TEST(ToValue, EdgeCases) {
  auto shared = std::make_shared<Value>(V(R"({"x":[1,"y"]})"));
  google::protobuf::Struct proto_struct = V(R"({"s":true})").struct_value();
  google::protobuf::ListValue proto_list = V(R"([null,2])").list_value();

  struct Case {
    const char* what;
    NativeValue in;
    // nullopt means that ToValue() returns nothing, which is different from returning a null
    // Value.
    std::optional<Value> want;
  };
  // A double holds integers exactly up to 2^53 = 9007199254740992. Just above that only even
  // numbers fit and ties go to the even neighbour in binary, so 2^53+1 drops to 2^53 while 2^53+3
  // rises to 2^53+4. The uint64 rows from 2^63 up would turn negative if they passed through a
  // signed type. An empty reference yields nothing at the top level but null inside a list or map,
  // where its position or key must remain.
  const std::vector<Case> cases = {
      {"absent", NativeValue(), V("null")},
      {"empty protocol-value reference", ProtoValue(), std::nullopt},
      {"protocol value passes through", ProtoValue(shared), *shared},
      {"protocol struct", proto_struct, V(R"({"s":true})")},
      {"protocol list", proto_list, V("[null,2]")},
      {"bool", false, V("false")},
      {"int8 min", int8_t{-128}, Number(-128)},
      {"int16", int16_t{-300}, Number(-300)},
      {"int32 max", int32_t{2147483647}, Number(2147483647)},
      {"uint8 max", uint8_t{255}, Number(255)},
      {"uint16 max", uint16_t{65535}, Number(65535)},
      {"uint32 max", uint32_t{4294967295u}, Number(4294967295.0)},
      {"int64 2^53+1 rounds to 2^53", int64_t{9007199254740993}, Number(9007199254740992.0)},
      {"int64 2^53+3 rounds to even 2^53+4", int64_t{9007199254740995},
       Number(9007199254740996.0)},
      {"int64 -(2^53+1)", int64_t{-9007199254740993}, Number(-9007199254740992.0)},
      {"int64 min", std::numeric_limits<int64_t>::min(), Number(-9223372036854775808.0)},
      {"uint64 2^63 as unsigned", uint64_t{9223372036854775808u}, Number(9223372036854775808.0)},
      {"uint64 max", std::numeric_limits<uint64_t>::max(), Number(18446744073709551616.0)},
      {"float32 0.1 widens exactly", 0.1f, Number(0.10000000149011612)},
      {"float32 inf", std::numeric_limits<float>::infinity(),
       Number(std::numeric_limits<double>::infinity())},
      {"float64", -2.5e300, Number(-2.5e300)},
      {"text", "héllo", V(R"("héllo")")},
      {"empty text", "", V(R"("")")},
      {"byte sequence becomes numbers", BytesValue(std::string_view("\x01\x02", 2)), V("[1,2]")},
      {"empty list", List{}, V("[]")},
      {"nested absent in list", List{1, nullptr, List{nullptr}}, V("[1,null,[null]]")},
      {"nested empty reference becomes null", List{ProtoValue(), Map{{"k", ProtoValue()}}},
       V(R"([null,{"k":null}])")},
      {"map with text keys", Map{{"a", 1}, {"b", Map{{"c", nullptr}}}},
       V(R"({"a":1,"b":{"c":null}})")},
      {"map with integer key", Map{{int64_t{1}, "one"}}, V(R"({"1":"one"})")},
      {"map with uint64 and bool keys", Map{{uint64_t{18446744073709551615u}, 1}, {true, 2}},
       V(R"({"18446744073709551615":1,"true":2})")},
      {"empty map", Map{}, V("{}")},
      {"record with lower-cased names", Record{{"Status", "online"}, {"ReasonText", ""}},
       V(R"({"status":"online","reasontext":""})")},
      {"nested record", List{Record{{"Inner", Record{{"X", true}}}}},
       V(R"([{"inner":{"x":true}}])")},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(SameValue(ToValue(c.in), c.want)) << c.what;
  }
}

TEST(ToValue, EmptyListIsAListValueWithNoElements) {
  const std::optional<Value> v = ToValue(List{});
  ASSERT_TRUE(v.has_value());
  // The kind is checked first because list_value() on a Value of another kind returns an empty
  // default, so the size alone would prove nothing.
  ASSERT_EQ(v->kind_case(), Value::kListValue);
  EXPECT_EQ(v->list_value().values_size(), 0);
}

TEST(ToValue, NegativeZeroAndNaNKeepTheirBits) {
  std::optional<Value> v = ToValue(-0.0);
  ASSERT_TRUE(v);
  // Comparing with == would not do here: -0.0 equals 0.0, and NaN does not equal itself.
  EXPECT_TRUE(std::signbit(v->number_value()));
  v = ToValue(std::numeric_limits<double>::quiet_NaN());
  ASSERT_TRUE(v);
  EXPECT_TRUE(std::isnan(v->number_value()));
}

TEST(ToValue, InvalidUtf8IsEscapedSoThePeerCanDecode) {
  // A device can return any bytes as text; the gateway rejects string fields that are not
  // valid UTF-8, so the stray bytes are spelled out instead.
  const std::optional<Value> v =
      ToValue(Map{{std::string("k\xff"), List{std::string("a\xc3\x28z")}}});
  ASSERT_TRUE(v);
  // Keys and nested texts are both escaped. The byte c3 opens a two-byte sequence, but "(" cannot
  // continue it, so only c3 is spelled out and "(" stays.
  EXPECT_TRUE(SameValue(v, V(R"({"k\\xff":["a\\xc3(z"]})")));
  // Valid multi-byte text is untouched.
  EXPECT_TRUE(SameValue(ToValue("温度 °C"), V(R"("温度 °C")")));
}

TEST(ToValue, CollidingKeyTextsKeepTheLaterKey) {
  // Key order is text keys first, then integers: the integer key 1 wins over the text "1".
  EXPECT_TRUE(SameValue(ToValue(Map{{"1", "text"}, {int64_t{1}, "int"}}), V(R"({"1":"int"})")));
}

TEST(FromValue, EdgeCases) {
  struct Case {
    const char* what;
    std::optional<Value> in;  // nullopt: no Value at all
    NativeValue want;
  };
  // Numbers are expected as 3.0 rather than 3, because native equality also compares the kind and
  // an int32 would not match. A missing Value, one of no kind and an explicit null all become
  // absent, so that difference is lost on the way back.
  const std::vector<Case> cases = {
      {"no value", std::nullopt, NativeValue()},
      {"value of no kind", Value(), NativeValue()},
      {"null", V("null"), NativeValue()},
      {"integer number is a float64", V("3"), 3.0},
      {"large number", V("1e300"), 1e300},
      {"text", V(R"("t")"), "t"},
      {"bool", V("true"), true},
      {"list of number and text", V(R"([1,"x"])"), List{1.0, "x"}},
      {"nested", V(R"({"a":[null,{"b":false}],"c":{}})"),
       Map{{"a", List{nullptr, Map{{"b", false}}}}, {"c", Map{}}}},
      {"empty list", V("[]"), List{}},
  };
  for (const Case& c : cases) {
    // The row without a Value goes through the pointer form with null; the others use the
    // reference form.
    const NativeValue got = c.in ? FromValue(*c.in) : FromValue(nullptr);
    EXPECT_EQ(got, c.want) << c.what << ": got " << Describe(got);
  }
}

TEST(FromValue, PointerAndReferenceFormsAgree) {
  const Value v = V(R"({"x":[1,2,{"y":"z"}]})");
  // A nested value is used so that both forms have to agree below the top level as well.
  EXPECT_EQ(FromValue(&v), FromValue(v));
}

}  // namespace
}  // namespace agentkit::protoutils

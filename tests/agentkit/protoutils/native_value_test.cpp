/*
 * Checks the tagged value type that the conversions work on. The C++ type of the argument fixes
 * the kind, Is() and As() give access without converting, and equality needs the same kind before
 * it looks at the content. Further tests cover byte sequences, the text form of map keys and the
 * output of Describe().
 */
#include "agentkit/protoutils/native_value.h"

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace agentkit::protoutils {
namespace {

TEST(NativeValue, ConstructorsPickTheKindOfTheCppType) {
  struct Case {
    NativeValue value;
    Kind kind;
    std::string_view name;
  };
  std::string text = "t";
  // long and long long are distinct C++ types even where both have 64 bits, so each is tried. The
  // text literal is here because a pointer converts to bool more readily than to a string class. A
  // null const char* must give absent instead of being read.
  const std::vector<Case> cases = {
      {NativeValue(), Kind::kAbsent, "nil"},
      {nullptr, Kind::kAbsent, "nil"},
      {static_cast<const char*>(nullptr), Kind::kAbsent, "nil"},
      {true, Kind::kBool, "bool"},
      {int8_t{-1}, Kind::kInt8, "int8"},
      {int16_t{-1}, Kind::kInt16, "int16"},
      {-1, Kind::kInt32, "int32"},
      {int64_t{-1}, Kind::kInt64, "int64"},
      {-1L, Kind::kInt64, "int64"},
      {-1LL, Kind::kInt64, "int64"},
      {uint8_t{1}, Kind::kUint8, "uint8"},
      {uint16_t{1}, Kind::kUint16, "uint16"},
      {1u, Kind::kUint32, "uint32"},
      {uint64_t{1}, Kind::kUint64, "uint64"},
      {1UL, Kind::kUint64, "uint64"},
      {1ULL, Kind::kUint64, "uint64"},
      {size_t{1}, Kind::kUint64, "uint64"},
      {1.5f, Kind::kFloat32, "float32"},
      {1.5, Kind::kFloat64, "float64"},
      {"text", Kind::kString, "string"},
      {text, Kind::kString, "string"},
      {std::string_view("v"), Kind::kString, "string"},
      {List{1, "a"}, Kind::kList, "slice"},
      {Map{{"k", 1}}, Kind::kMap, "map"},
      {Record{{"Status", "online"}}, Kind::kRecord, "struct"},
      {ProtoValue(), Kind::kProtoValue, "protovalue"},
      {google::protobuf::Struct(), Kind::kProtoStruct, "protostruct"},
      {google::protobuf::ListValue(), Kind::kProtoList, "protolist"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.kind(), c.kind) << Describe(c.value);
    EXPECT_EQ(c.value.KindName(), c.name);
  }
  static_assert(!std::is_constructible_v<NativeValue, char>, "a plain char is ambiguous");
}

TEST(NativeValue, TypedAccess) {
  NativeValue v = int64_t{42};
  EXPECT_TRUE(v.Is<int64_t>());
  EXPECT_FALSE(v.Is<int32_t>());
  ASSERT_NE(v.As<int64_t>(), nullptr);
  EXPECT_EQ(*v.As<int64_t>(), 42);
  // As() returns null on another kind and does no numeric conversion: an int64 of 42 cannot be
  // read as a double.
  EXPECT_EQ(v.As<double>(), nullptr);
  EXPECT_FALSE(v.IsAbsent());
  EXPECT_TRUE(NativeValue().IsAbsent());
  // An empty protocol-value reference is a value of its own kind, not absent.
  EXPECT_FALSE(NativeValue(ProtoValue()).IsAbsent());
}

TEST(NativeValue, BytesAreListsOfUint8) {
  // The byte ff must come out as 255; going through a signed char would make it -1.
  const NativeValue bytes = BytesValue(std::string_view("\x01\xff", 2));
  ASSERT_TRUE(bytes.Is<List>());
  // The list belongs to the value above, which must outlive this reference.
  const List& list = *bytes.As<List>();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], NativeValue(uint8_t{1}));
  EXPECT_EQ(list[1], NativeValue(uint8_t{255}));
}

TEST(NativeValue, MapKeyText) {
  EXPECT_EQ(MapKeyText(MapKey{std::string("k")}), "k");
  EXPECT_EQ(MapKeyText(MapKey{int64_t{-12}}), "-12");
  // This key is 2^64-1, too large for int64, so unsigned keys need an alternative of their own.
  EXPECT_EQ(MapKeyText(MapKey{uint64_t{18446744073709551615u}}), "18446744073709551615");
  EXPECT_EQ(MapKeyText(MapKey{true}), "true");
  EXPECT_EQ(MapKeyText(MapKey{false}), "false");
}

TEST(NativeValue, EqualityIsByKindAndContent) {
  // Each call creates a new Value, so two results can be equal only through their content, not
  // through a shared pointer.
  auto pv = [](double n) {
    auto v = std::make_shared<google::protobuf::Value>();
    v->set_number_value(n);
    return ProtoValue(v);
  };
  EXPECT_EQ(NativeValue(1), NativeValue(1));
  EXPECT_NE(NativeValue(1), NativeValue(int64_t{1}));  // kinds differ
  EXPECT_NE(NativeValue(1.0), NativeValue(1.0f));
  EXPECT_EQ(NativeValue(List{1, "a"}), NativeValue(List{1, "a"}));
  EXPECT_NE(NativeValue(List{1, "a"}), NativeValue(List{1}));
  EXPECT_EQ(NativeValue(Map{{"a", List{}}}), NativeValue(Map{{"a", List{}}}));
  EXPECT_NE(NativeValue(Map{{"a", 1}}), NativeValue(Map{{int64_t{1}, 1}}));
  EXPECT_EQ(NativeValue(pv(2)), NativeValue(pv(2)));  // by content, not by reference
  EXPECT_NE(NativeValue(pv(2)), NativeValue(pv(3)));
  EXPECT_EQ(NativeValue(ProtoValue()), NativeValue(ProtoValue()));
  // An empty reference equals another empty one, but neither a filled one nor an absent value.
  EXPECT_NE(NativeValue(ProtoValue()), NativeValue(pv(2)));
  EXPECT_NE(NativeValue(ProtoValue()), NativeValue());
  EXPECT_EQ(NativeValue(Record{{"A", 1}}), NativeValue(Record{{"A", 1}}));
  // Record names are compared with their case, although ToValue() writes them in lower case.
  EXPECT_NE(NativeValue(Record{{"A", 1}}), NativeValue(Record{{"a", 1}}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN stays unequal to itself inside the wrapper too, so a value holding it cannot be found by
  // equality.
  EXPECT_NE(NativeValue(nan), NativeValue(nan));
}

TEST(NativeValue, Describe) {
  EXPECT_EQ(Describe(NativeValue()), "<nil>");
  // int8 and uint8 must print as numbers, although streams treat these types as characters. Texts
  // are quoted, which keeps them apart from numbers and from <nil>.
  EXPECT_EQ(Describe(List{int8_t{-1}, uint8_t{200}, 1.5, "a", true, Map{{"k", nullptr}}}),
            "[-1 200 1.5 \"a\" true map[k:<nil>]]");
  // Fields keep the order and case in which they were given, and an empty text still shows its
  // quotes.
  EXPECT_EQ(Describe(Record{{"Status", "online"}, {"Reason", ""}}),
            "{Status:\"online\" Reason:\"\"}");
}

}  // namespace
}  // namespace agentkit::protoutils

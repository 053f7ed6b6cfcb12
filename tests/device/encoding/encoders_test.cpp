/*
 * Drives the converters with native values and compares the exact bytes or the exact error text
 * they give. The table tests look up a converter by its integer data type code, so they also pin
 * which codes share an encoder. The later tests call FromJson, FromNumber and canConvert directly,
 * for number formats, string escapes, key order and locale. Two of them feed the encoder's output
 * back through ToArray to show that nothing is lost on the way.
 */
#include <bit>
#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "agentkit/protoutils/native_value.h"
#include "agentkit/utils/text.h"
#include "device/encoding/converter.h"
#include "device/encoding/decoders.h"
#include "device/encoding/encoders.h"
#include "tests/support/test_names.h"

namespace device::encoding {
namespace {

using agentkit::protoutils::List;
using agentkit::protoutils::Map;
using agentkit::protoutils::NativeValue;
using agentkit::protoutils::ProtoValue;
using agentkit::protoutils::Record;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Encoding `value` for the data type `code` gives `payload`, or fails with exactly `message`.
struct EncodeCase {
  // An empty `message` means that success is expected, so a case with both strings empty expects
  // an empty payload, not a failure.
  int32_t code;
  NativeValue value;
  std::string payload;
  std::string message;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print a failing
// parameter, which would otherwise appear as raw bytes.
void PrintTo(const EncodeCase& c, std::ostream* os) {
  *os << "code " << c.code << " value " << Describe(c.value);
}

class EncodeTableTest : public testing::TestWithParam<EncodeCase> {};

// "Code4_int64Space5_2": the data type, the value described, and the index that keeps names
// unique.
std::string EncodeCaseName(const testing::TestParamInfo<EncodeCase>& info) {
  // The code goes through NamePart as well because it can be negative: GoogleTest accepts only
  // letters, digits and underscores in a name, so the hyphen of "-1" may not reach it.
  return "Code" + tests::support::NamePart(std::to_string(info.param.code)) + "_" +
         tests::support::NamePart(Describe(info.param.value)) + "_" + std::to_string(info.index);
}

TEST_P(EncodeTableTest, EncodesOrFailsWithTheExactMessage) {
  const EncodeCase& c = GetParam();
  const Encoded got = GetConverter(c.code).encode(c.value);
  if (!c.message.empty()) {
    EXPECT_EQ(got.error().Text(), c.message);
    EXPECT_FALSE(got.ok());
  } else {
    // This has to be an ASSERT, since the next line dereferences the result and that needs a
    // value.
    ASSERT_FALSE(got.error()) << got.error().Text();
    EXPECT_EQ(*got, c.payload);
  }
}

EncodeCase Sends(int32_t code, NativeValue value, std::string payload) {
  return {code, std::move(value), std::move(payload), {}};
}
EncodeCase Refuses(int32_t code, NativeValue value, std::string message) {
  return {code, std::move(value), {}, std::move(message)};
}

// Nil has its own message, without a list of accepted kinds; every table below ends with a case
// for it.
const std::string kNil = "cannot convert nil to bytes";

// Codes as far apart as -1, 0, 9, 15 and 1000 take strings and nothing else. The text passes
// through unchanged, including leading spaces and line ends.
INSTANTIATE_TEST_SUITE_P(
    Text, EncodeTableTest,
    testing::Values(Sends(9, "abc", "abc"), Sends(0, " a\n", " a\n"), Sends(15, "x", "x"), Sends(-1, "", ""),
                    Refuses(9, 1.5, "cannot convert \"float64\" to one of: [string]"),
                    Refuses(0, true, "cannot convert \"bool\" to one of: [string]"),
                    Refuses(1000, List{}, "cannot convert \"slice\" to one of: [string]"),
                    Refuses(9, NativeValue(), kNil)),
    EncodeCaseName);

INSTANTIATE_TEST_SUITE_P(
    Integers, EncodeTableTest,
    testing::Values(Refuses(2, "12", "cannot convert \"string\" to one of: [float64]"), Sends(2, 12.0, "12"),
                    Sends(1, static_cast<int8_t>(-5), "-5"), Sends(8, UINT64_MAX, "18446744073709551615"),
                    Sends(4, INT64_MIN, "-9223372036854775808"), Sends(7, static_cast<uint16_t>(7), "7"),
                    Sends(5, 300.9, "300"), Sends(5, -2.7, "-2"), Sends(3, -0.0, "0"),
                    Sends(4, -9223372036854775808.0, "-9223372036854775808"),
                    Sends(4, 9223372036854774784.0, "9223372036854774784"),
                    Refuses(4, 9223372036854775808.0,
                            "cannot write 9223372036854775808 as an integer: outside the int64 range"),
                    Refuses(4, 1e19, "cannot write 1e+19 as an integer: outside the int64 range"),
                    Refuses(4, -1e300, "cannot write -1e+300 as an integer: outside the int64 range"),
                    Refuses(4, kInf, "cannot write +Inf as an integer: outside the int64 range"),
                    Refuses(4, kNaN, "cannot write NaN as an integer"),
                    Refuses(2, 1.5f, "cannot convert \"float32\" to one of: [float64]"),
                    Refuses(6, true, "cannot convert \"bool\" to one of: [float64]"),
                    Refuses(3, NativeValue(), kNil)),
    EncodeCaseName);

// Nothing is coerced to a boolean: the text "true" and the integer 1 are both refused.
INSTANTIATE_TEST_SUITE_P(
    Booleans, EncodeTableTest,
    testing::Values(Sends(10, true, "true"), Sends(10, false, "false"),
                    Refuses(10, "true", "cannot convert \"string\" to one of: [bool]"),
                    Refuses(10, 1, "cannot convert \"int32\" to one of: [bool]"), Refuses(10, NativeValue(), kNil)),
    EncodeCaseName);

INSTANTIATE_TEST_SUITE_P(
    Numbers, EncodeTableTest,
    testing::Values(Sends(12, 1.5, "1.500000"), Sends(11, 1.5f, "1.500000"), Sends(12, 0.1f, "0.100000"),
                    Sends(12, 1e21, "1000000000000000000000.000000"), Sends(12, -0.0, "-0.000000"),
                    Sends(12, 1.0 / 128, "0.007812"), Sends(12, 3.0 / 128, "0.023438"),
                    Sends(12, 1e-7, "0.000000"), Sends(12, -123456789.125, "-123456789.125000"),
                    Sends(12, kInf, "+Inf"), Sends(11, -kInf, "-Inf"), Sends(12, kNaN, "NaN"),
                    Sends(11, std::numeric_limits<float>::quiet_NaN(), "NaN"),
                    Refuses(12, 2, "cannot convert \"int32\" to one of: [float32 float64]"),
                    Refuses(11, "1.5", "cannot convert \"string\" to one of: [float32 float64]"),
                    Refuses(12, NativeValue(), kNil)),
    EncodeCaseName);

// The fields are added as b, a, c, so the expected a, b, c shows that the encoder sorts them, and
// "x<" shows that strings inside a protobuf value are escaped too.
ProtoValue ProtoStruct() {
  auto value = std::make_shared<google::protobuf::Value>();
  auto& fields = *value->mutable_struct_value()->mutable_fields();
  fields["b"].set_number_value(1);
  fields["a"].set_string_value("x<");
  fields["c"].mutable_list_value()->add_values()->set_bool_value(true);
  return value;
}

// Keys are sorted as text, so integer key 10 comes before 9. When a text key and an integer key
// both come out as "1", a single entry remains, with the integer key's value. A protobuf value is
// accepted inside a list, where an empty one becomes null, but is refused at the top level. One
// NaN or infinity at any depth tried here fails the whole encoding.
INSTANTIATE_TEST_SUITE_P(
    Json, EncodeTableTest,
    testing::Values(
        Sends(13, List{1.0, "a", Map{{"b", 1.0}, {"a", List{}}}, nullptr, true}, R"([1,"a",{"a":[],"b":1},null,true])"),
        Sends(14, Map{}, "{}"), Sends(13, List{}, "[]"),
        Sends(14, Map{{"z", Map{{"y", 2.0}, {"x", Map{{"b", 1}, {"a", 2}}}}}}, R"({"z":{"x":{"a":2,"b":1},"y":2}})"),
        Sends(14, Record{{"Zeta", 1}, {"alpha", true}}, R"({"Zeta":1,"alpha":true})"),
        Sends(13, List{static_cast<int8_t>(-1), UINT64_MAX, INT64_MIN, 1.5f},
              "[-1,18446744073709551615,-9223372036854775808,1.5]"),
        Sends(13, Map{{int64_t{10}, "a"}, {int64_t{9}, "b"}}, R"({"10":"a","9":"b"})"),
        Sends(13, Map{{"1", "text key"}, {int64_t{1}, "integer key"}}, R"({"1":"integer key"})"),
        Sends(13, List{ProtoStruct(), ProtoValue()}, R"([{"a":"x\u003c","b":1,"c":[true]},null])"),
        Refuses(13, List{1.0, List{kNaN}}, "cannot write NaN as JSON: JSON has no such number"),
        Refuses(14, Map{{"a", -kInf}}, "cannot write -Inf as JSON: JSON has no such number"),
        Refuses(13, "x", "cannot convert \"string\" to one of: [slice struct map]"),
        Refuses(14, 1.0, "cannot convert \"float64\" to one of: [slice struct map]"),
        Refuses(13, ProtoStruct(), "cannot convert \"protovalue\" to one of: [slice struct map]"),
        Refuses(14, google::protobuf::Struct(), "cannot convert \"protostruct\" to one of: [slice struct map]"),
        Refuses(13, NativeValue(), kNil)),
    EncodeCaseName);

// FromJson refuses a bare number, so the number travels in a one-element list and the two brackets
// are cut off again: "[1.5]" gives "1.5".
std::string JsonNumber(NativeValue number) {
  const Encoded got = FromJson(List{std::move(number)});
  EXPECT_FALSE(got.error()) << got.error().Text();
  return got->substr(1, got->size() - 2);
}

// The cases sit on both sides of the two switches to exponent form: 1e-6 is written out but 1e-7
// is not, and 1e20 is written out but 1e21 is not. Below 1e21 the shortest digits are padded with
// zeros, as in 999999999999999900000. Negative zero keeps its sign.
TEST(FromJsonTest, NumbersInShortestFormWithTheExponentSwitch) {
  struct Case {
    double value;
    const char* text;
  };
  for (const Case& c : {Case{5.0, "5"}, Case{-0.0, "-0"}, Case{0.0, "0"}, Case{1e21, "1e+21"},
                        Case{1e20, "100000000000000000000"}, Case{1e-7, "1e-7"}, Case{1e-6, "0.000001"},
                        Case{1.5e-7, "1.5e-7"}, Case{-2.5e-10, "-2.5e-10"}, Case{123456789.0, "123456789"},
                        Case{0.1, "0.1"}, Case{1.2345678901234567e20, "123456789012345670000"},
                        Case{1e100, "1e+100"}, Case{5e-324, "5e-324"},
                        Case{1.7976931348623157e308, "1.7976931348623157e+308"}, Case{-1.5, "-1.5"},
                        Case{0.000123, "0.000123"}, Case{100.0, "100"}, Case{123.456, "123.456"},
                        Case{9.999999999999999e20, "999999999999999900000"}}) {
    EXPECT_EQ(JsonNumber(c.value), c.text) << c.text;
  }
  // float32 values keep their own shortest digits.
  EXPECT_EQ(JsonNumber(0.1f), "0.1");
  EXPECT_EQ(JsonNumber(1e21f), "1e+21");
  EXPECT_EQ(JsonNumber(1e-7f), "1e-7");
  // 16777216 is 2^24, the end of the range in which a float32 holds every integer exactly.
  EXPECT_EQ(JsonNumber(16777216.0f), "16777216");
}

TEST(FromJsonTest, EveryNumberReadsBackToTheSameBits) {
  // The fixed seed makes a failure repeatable from run to run.
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 20000; ++i) {
    // Random bits cover the whole exponent range, subnormals included, but also produce NaN and
    // infinities, which JSON cannot carry; those are skipped.
    double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    // Uniform bits rarely land near everyday magnitudes, so every fourth round draws a 53-bit
    // integer, which a double holds exactly, and scales it by 2^-40 to 2^39. The results run up to
    // about 5e27 and so fall on both sides of the exponent switches.
    if (i % 4 == 0) value = std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 80) - 40);
    const std::string text = JsonNumber(value);
    const Decoded back = ToArray("[" + text + "]");
    ASSERT_FALSE(back.error()) << text << ": " << back.error().Text();
    const double read = *(*back->As<List>())[0].As<double>();
    // Bits are compared instead of values because 0.0 == -0.0 would hide a lost sign.
    ASSERT_EQ(std::bit_cast<uint64_t>(read), std::bit_cast<uint64_t>(value)) << text;
    // The exponent form has no leading zeros and is used exactly outside [1e-6, 1e21).
    const size_t e = text.find('e');
    const double magnitude = std::fabs(value);
    // Zero is excluded by hand: it is below 1e-6 but is written as "0".
    ASSERT_EQ(e != std::string::npos, magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) << text;
    if (e != std::string::npos) {
      // The exponent always carries a sign, so its first digit is two places after the 'e': in
      // "1e-7" that is the 7.
      ASSERT_NE(text[e + 2], '0') << text;
    }
  }
}

TEST(FromJsonTest, StringsEscapeQuotesControlsAndHtmlCharacters) {
  struct Case {
    std::string text;
    std::string json;
  };
  // The two strings built with an explicit length need it or state it: "a\0b" would otherwise end
  // at its NUL byte. Byte 0x7f and valid UTF-8 stay as they are, except U+2028 and U+2029, which
  // are escaped. The invalid byte 0xff turns into the visible text \xff, whose backslash is then
  // escaped, so the output remains valid UTF-8.
  for (const Case& c : {Case{"<a&b>", R"("\u003ca\u0026b\u003e")"}, Case{"\"\\/", R"("\"\\/")"},
                        Case{"\n\r\t\b\f", R"("\n\r\t\b\f")"}, Case{std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
                        Case{std::string("a\0b", 3), R"("a\u0000b")"}, Case{"h\xc3\xa9", "\"h\xc3\xa9\""},
                        Case{"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"}, Case{"\xff", R"("\\xff")"}}) {
    const Encoded got = FromJson(List{c.text});
    ASSERT_FALSE(got.error());
    EXPECT_EQ(*got, "[" + c.json + "]") << c.json;
    EXPECT_TRUE(agentkit::utils::IsValidUtf8(*got));
  }
  // Keys are escaped the same way.
  EXPECT_EQ(*FromJson(Map{{"<k>", 1.0}}), R"({"\u003ck\u003e":1})");
}

TEST(FromJsonTest, KeysInByteOrder) {
  // Upper case before lower case, and multi-byte UTF-8 after ASCII.
  const Encoded got = FromJson(Map{{"\xc3\xa9", 1.0}, {"b", 2.0}, {"B", 3.0}, {"a", 4.0}, {"", 5.0}});
  // The empty key sorts before all others, and é comes last because its first byte, 0xc3, is above
  // every ASCII byte.
  EXPECT_EQ(*got, "{\"\":5,\"B\":3,\"a\":4,\"b\":2,\"\xc3\xa9\":1}");
}

TEST(FromJsonTest, ArraysRoundTripThroughTheDecoder) {
  const NativeValue value = List{1.0, "x<y", List{true, nullptr}, Map{{"k", -0.5}}};
  const Encoded encoded = FromJson(value);
  ASSERT_FALSE(encoded.error());
  const Decoded decoded = ToArray(*encoded);
  ASSERT_FALSE(decoded.error());
  EXPECT_EQ(*decoded, value);
}

TEST(FromNumberTest, DoesNotDependOnTheCLocale) {
  // A locale with a decimal comma, when the machine has one; the output must not change.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // The name is copied because a later setlocale call may overwrite the string that the pointer
  // refers to.
  const std::string saved = previous != nullptr ? previous : "C";
  bool switched = false;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "C.UTF-8"}) {
    if (std::setlocale(LC_NUMERIC, name) != nullptr) {
      switched = true;
      break;
    }
  }
  // These checks are EXPECTs so that a failure still reaches the line that restores the locale,
  // which is shared by the whole process.
  EXPECT_EQ(*FromNumber(1.5), "1.500000");
  EXPECT_EQ(*ToFloat64("1.5")->As<double>(), 1.5);
  EXPECT_EQ(*FromJson(List{1.5}), "[1.5]");
  std::setlocale(LC_NUMERIC, saved.c_str());
  if (!switched) GTEST_SKIP() << "no other locale installed";
}

TEST(CanConvertTest, ReportsTheKindAndTheAcceptedList) {
  auto [ok, error] = canConvert(NativeValue(1.5), {"float64"});
  EXPECT_TRUE(ok);
  EXPECT_FALSE(error);
  auto [okNil, errorNil] = canConvert(NativeValue(), {"float64"});
  EXPECT_FALSE(okNil);
  // Nil is reported with the shared error value, not as a kind missing from the accepted list.
  EXPECT_EQ(errorNil, ErrNilToBytes);
  auto [okText, errorText] = canConvert(NativeValue("x"), convertibleIntegers);
  EXPECT_FALSE(okText);
  EXPECT_EQ(errorText.Text(),
            "cannot convert \"string\" to one of: [uint uint8 uint16 uint32 uint64 int int8 int16 int32 int64]");
}

TEST(EncodersTest, EveryEncoderRefusesNilWithTheSharedError) {
  for (const ToBytesFunc& encode : {ToBytesFunc(FromString), ToBytesFunc(FromBool), ToBytesFunc(FromNumber),
                                    ToBytesFunc(FromInteger), ToBytesFunc(FromJson)}) {
    EXPECT_EQ(encode(NativeValue()).error(), ErrNilToBytes);
  }
}

}  // namespace
}  // namespace device::encoding

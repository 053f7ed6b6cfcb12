/*
 * Checks the decoders that turn a device's text payload into a typed value or an error. Five
 * tables of rows feed one parameterized test, which looks up the converter for a data type code,
 * decodes the payload and compares either the value or the kind of error. The plain tests after
 * them call the decoder functions directly for what a row can't express: NaN, the sign of zero,
 * exact error texts, length and nesting limits, and the value kind chosen for a bit width.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentkit/protoutils/native_value.h"
#include "agentkit/utils/text.h"
#include "device/encoding/converter.h"
#include "device/encoding/decoders.h"
#include "tests/support/test_names.h"

namespace device::encoding {
namespace {

using agentkit::Error;
using agentkit::protoutils::List;
using agentkit::protoutils::Map;
using agentkit::protoutils::NativeValue;

constexpr double kInf = std::numeric_limits<double>::infinity();
// A float and not a double, so that rows for code 11 expect a value of the same width as 1.5f and
// 0.1f do.
constexpr float kInf32 = std::numeric_limits<float>::infinity();

// A decoding of `payload` for the data type `code`: either `want` (when `fails` is empty) or
// an error wrapping `fails`.
struct DecodeCase {
  // Selects the converter. The rows use 1 to 4 for signed and 5 to 8 for unsigned integers of 8,
  // 16, 32 and 64 bits, 10 for booleans, 11 and 12 for floats, 13 and 14 for JSON arrays and
  // objects.
  int32_t code;
  std::string payload;
  // Not looked at when `fails` is set, so failing rows leave it as {}.
  NativeValue want;
  Error fails;
};

// GoogleTest finds this through DecodeCase's namespace and prints the row with it when a test
// fails. Payloads such as "ab\xff" hold bytes that are not UTF-8, hence the escaping.
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << "code " << c.code << " payload \"" << agentkit::utils::EscapeInvalidUtf8(c.payload) << "\"";
}

class DecodeTableTest : public testing::TestWithParam<DecodeCase> {};

// "Code1_Minus128_3": the data type, the payload spelled out, and the index that keeps names
// unique.
std::string DecodeCaseName(const testing::TestParamInfo<DecodeCase>& info) {
  // GoogleTest names may not contain a minus sign, and the text table has the code -1, so the code
  // goes through NamePart just as the payload does.
  return "Code" + tests::support::NamePart(std::to_string(info.param.code)) + "_" +
         tests::support::NamePart(info.param.payload) + "_" + std::to_string(info.index);
}

TEST_P(DecodeTableTest, DecodesOrFailsWithTheRightKindOfError) {
  const DecodeCase& c = GetParam();
  // Going through GetConverter also tests the mapping from code to decoder, not just the decoder.
  const Decoded got = GetConverter(c.code).decode(c.payload);
  // An empty Error converts to false, so a row ending in {} expects a value.
  if (c.fails) {
    // Is() looks for the kind of error inside the returned one, whose own text also carries
    // details such as the payload.
    EXPECT_TRUE(got.error().Is(c.fails)) << "error: " << got.error().Text();
    EXPECT_FALSE(got.ok());
    // Error texts quote the payload, so an invalid one must not leak raw bytes into them. The row
    // with code 7 and "\xed\xa0\x80" exercises this.
    EXPECT_TRUE(agentkit::utils::IsValidUtf8(got.error().Text()));
  } else {
    // Has to be fatal, because the next line dereferences the result.
    ASSERT_FALSE(got.error()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// These helpers give the expected value its exact integer type while rows pass plain literals. The
// casts don't check the range: i8(128) would become -128, so keep arguments within the width.
NativeValue i8(int v) { return NativeValue(static_cast<int8_t>(v)); }
NativeValue i16(int v) { return NativeValue(static_cast<int16_t>(v)); }
NativeValue i32(int32_t v) { return NativeValue(v); }
NativeValue i64(int64_t v) { return NativeValue(v); }
NativeValue u8(unsigned v) { return NativeValue(static_cast<uint8_t>(v)); }
NativeValue u16(unsigned v) { return NativeValue(static_cast<uint16_t>(v)); }
NativeValue u32(uint32_t v) { return NativeValue(v); }
NativeValue u64(uint64_t v) { return NativeValue(v); }

// Rows sit on both sides of each limit: for code 1, 127 and -128 decode while 128 and -129 are
// ErrRange. Digits too many even for 64 bits are still ErrRange, not ErrSyntax. Signed types take
// a leading + or -, but unsigned ones refuse any sign as ErrSyntax, even "-0". Hex, surrounding
// whitespace, underscores and exponents are refused.
INSTANTIATE_TEST_SUITE_P(
    Integers, DecodeTableTest,
    testing::Values(
        DecodeCase{1, "127", i8(127), {}}, DecodeCase{1, "128", {}, ErrRange},
        DecodeCase{1, "-128", i8(-128), {}}, DecodeCase{1, "-129", {}, ErrRange},
        DecodeCase{1, "+5", i8(5), {}}, DecodeCase{1, "-0", i8(0), {}}, DecodeCase{1, "007", i8(7), {}},
        DecodeCase{1, " 5", {}, ErrSyntax}, DecodeCase{1, "5\n", {}, ErrSyntax},
        DecodeCase{1, "5 ", {}, ErrSyntax}, DecodeCase{1, "0x10", {}, ErrSyntax},
        DecodeCase{1, "", {}, ErrSyntax}, DecodeCase{1, "+", {}, ErrSyntax}, DecodeCase{1, "-", {}, ErrSyntax},
        DecodeCase{1, "--5", {}, ErrSyntax}, DecodeCase{1, "+-5", {}, ErrSyntax},
        DecodeCase{1, "1_0", {}, ErrSyntax}, DecodeCase{1, "1.0", {}, ErrSyntax},
        DecodeCase{1, "1e2", {}, ErrSyntax},
        DecodeCase{2, "32767", i16(32767), {}}, DecodeCase{2, "32768", {}, ErrRange},
        DecodeCase{2, "-32768", i16(-32768), {}}, DecodeCase{2, "0x10", {}, ErrSyntax},
        DecodeCase{3, "2147483647", i32(2147483647), {}}, DecodeCase{3, "-2147483649", {}, ErrRange},
        DecodeCase{3, "-2147483648", i32(-2147483647 - 1), {}}, DecodeCase{3, "0x10", {}, ErrSyntax},
        DecodeCase{4, "9223372036854775807", i64(INT64_MAX), {}},
        DecodeCase{4, "-9223372036854775808", i64(INT64_MIN), {}},
        DecodeCase{4, "9223372036854775808", {}, ErrRange},
        DecodeCase{4, "-9223372036854775809", {}, ErrRange},
        DecodeCase{4, "99999999999999999999999", {}, ErrRange},
        DecodeCase{4, "-99999999999999999999999", {}, ErrRange}, DecodeCase{4, "0x10", {}, ErrSyntax},
        DecodeCase{5, "255", u8(255), {}}, DecodeCase{5, "0", u8(0), {}},
        DecodeCase{5, "256", {}, ErrRange}, DecodeCase{5, "-1", {}, ErrSyntax},
        DecodeCase{5, "+1", {}, ErrSyntax}, DecodeCase{5, "-0", {}, ErrSyntax},
        DecodeCase{5, "0x10", {}, ErrSyntax}, DecodeCase{5, "1\r\n", {}, ErrSyntax},
        DecodeCase{6, "65535", u16(65535), {}}, DecodeCase{6, "65536", {}, ErrRange},
        DecodeCase{7, "4294967295", u32(4294967295u), {}}, DecodeCase{7, "4294967296", {}, ErrRange},
        DecodeCase{8, "18446744073709551615", u64(UINT64_MAX), {}},
        DecodeCase{8, "18446744073709551616", {}, ErrRange}, DecodeCase{8, "0x10", {}, ErrSyntax}),
    DecodeCaseName);

// Just twelve spellings are listed as valid, so case matters: "TRUE", "True" and "true" decode but
// "tRUE" does not. Numbers other than 0 and 1 are no booleans, and whitespace is not trimmed.
INSTANTIATE_TEST_SUITE_P(
    Booleans, DecodeTableTest,
    testing::Values(DecodeCase{10, "1", true, {}}, DecodeCase{10, "t", true, {}}, DecodeCase{10, "T", true, {}},
                    DecodeCase{10, "TRUE", true, {}}, DecodeCase{10, "true", true, {}},
                    DecodeCase{10, "True", true, {}}, DecodeCase{10, "0", false, {}},
                    DecodeCase{10, "f", false, {}}, DecodeCase{10, "F", false, {}},
                    DecodeCase{10, "FALSE", false, {}}, DecodeCase{10, "false", false, {}},
                    DecodeCase{10, "False", false, {}}, DecodeCase{10, "tRUE", {}, ErrSyntax},
                    DecodeCase{10, "yes", {}, ErrSyntax}, DecodeCase{10, " true", {}, ErrSyntax},
                    DecodeCase{10, "true\n", {}, ErrSyntax}, DecodeCase{10, "", {}, ErrSyntax},
                    DecodeCase{10, "2", {}, ErrSyntax}),
    DecodeCaseName);

// Hex needs a p exponent: "0x1p-2" is 0.25 but "0x10" is ErrSyntax. Overflow of a double is
// ErrRange, while underflow such as "1e-400" quietly gives 0. For code 11, "1e39" fits a double
// but not a float and becomes infinity, whereas "1e400" fits neither and is ErrRange.
// "3.40282350e38" still rounds to the largest float; "3.4028236e38" lies past the halfway point to
// the next step and rounds to infinity.
INSTANTIATE_TEST_SUITE_P(
    Floats, DecodeTableTest,
    testing::Values(
        DecodeCase{12, "1.5", 1.5, {}}, DecodeCase{12, "-1.5e3", -1500.0, {}}, DecodeCase{12, "+2", 2.0, {}},
        DecodeCase{12, "1.", 1.0, {}}, DecodeCase{12, ".5", 0.5, {}}, DecodeCase{12, "1E2", 100.0, {}},
        DecodeCase{12, "0x1p-2", 0.25, {}}, DecodeCase{12, "-0X1.8P1", -3.0, {}},
        DecodeCase{12, "+0x.8p0", 0.5, {}}, DecodeCase{12, "inf", kInf, {}},
        DecodeCase{12, "-Infinity", -kInf, {}}, DecodeCase{12, "+INF", kInf, {}},
        DecodeCase{12, "123456789012345678901234567890", 1.2345678901234568e29, {}},
        DecodeCase{12, "5e-324", 5e-324, {}}, DecodeCase{12, "1e-400", 0.0, {}},
        DecodeCase{12, "0.000e-99999999999999999999", 0.0, {}},
        DecodeCase{12, "1e400", {}, ErrRange}, DecodeCase{12, "-1e400", {}, ErrRange},
        DecodeCase{12, "1e99999999999999999999", {}, ErrRange}, DecodeCase{12, "0x1p1024", {}, ErrRange},
        DecodeCase{12, "0.00000000000000000000000000000000000000000000000000000000000000000000000001e400",
                   {}, ErrRange},
        DecodeCase{12, "0x10", {}, ErrSyntax}, DecodeCase{12, "0x", {}, ErrSyntax},
        DecodeCase{12, "0x1p", {}, ErrSyntax}, DecodeCase{12, "0x-1p0", {}, ErrSyntax},
        DecodeCase{12, "nan(1)", {}, ErrSyntax}, DecodeCase{12, "infin", {}, ErrSyntax},
        DecodeCase{12, "1e", {}, ErrSyntax}, DecodeCase{12, "1e+", {}, ErrSyntax},
        DecodeCase{12, " 1", {}, ErrSyntax}, DecodeCase{12, "1 ", {}, ErrSyntax},
        DecodeCase{12, "1\n", {}, ErrSyntax}, DecodeCase{12, "", {}, ErrSyntax},
        DecodeCase{12, ".", {}, ErrSyntax}, DecodeCase{12, "1_000", {}, ErrSyntax},
        DecodeCase{12, "1,5", {}, ErrSyntax}, DecodeCase{12, "--1", {}, ErrSyntax},
        DecodeCase{12, "+-1", {}, ErrSyntax}, DecodeCase{12, "e5", {}, ErrSyntax},
        DecodeCase{11, "1.5", 1.5f, {}}, DecodeCase{11, "0.1", 0.1f, {}},
        DecodeCase{11, "1e39", kInf32, {}}, DecodeCase{11, "-1e39", -kInf32, {}},
        DecodeCase{11, "3.40282350e38", std::numeric_limits<float>::max(), {}},
        DecodeCase{11, "3.4028236e38", kInf32, {}}, DecodeCase{11, "1e-50", 0.0f, {}},
        DecodeCase{11, "-INFINITY", -kInf32, {}}, DecodeCase{11, "1e400", {}, ErrRange},
        DecodeCase{11, "1.5 ", {}, ErrSyntax}, DecodeCase{11, "0x10", {}, ErrSyntax}),
    DecodeCaseName);

// Codes 0, 15, -1 and 1000 behave like 9: the payload comes back unchanged, whitespace included,
// even if it looks like a number or JSON. Only valid UTF-8 is accepted as text. Code 7 gets bad
// bytes too, but reports them as ErrSyntax because it expects digits.
INSTANTIATE_TEST_SUITE_P(
    Text, DecodeTableTest,
    testing::Values(DecodeCase{0, " a\n", " a\n", {}}, DecodeCase{9, " a\n", " a\n", {}},
                    DecodeCase{15, "12", "12", {}}, DecodeCase{-1, "true", "true", {}},
                    DecodeCase{1000, "[1]", "[1]", {}}, DecodeCase{9, "", "", {}},
                    DecodeCase{9, "h\xc3\xa9llo", "h\xc3\xa9llo", {}},
                    DecodeCase{9, "ab\xff", {}, ErrInvalidUtf8}, DecodeCase{0, "\xc3", {}, ErrInvalidUtf8},
                    DecodeCase{7, "\xed\xa0\x80", {}, ErrSyntax}),
    DecodeCaseName);

// JSON numbers become doubles, so 18446744073709551615 loses precision. A top-level null gives an
// empty list or map, a leading byte order mark is skipped, and the last of two equal keys wins.
// Well-formed JSON of the wrong type is ErrInvalidJson as well. The payloads with a zero byte are
// built with an explicit length, since a plain literal would end at that byte and the row would
// test "[1]" instead.
INSTANTIATE_TEST_SUITE_P(
    Json, DecodeTableTest,
    testing::Values(
        DecodeCase{13, R"([1,"a",true,null,{"k":[2]}])",
                   List{1.0, "a", true, nullptr, Map{{"k", List{2.0}}}}, {}},
        DecodeCase{13, "null", List{}, {}}, DecodeCase{13, " [ ] \n", List{}, {}},
        DecodeCase{13, "\t null\r\n", List{}, {}},
        DecodeCase{13, "[1e2,-0.5,18446744073709551615,-9223372036854775808,12345678901234567890123]",
                   List{100.0, -0.5, 18446744073709551615.0, -9223372036854775808.0, 1.2345678901234568e22},
                   {}},
        DecodeCase{13, "[\"h\xc3\xa9\",\"\\u00e9\\ud83d\\ude00\"]",
                   List{"h\xc3\xa9", "\xc3\xa9\xf0\x9f\x98\x80"}, {}},
        DecodeCase{13, "{}", {}, ErrInvalidJson}, DecodeCase{13, "1", {}, ErrInvalidJson},
        DecodeCase{13, "\"x\"", {}, ErrInvalidJson}, DecodeCase{13, "", {}, ErrInvalidJson},
        DecodeCase{13, "[1,", {}, ErrInvalidJson}, DecodeCase{13, "[1] x", {}, ErrInvalidJson},
        DecodeCase{13, "[1e400]", {}, ErrInvalidJson}, DecodeCase{13, "[NaN]", {}, ErrInvalidJson},
        DecodeCase{13, "[\"\xff\"]", {}, ErrInvalidJson}, DecodeCase{13, "[01]", {}, ErrInvalidJson},
        DecodeCase{13, "[1,]", {}, ErrInvalidJson}, DecodeCase{13, std::string("[1]\0x", 5), {}, ErrInvalidJson},
        DecodeCase{13, std::string("[1]\0", 4), {}, ErrInvalidJson},
        DecodeCase{13, "\xef\xbb\xbf[1]", List{1.0}, {}}, DecodeCase{13, "[\"\\ud800\"]", {}, ErrInvalidJson},
        DecodeCase{14, R"({"b":1,"a":{"c":null}})", Map{{"b", 1.0}, {"a", Map{{"c", nullptr}}}}, {}},
        DecodeCase{14, "null", Map{}, {}}, DecodeCase{14, R"({"a":1,"a":2})", Map{{"a", 2.0}}, {}},
        DecodeCase{14, "[]", {}, ErrInvalidJson}, DecodeCase{14, "true", {}, ErrInvalidJson},
        DecodeCase{14, "{\"a\":1}}", {}, ErrInvalidJson}, DecodeCase{14, "{'a':1}", {}, ErrInvalidJson}),
    DecodeCaseName);

// NaN is unequal to itself, so the result is checked with isnan and not against an expected value.
TEST(DecodersTest, NaNWordsInAnyCase) {
  for (const char* payload : {"nan", "NaN", "NAN", "nAn"}) {
    const Decoded d64 = ToFloat64(payload);
    ASSERT_FALSE(d64.error()) << payload;
    ASSERT_TRUE(d64->Is<double>());
    EXPECT_TRUE(std::isnan(*d64->As<double>()));
    const Decoded d32 = ToFloat32(payload);
    ASSERT_FALSE(d32.error()) << payload;
    ASSERT_TRUE(d32->Is<float>());
    EXPECT_TRUE(std::isnan(*d32->As<float>()));
  }
}

// The result is too small for a double and rounds to -0.0. Since -0.0 == 0.0 holds, the comparison
// alone would miss a lost sign; signbit catches it.
TEST(DecodersTest, NegativeUnderflowKeepsItsSign) {
  const Decoded got = ToFloat64("-1e-400");
  ASSERT_FALSE(got.error());
  EXPECT_EQ(*got->As<double>(), 0.0);
  EXPECT_TRUE(std::signbit(*got->As<double>()));
}

TEST(DecodersTest, ErrorTextsNameThePayloadTheTypeAndTheProblem) {
  EXPECT_EQ(CreateToIntFunc(8)("128").error().Text(), "payload \"128\" is not an int8: value out of range");
  EXPECT_EQ(CreateToUintFunc(16)("-1").error().Text(), "payload \"-1\" is not a uint16: syntax error");
  EXPECT_EQ(ToBool("yes").error().Text(), "payload \"yes\" is not a boolean: syntax error");
  EXPECT_EQ(ToFloat64("1e400").error().Text(), "payload \"1e400\" is not a float64: value out of range");
  EXPECT_EQ(ToFloat32(" 1").error().Text(), "payload \" 1\" is not a float32: syntax error");
  // Control characters, quotes and invalid UTF-8 are escaped, so the text stays printable
  // and valid UTF-8.
  EXPECT_EQ(ToFloat64("1\n\"\\\xff").error().Text(),
            "payload \"1\\n\\\"\\\\\\xff\" is not a float64: syntax error");
  EXPECT_EQ(ToString("ab\xff").error().Text(), "payload \"ab\\xff\" is not text: text is not valid UTF-8");
  // For JSON of the wrong type the text names the type found and leaves the payload out.
  EXPECT_EQ(ToArray("{}").error().Text(), "payload is an object in JSON, not an array");
  EXPECT_EQ(ToObject("\"x\"").error().Text(), "payload is a string in JSON, not an object");
  const std::string parseError = ToArray("[1,").error().Text();
  // Compares the beginning alone, as rfind from position 0 can match nowhere else; what follows is
  // the parser's own wording.
  EXPECT_EQ(parseError.rfind("payload is not valid JSON: parse error", 0), 0u) << parseError;
}

TEST(DecodersTest, LongPayloadsAreCutInErrorTexts) {
  // All digits, so the payload is well formed and fails for its range. The error text must stay
  // short yet still give the full size.
  const std::string payload(70000, '9');
  const std::string text = CreateToIntFunc(64)(payload).error().Text();
  EXPECT_LT(text.size(), 200u);
  EXPECT_NE(text.find("(70000 bytes)"), std::string::npos) << text;
}

TEST(DecodersTest, DeepJsonNestingIsRefusedNotACrash) {
  // The limit is inclusive: exactly kMaxJsonDepth nested arrays decode, one more fails.
  const size_t ok = kMaxJsonDepth;
  const Decoded shallow = ToArray(std::string(ok, '[') + std::string(ok, ']'));
  EXPECT_FALSE(shallow.error()) << shallow.error().Text();
  const size_t tooDeep = kMaxJsonDepth + 1;
  // The brackets are balanced, so depth is the sole reason for refusal; the check on the text
  // confirms it.
  const Decoded deep = ToArray(std::string(tooDeep, '[') + std::string(tooDeep, ']'));
  EXPECT_TRUE(deep.error().Is(ErrInvalidJson));
  EXPECT_NE(deep.error().Text().find("nested deeper than"), std::string::npos) << deep.error().Text();
  // Far deeper than any stack could take if the reader recursed.
  EXPECT_TRUE(ToObject("{\"a\":" + std::string(1000000, '[')).error().Is(ErrInvalidJson));
}

TEST(DecodersTest, IntegerDecodersKeepTheirWidthAndKind) {
  struct Case {
    int bits;
    bool isSigned;
    agentkit::protoutils::Kind kind;
  };
  using agentkit::protoutils::Kind;
  // The rows with 0 and 12 bits pin the fallback: a width other than 8, 16 or 32 gives the 64-bit
  // kind.
  for (const Case& c : {Case{8, true, Kind::kInt8}, Case{16, true, Kind::kInt16}, Case{32, true, Kind::kInt32},
                        Case{64, true, Kind::kInt64}, Case{0, true, Kind::kInt64}, Case{8, false, Kind::kUint8},
                        Case{16, false, Kind::kUint16}, Case{32, false, Kind::kUint32},
                        Case{64, false, Kind::kUint64}, Case{12, false, Kind::kUint64}}) {
    // 42 fits every width here, so the rows differ just in the kind they produce.
    const Decoded got = (c.isSigned ? CreateToIntFunc(c.bits) : CreateToUintFunc(c.bits))("42");
    ASSERT_FALSE(got.error());
    EXPECT_EQ(got->kind(), c.kind) << c.bits << (c.isSigned ? " signed" : " unsigned");
  }
  // The cast functions take a number that is already parsed and narrow it to the kind for the
  // given bits.
  EXPECT_EQ(castToInt(-5, 16), NativeValue(static_cast<int16_t>(-5)));
  EXPECT_EQ(castToUint(200, 8), NativeValue(static_cast<uint8_t>(200)));
  EXPECT_EQ(castToInt(INT64_MIN, 64), NativeValue(INT64_MIN));
}

}  // namespace
}  // namespace device::encoding

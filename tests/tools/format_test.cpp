// Float and boolean payload text: what the agent's decoders read back is the value written.
#include "tools/devicesim/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "tests/tools/decode.h"

namespace tools::devicesim {
namespace {

using agentkit::kinds::kBoolean;
using agentkit::kinds::kFloat32;
using agentkit::kinds::kFloat64;
using tests::tools::Decode;

// Checks payload text in both directions: against the expected spelling, and by feeding it to
// Decode and comparing the result with the value written. The tables pin down exact spellings,
// with zeros written out instead of an exponent; the random test knows no spelling and asks only
// for a text without an exponent that gives the same bytes back. Decode fails the test itself on a
// decoding error, so the bodies check type and value.
TEST(FormatTest, Float64TextIsShortestFixedAndReadsBackExactly) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {21.5, "21.5"},
      {5, "5"},
      {-0.25, "-0.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {-1234567.875, "-1234567.875"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat64(c.value), c.text);
    const auto decoded = Decode(kFloat64, FormatFloat64(c.value));
    ASSERT_TRUE(decoded.Is<double>()) << c.text;
    EXPECT_EQ(*decoded.As<double>(), c.value) << c.text;
  }
  // NaN stays out of the table because it is not equal even to itself, so the loop's comparison
  // would fail.
  EXPECT_EQ(FormatFloat64(std::nan("")), "NaN");
  EXPECT_TRUE(std::isnan(*Decode(kFloat64, "NaN").As<double>()));
}

// Widened to double, 0.1f would print as 0.10000000149011612; "0.1" is enough to find the same
// float again.
TEST(FormatTest, Float32TextUsesTheShortest32BitDigits) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},
      {21.5f, "21.5"},
      {-3.25f, "-3.25"},
      {16777216.0f, "16777216"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat32(c.value), c.text);
    const auto decoded = Decode(kFloat32, FormatFloat32(c.value));
    ASSERT_TRUE(decoded.Is<float>()) << c.text;
    EXPECT_EQ(*decoded.As<float>(), c.value) << c.text;
  }
}

// Random bit patterns over the whole range, subnormals and extremes included: no exponent in
// the text, and the decoder gives back the very same value.
TEST(FormatTest, EveryFiniteValueRoundTripsThroughTheDecoders) {
  // A fixed seed gives the same values in each run, so a failure can be repeated.
  std::mt19937_64 engine(20240611);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = engine();
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    float f;
    // The upper half of the same draw serves as the float's bits.
    const auto bits32 = static_cast<uint32_t>(bits >> 32);
    std::memcpy(&f, &bits32, sizeof(f));
    if (std::isfinite(d)) {
      const std::string text = FormatFloat64(d);
      ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
      const auto decoded = Decode(kFloat64, text);
      // Bytes are compared because == takes -0.0 and 0.0 for equal and would miss a lost sign.
      ASSERT_TRUE(decoded.Is<double>() && std::memcmp(decoded.As<double>(), &d, sizeof(d)) == 0) << text;
    }
    if (std::isfinite(f)) {
      const std::string text = FormatFloat32(f);
      ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
      const auto decoded = Decode(kFloat32, text);
      ASSERT_TRUE(decoded.Is<float>() && std::memcmp(decoded.As<float>(), &f, sizeof(f)) == 0) << text;
    }
  }
}

TEST(FormatTest, BooleansAreWords) {
  EXPECT_EQ(FormatBoolean(true), "true");
  EXPECT_EQ(FormatBoolean(false), "false");
  EXPECT_EQ(*Decode(kBoolean, FormatBoolean(true)).As<bool>(), true);
  EXPECT_EQ(*Decode(kBoolean, FormatBoolean(false)).As<bool>(), false);
}

}  // namespace
}  // namespace tools::devicesim

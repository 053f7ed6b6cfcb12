/*
 * Checks how a numeric type code maps to its validity, name and byte width, and that the named
 * constants carry the same codes. Codes 0 to 14 are valid; the tested codes outside that range
 * read as "nil" with zero bytes.
 */
#include "agentkit/kinds/data_type.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agentkit::kinds {
namespace {

TEST(DataType, EveryCode) {
  struct Case {
    int32_t code;
    bool valid;
    std::string name;
    int bytes;
  };
  // Both neighbours of the valid range and both int32 limits are listed, so an off-by-one or a
  // negative table index would show.
  const std::vector<Case> cases = {
      {std::numeric_limits<int32_t>::min(), false, "nil", 0},
      {-1, false, "nil", 0},
      {0, true, "nil", 0},
      {1, true, "int8", 1},
      {2, true, "int16", 2},
      {3, true, "int32", 4},
      {4, true, "int64", 8},
      {5, true, "uint8", 1},
      {6, true, "uint16", 2},
      {7, true, "uint32", 4},
      {8, true, "uint64", 8},
      {9, true, "string", 0},
      {10, true, "boolean", 1},
      {11, true, "float32", 4},
      {12, true, "float64", 8},
      {13, true, "array", 0},
      {14, true, "object", 0},
      {15, false, "nil", 0},
      {std::numeric_limits<int32_t>::max(), false, "nil", 0},
  };
  for (const Case& c : cases) {
    const DataType t(c.code);
    EXPECT_EQ(t.IsValid(), c.valid) << c.code;
    EXPECT_EQ(t.String(), c.name) << c.code;
    EXPECT_EQ(t.Bytes(), c.bytes) << c.code;
    // An invalid code is kept as given: 15 comes back as 15, not folded to 0.
    EXPECT_EQ(t.Int32(), c.code);
  }
}

TEST(DataType, NamedConstants) {
  // Checked while compiling, so the constants and Int32() must stay constexpr.
  static_assert(kNil.Int32() == 0 && kObject.Int32() == 14);
  static_assert(kBoolean == DataType(10));
  EXPECT_EQ(kFloat32.String(), "float32");
  EXPECT_EQ(kString.Bytes(), 0);
  EXPECT_EQ(DataType().Int32(), 0);
}

}  // namespace
}  // namespace agentkit::kinds

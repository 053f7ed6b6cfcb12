/*
 * Holds the UTF-8 check and the escaping to one rule: valid text comes back unchanged, and each
 * byte of a bad sequence becomes a backslash, an x and two hex digits, after which the text is
 * valid.
 */
#include <gtest/gtest.h>

#include "agentkit/utils/text.h"

namespace agentkit::utils {
namespace {

TEST(TextTest, ValidUtf8IsKept) {
  // The literal is split before the C because a hex escape takes in every hex digit that follows
  // it.
  for (const std::string text : {"", "plain", "21.5 \xC2\xB0""C", "\xF0\x9F\x98\x80", "\xE2\x82\xAC"}) {
    EXPECT_TRUE(IsValidUtf8(text)) << text;
    EXPECT_EQ(EscapeInvalidUtf8(text), text);
  }
}

TEST(TextTest, InvalidBytesAreEscaped) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"\xFF", "\\xff"},
      {"a\xC3", "a\\xc3"},               // truncated sequence
      {"\xC0\xAF", "\\xc0\\xaf"},        // overlong slash
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},  // surrogate
      {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"ok\xFEok", "ok\\xfeok"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(IsValidUtf8(c.in));
    const std::string escaped = EscapeInvalidUtf8(c.in);
    EXPECT_EQ(escaped, c.out);
    EXPECT_TRUE(IsValidUtf8(escaped));
  }
}

}  // namespace
}  // namespace agentkit::utils

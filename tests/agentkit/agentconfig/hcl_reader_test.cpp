/*
 * Hands HCL text to ReadHcl and checks the flat subset it takes: one key = value per line, the
 * value being a quoted string, a number or a boolean. Values keep their types in the Document,
 * while blocks and lists must end in an Error.
 */
#include <gtest/gtest.h>

#include "agentkit/agentconfig/readers.h"

namespace agentkit::agentconfig {
namespace {

TEST(HclReader, FlatValuesAndComments) {
  Document doc;
  // An integer stays an Int even for a setting that expects text, while -2.5e3, with its fraction
  // and exponent, becomes Float(-2500).
  Error err = ReadHcl(
      "# hash comment\n"
      "// slash comment\n"
      "/* block\n"
      "   comment */\n"
      "id = \"agent-1\"  # after a value\n"
      "\"controller-id\" = \"c\\\"1\\\\\"\n"
      "token = 12345 // number for a text setting\n"
      "rate = -2.5e3\n"
      "debug = true\n"
      "other = false /* inline */\n",
      doc);
  ASSERT_FALSE(err) << err.Text();
  Document want = {{"id", Value::Text("agent-1")},   {"controller-id", Value::Text("c\"1\\")},
                   {"token", Value::Int(12345)},     {"rate", Value::Float(-2500)},
                   {"debug", Value::Bool(true)},     {"other", Value::Bool(false)}};
  EXPECT_EQ(doc, want);
}

TEST(HclReader, Errors) {
  struct Case {
    std::string_view content;
    std::string_view expect;
  } cases[] = {
      {"id = \"a\"\ntoken\n", "line 2: expected '='"},
      {"id = \"unterminated\n", "line 1: unterminated string"},
      {"id = bare\n", "line 1: expected a quoted string"},
      {"id = \"a\" token = \"b\"\n", "line 1: expected the end of the line"},
      {"agent {\n  id = \"a\"\n}\n", "line 1: blocks are not supported"},
      {"ids = [\"a\"]\n", "line 1: lists and objects"},
      {"\n\n/* never closed\n", "line 3: unterminated comment"},
      {"id =\n", "line 1: missing value"},
      {"id = 1e999\n", "out of range"},
  };
  for (const auto& c : cases) {
    Document doc;
    Error err = ReadHcl(c.content, doc);
    ASSERT_TRUE(err) << c.content;
    EXPECT_NE(err.Text().find(c.expect), std::string::npos) << err.Text();
  }
}

}  // namespace
}  // namespace agentkit::agentconfig

/*
 * Passes dotenv text straight to ReadDotenv, with no file involved, and checks the Document it
 * fills or the Error it returns. Values come out as text, with entries in the order of the lines,
 * and an error names the line it arose on.
 */
#include <gtest/gtest.h>

#include "agentkit/agentconfig/readers.h"

namespace agentkit::agentconfig {
namespace {

TEST(DotenvReader, QuotesCommentsAndExport) {
  Document doc;
  // In an unquoted value a # opens a comment only after a blank, so abc#def stays whole while
  // "true # comment" ends at true. Blanks and the \r around such a value are dropped.
  Error err = ReadDotenv(
      "# comment\n"
      "\n"
      "ID=agent-1\n"
      "export TOKEN = \"a \\\"b\\\" #c\\n\"  # trailing comment\n"
      "GATEWAY='10.0.0.1:9090' # single quotes are literal\n"
      "DEBUG=true # comment after an unquoted value\n"
      "CONTROLLER-ID=abc#def\n"
      "CONTROLLER-SECRET=   spaced out   \r\n"
      "EMPTY=\n",
      doc);
  ASSERT_FALSE(err) << err.Text();
  Document want = {{"ID", Value::Text("agent-1")},
                   {"TOKEN", Value::Text("a \"b\" #c\n")},
                   {"GATEWAY", Value::Text("10.0.0.1:9090")},
                   {"DEBUG", Value::Text("true")},
                   {"CONTROLLER-ID", Value::Text("abc#def")},
                   {"CONTROLLER-SECRET", Value::Text("spaced out")},
                   {"EMPTY", Value::Text("")}};
  EXPECT_EQ(doc, want);
}

TEST(DotenvReader, SingleQuotesKeepEscapesAndDollars) {
  Document doc;
  ASSERT_FALSE(ReadDotenv("TOKEN='a\\nb${HOME}'\n", doc));
  Document want = {{"TOKEN", Value::Text("a\\nb${HOME}")}};
  EXPECT_EQ(doc, want);
}

TEST(DotenvReader, Errors) {
  struct Case {
    std::string_view content;
    std::string_view line;
  } cases[] = {
      {"ID=a\njust words\n", "line 2"},
      {"=value\n", "line 1"},
      {"MY KEY=value\n", "line 1"},
      {"TOKEN=\"unterminated\n", "line 1"},
      {"TOKEN='unterminated\n", "line 1"},
      {"TOKEN=\"a\" b\n", "line 1"},
  };
  for (const auto& c : cases) {
    Document doc;
    Error err = ReadDotenv(c.content, doc);
    ASSERT_TRUE(err) << c.content;
    EXPECT_NE(err.Text().find(c.line), std::string::npos) << err.Text();
  }
}

}  // namespace
}  // namespace agentkit::agentconfig

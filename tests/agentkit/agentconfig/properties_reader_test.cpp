/*
 * Checks ReadProperties on text in memory, through MustRead where the text is valid and directly
 * where an Error is expected. Keys and values come out as UTF-8 text, with continued lines joined
 * and escapes decoded.
 */
#include <gtest/gtest.h>

#include "agentkit/agentconfig/readers.h"

namespace agentkit::agentconfig {
namespace {

Document MustRead(std::string_view content) {
  Document doc;
  Error err = ReadProperties(content, doc);
  // EXPECT and not ASSERT, which compiles only in functions returning void. After a failure doc is
  // still returned and compared by the caller.
  EXPECT_FALSE(err) << err.Text();
  return doc;
}

TEST(PropertiesReader, SeparatorsCommentsAndQuotes) {
  Document doc = MustRead(
      "# a comment\n"
      "  ! another comment\n"
      "\n"
      "id = agent-1\n"
      "token:\"quoted\"   \n"
      "gateway 10.0.0.1:9090\n"
      "debug=true\r\n"
      "controller-id =\n");
  Document want = {{"id", Value::Text("agent-1")},
                   {"token", Value::Text("\"quoted\"")},
                   {"gateway", Value::Text("10.0.0.1:9090")},
                   {"debug", Value::Text("true")},
                   {"controller-id", Value::Text("")}};
  EXPECT_EQ(doc, want);
}

TEST(PropertiesReader, ContinuationsAndEscapes) {
  Document doc = MustRead(
      "token = abc\\\n"
      "        def\n"
      "key\\ with\\ blanks = a\\=b\\:c\\u00e9\\t\\ \n"
      "path = c:\\\\dir\n"
      "emoji = \\ud83d\\ude00\n");
  Document want = {{"token", Value::Text("abcdef")},
                   {"key with blanks", Value::Text("a=b:c\xc3\xa9\t ")},
                   {"path", Value::Text("c:\\dir")},
                   {"emoji", Value::Text("\xf0\x9f\x98\x80")}};
  EXPECT_EQ(doc, want);
}

TEST(PropertiesReader, LastValueWinsAndNoTrailingNewlineNeeded) {
  Document doc = MustRead("id = one\nid = two");
  Document want = {{"id", Value::Text("two")}};
  EXPECT_EQ(doc, want);
}

TEST(PropertiesReader, Errors) {
  // No key, an escape with two of its four hex digits, and a high surrogate with no low one after
  // it.
  for (std::string_view bad : {"= value\n", "id = \\u12\n", "id = \\ud83d alone\n"}) {
    Document doc;
    Error err = ReadProperties(bad, doc);
    ASSERT_TRUE(err) << bad;
    EXPECT_NE(err.Text().find("line 1"), std::string::npos) << err.Text();
  }
}

}  // namespace
}  // namespace agentkit::agentconfig

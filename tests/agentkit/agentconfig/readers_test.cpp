// The readers built on JSON, TOML, YAML and INI libraries, and the lenient decoding of values.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "agentkit/agentconfig/readers.h"
#include "agentkit/agentconfig/value.h"

namespace agentkit::agentconfig {
namespace {

TEST(Readers, JsonKeepsTypesAndNesting) {
  Document doc;
  // 2^64 - 1 does not fit a signed 64-bit integer, so it becomes a Uint while 123 becomes an Int.
  // The comparison is ordered, and `want` is alphabetical because the JSON reader gives the keys
  // sorted, not as written.
  ASSERT_FALSE(ReadJson(R"({"id": "a", "token": 123, "big": 18446744073709551615, "rate": 1.5,
                           "debug": true, "none": null, "list": [1, "x"], "table": {"K": "v"}})",
                        doc));
  Document want = {{"big", Value::Uint(18446744073709551615u)},
                   {"debug", Value::Bool(true)},
                   {"id", Value::Text("a")},
                   {"list", Value::List({Value::Int(1), Value::Text("x")})},
                   {"none", Value::Null()},
                   {"rate", Value::Float(1.5)},
                   {"table", Value::Map({{"K", Value::Text("v")}})},
                   {"token", Value::Int(123)}};
  EXPECT_EQ(doc, want);
}

TEST(Readers, TomlKeepsTypesAndNesting) {
  Document doc;
  // The date comes out as text, and 2.0 stays a Float although it is whole.
  Error err = ReadToml("id = \"a\"\ntoken = 123\nrate = 2.0\ndebug = false\nwhen = 1979-05-27\n[table]\nk = \"v\"\n", doc);
  ASSERT_FALSE(err) << err.Text();
  Document want = {{"debug", Value::Bool(false)},  {"id", Value::Text("a")},
                   {"rate", Value::Float(2.0)},    {"table", Value::Map({{"k", Value::Text("v")}})},
                   {"token", Value::Int(123)},     {"when", Value::Text("1979-05-27")}};
  // toml++ keeps keys in its own order; compare as sets of entries.
  ASSERT_EQ(doc.size(), want.size());
  for (const auto& entry : want) EXPECT_NE(std::find(doc.begin(), doc.end(), entry), doc.end()) << entry.first;
}

TEST(Readers, YamlScalarsStayTextAsWritten) {
  Document doc;
  // No type is guessed from a scalar: 00123 keeps its zeros, and true stays text, which DecodeBool
  // accepts later. Only ~ and a missing value differ, both being Null.
  Error err = ReadYaml("id: 00123\ntoken: \"quoted\"\ndebug: true\nnone: ~\nempty:\nlist: [a, b]\ntable:\n  k: v\n", doc);
  ASSERT_FALSE(err) << err.Text();
  Document want = {{"id", Value::Text("00123")},
                   {"token", Value::Text("quoted")},
                   {"debug", Value::Text("true")},
                   {"none", Value::Null()},
                   {"empty", Value::Null()},
                   {"list", Value::List({Value::Text("a"), Value::Text("b")})},
                   {"table", Value::Map({{"k", Value::Text("v")}})}};
  EXPECT_EQ(doc, want);
}

TEST(Readers, EmptyYamlIsAnEmptyDocument) {
  // The old entry must vanish: the YAML reader replaces what doc held, even when the input has no
  // settings.
  Document doc = {{"stale", Value::Text("x")}};
  ASSERT_FALSE(ReadYaml("# nothing here\n", doc));
  EXPECT_TRUE(doc.empty());
}

TEST(Readers, IniSectionsAndQuotes) {
  Document doc;
  // The section name becomes a prefix, so id under [extra] is extra.id and does not collide with
  // the id at the top. [DEFAULT] is the exception and adds none.
  Error err = ReadIni(
      "; comment\n"
      "# comment\n"
      "id = agent-1 ; inline comment\n"
      "token = \"quoted\"\n"
      "[DEFAULT]\n"
      "debug = true\n"
      "[extra]\n"
      "id = nested\n",
      doc);
  ASSERT_FALSE(err) << err.Text();
  Document want = {{"id", Value::Text("agent-1")},
                   {"token", Value::Text("quoted")},
                   {"debug", Value::Text("true")},
                   {"extra.id", Value::Text("nested")}};
  EXPECT_EQ(doc, want);
}

TEST(Readers, IniRejectsWhatInihWouldMisread) {
  struct Case {
    std::string content;
    std::string expect;
  } cases[] = {
      // inih splits lines longer than its buffer: the token would be cut short.
      {"id = a\ntoken = " + std::string(250, 'x') + "\n", "line 2: the line is longer than 198 characters"},
      // An indented line continues the value above: a second value for token.
      {"token = t\n  id = a\n", "key \"token\" is given more than once"},
      {"id = a\nID = b\n", "key \"ID\" is given more than once"},
      {"id = a\nno equals sign\n", "line 2"},
      {"[unclosed\n", "line 1"},
  };
  // The check for repeated keys ignores case, so ID after id is refused. The token of 250
  // characters makes a line of 258, well over the limit.
  for (const auto& c : cases) {
    Document doc;
    Error err = ReadIni(c.content, doc);
    ASSERT_TRUE(err) << c.content;
    EXPECT_NE(err.Text().find(c.expect), std::string::npos) << err.Text();
    // A failed read leaves nothing behind, even where an earlier line was good, as id = a is in
    // the first case.
    EXPECT_TRUE(doc.empty());
  }
  // The longest line inih reads whole is accepted.
  Document doc;
  // "token = " takes 8 of the 198 characters, which leaves 190 for the value. The newline is not
  // counted.
  std::string longest = "token = " + std::string(198 - 8, 'y');
  ASSERT_FALSE(ReadIni(longest + "\nid = a\n", doc));
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0].second.text.size(), 190u);
}

TEST(Readers, SyntaxErrorsAreValues) {
  struct Case {
    Reader reader;
    std::string_view content;
    std::string_view expect;
  } cases[] = {
      {ReadJson, "{\"id\": ", "invalid JSON"},
      {ReadJson, "[1, 2]", "the top level must be an object"},
      {ReadJson, "", "invalid JSON"},
      {ReadToml, "id = \n", "invalid TOML at line 1"},
      {ReadYaml, "id: [unclosed\n", "invalid YAML"},
      {ReadYaml, "- a\n- b\n", "the top level must be a mapping"},
      {ReadYaml, "? [a, b]\n: c\n", "invalid YAML"},
  };
  // Empty JSON input is an error, whereas YAML without content gives an empty document. The last
  // case has a list as a mapping key, which has no place in a Document keyed by text.
  for (const auto& c : cases) {
    Document doc;
    Error err = c.reader(c.content, doc);
    ASSERT_TRUE(err) << c.content;
    EXPECT_NE(err.Text().find(c.expect), std::string::npos) << err.Text();
  }
}

TEST(Readers, ExtensionsInOrderAndTheirReaders) {
  std::vector<std::string> want = {"json", "toml", "yaml", "yml", "properties", "props",
                                   "prop", "hcl",  "dotenv", "env", "ini"};
  EXPECT_EQ(SupportedExtensions(), want);
  EXPECT_EQ(ReaderFor("yml"), ReaderFor("yaml"));
  EXPECT_EQ(ReaderFor("prop"), ReadProperties);
  EXPECT_EQ(ReaderFor("env"), ReadDotenv);
  // An unknown extension gives a null reader, so a caller must test for it. Matching is by exact
  // case, which makes JSON unknown as well.
  EXPECT_EQ(ReaderFor("tfvars"), nullptr);
  EXPECT_EQ(ReaderFor("JSON"), nullptr);
}

TEST(Values, LenientDecoding) {
  // Numbers are written as plain digits: 1e20 becomes a 1 and twenty zeros, with no exponent.
  struct TextCase {
    Value value;
    std::string want;
  } texts[] = {
      {Value::Text("abc"), "abc"},       {Value::Int(-42), "-42"},          {Value::Uint(18446744073709551615u), "18446744073709551615"},
      {Value::Float(1.5), "1.5"},        {Value::Float(1e20), "100000000000000000000"},
      {Value::Bool(true), "true"},       {Value::Null(), ""},
  };
  for (const auto& c : texts) {
    // Starting from a stale value shows that Null overwrites the target with empty text and does
    // not leave it alone.
    std::string out = "stale";
    ASSERT_FALSE(DecodeText("id", c.value, out));
    EXPECT_EQ(out, c.want);
  }
  struct BoolCase {
    Value value;
    bool want;
  } bools[] = {
      {Value::Text("true"), true}, {Value::Text("1"), true},   {Value::Text("T"), true},  {Value::Text("TRUE"), true},
      {Value::Text("false"), false}, {Value::Text("0"), false}, {Value::Text(""), false}, {Value::Int(2), true},
      {Value::Float(0), false},    {Value::Bool(true), true},   {Value::Null(), false},
  };
  for (const auto& c : bools) {
    // Starts as the opposite of the wanted result, so a DecodeBool that does not write its target
    // fails the case.
    bool out = !c.want;
    ASSERT_FALSE(DecodeBool("debug", c.value, out)) << c.value.text;
    EXPECT_EQ(out, c.want) << c.value.text;
  }
}

TEST(Values, UndecodableValuesNameTheKey) {
  std::string text;
  bool flag = false;
  Error err = DecodeBool("debug", Value::Text("maybe"), flag);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "'debug' must be a boolean (true, false, 1 or 0), but it is \"maybe\"");
  err = DecodeText("id", Value::Map({{"a", Value::Int(1)}}), text);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "'id' must be text, but it is a table");
  EXPECT_TRUE(DecodeText("id", Value::List({}), text));
  EXPECT_TRUE(DecodeBool("debug", Value::List({}), flag));
  // Text must be one of the accepted spellings, such as true, T, 1 or 0, and yes is not among
  // them. An empty list is refused too, although empty text counts as false.
  EXPECT_TRUE(DecodeBool("debug", Value::Text("yes"), flag));
}

}  // namespace
}  // namespace agentkit::agentconfig

// The limits every configuration reader keeps: nesting up to kMaxConfigNesting levels is read,
// deeper is refused with an error (never a crash, however deep), and a file larger than
// kMaxConfigFileSize is refused before it is parsed.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "agentkit/agentconfig/configurator.h"
#include "agentkit/agentconfig/readers.h"
#include "agentkit/agentconfig/settings.h"
#include "tests/support/temp_dir.h"

namespace agentkit::agentconfig {
namespace {

// A count of zero or less gives an empty string. The clamp matters for reserve: without it the
// cast would turn -1 into a huge size and reserve would throw.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Content whose deepest value lies at nesting level `levels` (the top level is 1).
struct NestedFormat {
  const char* name;
  Reader reader;
  std::function<std::string(int levels)> content;
  const char* tooDeep;  // the reader's error beyond the limit
};

// Each shape subtracts the levels it already uses. The top level is 1, so JSON arrays at levels =
// 3 give {"id": [[1]]}, a map and two lists. Arrays of tables subtract three, because [[b]] alone
// is a table in a list in the top level.
std::vector<NestedFormat> NestedFormats() {
  return {
      {"JSON arrays", ReadJson,
       [](int levels) { return "{\"id\": " + Repeat("[", levels - 1) + "1" + Repeat("]", levels - 1) + "}"; },
       "invalid JSON: nested deeper than 64 levels"},
      {"JSON objects", ReadJson,
       [](int levels) { return Repeat("{\"a\": ", levels - 1) + "{\"id\": 1}" + Repeat("}", levels - 1); },
       "invalid JSON: nested deeper than 64 levels"},
      {"TOML arrays", ReadToml,
       [](int levels) { return "id = " + Repeat("[", levels - 1) + "1" + Repeat("]", levels - 1) + "\n"; },
       "invalid TOML: nested deeper than 64 levels"},
      {"TOML inline tables", ReadToml,
       [](int levels) { return "id = " + Repeat("{ a = ", levels - 1) + "1" + Repeat(" }", levels - 1) + "\n"; },
       "invalid TOML: nested deeper than 64 levels"},
      {"TOML dotted keys", ReadToml, [](int levels) { return Repeat("a.", levels - 1) + "id = 1\n"; },
       "invalid TOML: nested deeper than 64 levels"},
      {"TOML table headers", ReadToml,
       [](int levels) { return "[" + Repeat("a.", levels - 2) + "b]\nid = 1\n"; },
       "invalid TOML: nested deeper than 64 levels"},
      {"TOML arrays of tables", ReadToml,
       [](int levels) { return "[[" + Repeat("a.", levels - 3) + "b]]\nid = 1\n"; },
       "invalid TOML: nested deeper than 64 levels"},
      {"TOML dotted keys holding arrays", ReadToml,
       [](int levels) {
         // Splits the depth between keys and arrays: at 65 levels it is 32 dotted parts and 32
         // brackets below the top level. Each half is well within the limit on its own, so a
         // reader must count both together to refuse it.
         return Repeat("a.", levels / 2) + "id = " + Repeat("[", levels - 1 - levels / 2) + "1" +
                Repeat("]", levels - 1 - levels / 2) + "\n";
       },
       "invalid TOML: nested deeper than 64 levels"},
      {"YAML flow sequences", ReadYaml,
       [](int levels) { return "id: " + Repeat("[", levels - 1) + "1" + Repeat("]", levels - 1) + "\n"; },
       "invalid YAML: nested deeper than 64 levels"},
      {"YAML compact sequences", ReadYaml, [](int levels) { return "id:\n  " + Repeat("- ", levels - 1) + "x\n"; },
       "invalid YAML: nested deeper than 64 levels"},
      {"YAML block mappings", ReadYaml,
       [](int levels) {
         // Each line is indented one blank more than the last, so every "a:" holds the next line.
         // For 3 levels the lines are "a:", " a:" and "  id: x".
         std::string out;
         for (int i = 0; i < levels - 1; ++i) out += std::string(static_cast<size_t>(i), ' ') + "a:\n";
         return out + std::string(static_cast<size_t>(levels - 1), ' ') + "id: x\n";
       },
       "invalid YAML: nested deeper than 64 levels"},
  };
}

// Counts the lists and maps around the deepest value by recursion: a scalar is 0, an empty list or
// map is 1, and {"id": [1]} is 2.
int Depth(const Value& value) {
  int deepest = 0;
  for (const auto& item : value.list) deepest = std::max(deepest, Depth(item));
  for (const auto& [key, item] : value.map) deepest = std::max(deepest, Depth(item));
  return value.kind == Value::Kind::kList || value.kind == Value::Kind::kMap ? deepest + 1 : 0;
}

TEST(ReaderLimits, NestingUpToTheLimitIsRead) {
  for (const auto& format : NestedFormats()) {
    for (int levels : {1, 2, 10, kMaxConfigNesting}) {
      // Formats whose shape needs a minimum nesting.
      if (levels < 3 && std::string(format.name).find("of tables") != std::string::npos) continue;
      // Below its minimum a shape cannot be built: for levels = 1 the header text is still [b],
      // whose depth is 2, and the comparison with Depth would fail.
      if (levels < 2 && std::string(format.name).find("headers") != std::string::npos) continue;
      Document doc;
      Error err = format.reader(format.content(levels), doc);
      ASSERT_FALSE(err) << format.name << " at " << levels << ": " << err.Text();
      // Wrapping doc in a Map counts the top level as level 1, as `levels` does. The exact match
      // also shows that the generators build the depth they are asked for, which
      // DeeperNestingIsRefused relies on.
      EXPECT_EQ(Depth(Value::Map(doc)), levels) << format.name;
    }
  }
}

TEST(ReaderLimits, DeeperNestingIsRefused) {
  // Just beyond the limit, beyond yaml-cpp's and toml++'s own guards, and deep enough to
  // overflow the stack of any recursive reader (block mappings grow quadratically, so they
  // stop earlier).
  for (const auto& format : NestedFormats()) {
    for (int levels : {kMaxConfigNesting + 1, 300, 3000, 20000, 200000}) {
      // The indentation alone of 3000 block mappings comes to about 4.5 million blanks, so 300 is
      // the deepest this shape goes.
      if (levels > 1000 && std::string(format.name) == "YAML block mappings") continue;
      Document doc;
      // The readers get the text directly, so the file size limit plays no part: 200000 JSON
      // objects take over 1.2 million bytes and must still fail for their nesting.
      Error err = format.reader(format.content(levels), doc);
      ASSERT_TRUE(err) << format.name << " at " << levels;
      // Comparing the whole text makes sure that the reader's own limit answered, and not a guard
      // of the parsing library with other wording.
      EXPECT_EQ(err.Text(), format.tooDeep) << format.name << " at " << levels;
    }
  }
}

TEST(ReaderLimits, BracketsInStringsAndCommentsAreNotNesting) {
  // 500 pairs are 1000 openings that are not closed, far past the limit if they were counted. The
  // escaped quote between two copies catches a scan that takes \" for the end of the string and
  // counts the second copy.
  const std::string deep = Repeat("[{", 500);
  struct Case {
    const char* name;
    Reader reader;
    std::string content;
  } cases[] = {
      {"JSON string", ReadJson, "{\"id\": \"" + deep + "\\\"" + deep + "\"}"},
      {"TOML basic string", ReadToml, "id = \"" + deep + "\\\"" + deep + "\"\n"},
      {"TOML literal string", ReadToml, "id = '" + deep + "'\n"},
      {"TOML multi-line string", ReadToml, "id = \"\"\"\n" + deep + "\n" + Repeat("a.", 300) + "\"\"\"\n"},
      {"TOML comment", ReadToml, "# " + deep + Repeat("a.", 300) + "\nid = 1\n"},
      {"TOML quoted dotted key", ReadToml, "\"" + Repeat("a.", 300) + "\" = 1\n"},
      {"TOML floats in an array", ReadToml, "id = [" + Repeat("1.5, ", 300) + "2.5]\n"},
      {"YAML quoted", ReadYaml, "id: \"" + deep + "\"\n"},
  };
  for (const auto& c : cases) {
    Document doc;
    Error err = c.reader(c.content, doc);
    EXPECT_FALSE(err) << c.name << ": " << err.Text();
  }
}

TEST(ReaderLimits, YamlAliasesCannotExpandWithoutBound) {
  // Each level lists the previous one nine times: 9^9 values once expanded.
  std::string content = "l0: &l0 [x, x, x, x, x, x, x, x, x]\n";
  // The nesting limit does not stop this input, as l9 is only ten lists deep. The number of values
  // does: l1 expands to 81 x, l4 to 59049 and l5 to 531441, so l5 alone is past the limit of
  // 100000.
  for (int level = 1; level <= 9; ++level) {
    std::string previous = "*l" + std::to_string(level - 1);
    content += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [" + Repeat(previous + ", ", 8) +
               previous + "]\n";
  }
  Document doc;
  Error err = ReadYaml(content, doc);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid YAML: more than 100000 values");
}

// The flat formats have no nesting: brackets are text or a syntax error, never deep.
TEST(ReaderLimits, FlatFormatsTakeDeepBracketsAsTextOrRefuseThem) {
  const std::string deep = Repeat("[", 200000) + Repeat("]", 200000);
  struct Case {
    const char* name;
    Reader reader;
    std::string content;
    bool read;
  } cases[] = {
      {"properties", ReadProperties, "id = " + deep + "\n", true},
      {"dotenv", ReadDotenv, "ID=" + deep + "\n", true},
      {"ini", ReadIni, "[" + deep + "]\nid = 1\n", false},  // longer than an INI line may be
      {"hcl list", ReadHcl, "id = " + deep + "\n", false},
      {"hcl block", ReadHcl, "id " + Repeat("{", 200000) + "\n", false},
  };
  for (const auto& c : cases) {
    Document doc;
    Error err = c.reader(c.content, doc);
    EXPECT_EQ(!err, c.read) << c.name << ": " << err.Text();
    for (const auto& [key, value] : doc) EXPECT_LE(Depth(value), 0) << c.name << " " << key;
  }
}

// ---------------------------------------------------------------------------------------
// Size: at most kMaxConfigFileSize bytes, for every extension.

std::string PaddedConfig(const std::string& extension, size_t size) {
  // `size` must be at least the length of the text, or the subtraction below wraps round. Newlines
  // add only blank lines, so the one setting stays readable in every format.
  std::string head;
  if (extension == "json") head = "{\"id\": \"padded\"}";
  else if (extension == "toml" || extension == "hcl") head = "id = \"padded\"";
  else if (extension == "yaml" || extension == "yml") head = "id: padded";
  else if (extension == "dotenv" || extension == "env") head = "ID=padded";
  else head = "id = padded";
  return head + std::string(size - head.size(), '\n');
}

TEST(ReaderLimits, FilesUpToTheSizeLimitAreReadLargerOnesRefused) {
  for (const auto& extension : SupportedExtensions()) {
    // The limit itself, one byte more, and eight times as much: 1048576, 1048577 and 8388608
    // bytes.
    for (size_t size : {size_t{kMaxConfigFileSize}, size_t{kMaxConfigFileSize + 1}, size_t{8 * kMaxConfigFileSize}}) {
      // A new directory for each round leaves exactly one agent file to find.
      tests::support::TempDir dir;
      const std::string path = dir.Write("agent." + extension, PaddedConfig(extension, size));
      // This lookup knows no variable, so the environment of the machine cannot supply the id.
      Settings settings([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
      settings.SetConfigName("agent");
      settings.AddConfigPath(dir.Path());
      Error err = settings.ReadInConfig();
      if (size <= kMaxConfigFileSize) {
        ASSERT_FALSE(err) << extension << ": " << err.Text();
        // The dotenv content spells the key ID, so this also needs a lookup that ignores case.
        EXPECT_EQ(settings.GetString("id"), "padded") << extension;
      } else {
        ASSERT_TRUE(err) << extension << " of " << size << " bytes";
        EXPECT_EQ(err.Text(), "could not read config file " + path + ": larger than 1048576 bytes");
      }
    }
  }
}

}  // namespace
}  // namespace agentkit::agentconfig

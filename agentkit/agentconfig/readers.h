// Readers of the configuration file formats. Each parses a whole file's content into its
// top-level entries, keys as written in the file (the settings store folds their case), and
// returns a failure as an error value naming the line or position when the format gives one.
// None of them throws, and each refuses content nested deeper than kMaxConfigNesting before
// any recursion could exhaust the stack.
#ifndef AGENTKIT_AGENTCONFIG_READERS_H_
#define AGENTKIT_AGENTCONFIG_READERS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentkit/agentconfig/value.h"
#include "agentkit/errors/error.h"

namespace agentkit::agentconfig {

// The deepest nesting a configuration file may have: the top level is level 1 and each list
// or table inside a value one more. The agent's settings are flat; the margin leaves room
// for files shared with other programs while keeping every reader's recursion shallow.
inline constexpr int kMaxConfigNesting = 64;

// The largest configuration file read, in bytes (1 MiB): the agent's settings take a few
// hundred bytes.
inline constexpr std::uintmax_t kMaxConfigFileSize = std::uintmax_t{1} << 20;

// The failure of a reader for content nested deeper than kMaxConfigNesting, e.g.
// "invalid JSON: nested deeper than 64 levels".
Error NestedTooDeep(std::string_view format);

// A file's top-level entries in the file's order.
using Document = std::vector<std::pair<std::string, Value>>;

// Sets `key` to `value`, replacing an entry of exactly that key (the last one given wins).
void Put(Document& document, std::string key, Value value);

// JSON: the top level must be an object.
Error ReadJson(std::string_view content, Document& out);
// TOML: tables become Value tables; dates and times become text.
Error ReadToml(std::string_view content, Document& out);
// YAML: the top level must be a mapping; scalars stay text as written (null becomes null).
Error ReadYaml(std::string_view content, Document& out);
// Java-style properties: "key = value", "key: value" or "key value" per logical line; a
// value keeps its quotes.
Error ReadProperties(std::string_view content, Document& out);
// Flat HCL: key = "text" | number | true | false, with #, // and /* */ comments.
Error ReadHcl(std::string_view content, Document& out);
// dotenv: KEY=value lines, optionally after "export"; quotes are stripped.
Error ReadDotenv(std::string_view content, Document& out);
// INI: keys before any section and in a section named "default" are top-level, others are
// named "section.key"; matching surrounding quotes are stripped.
Error ReadIni(std::string_view content, Document& out);

// The reader for a file extension (without the dot), or nullptr when none is known.
using Reader = Error (*)(std::string_view content, Document& out);
Reader ReaderFor(std::string_view extension);

// The extensions searched for, in order of preference.
const std::vector<std::string>& SupportedExtensions();

}  // namespace agentkit::agentconfig

#endif  // AGENTKIT_AGENTCONFIG_READERS_H_

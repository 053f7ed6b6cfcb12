// INI through inih. inih reads lines of at most 199 bytes and splits a longer one into
// pieces, which could silently truncate a long token; such lines are rejected before
// parsing, and every non-zero ini_parse result is a failure. A line that starts with a blank
// continues the value above it in inih, so a key given twice in one section is rejected
// rather than read as a multi-line value.
#include <cstring>
#include <string>

#include <ini.h>

#include "agentkit/agentconfig/readers.h"

namespace agentkit::agentconfig {
namespace {

// inih's line buffer holds INI_MAX_LINE bytes including the line end and the terminating NUL.
constexpr size_t kMaxLineLength = INI_MAX_LINE - 2;

struct IniState {
  Document* out;
  std::vector<std::string> seen;  // "section\nname" of every entry read
  std::string failure;            // the first failure the handler found
};

bool EqualsFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string StripQuotes(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

int OnEntry(void* user, const char* section, const char* name, const char* value) {
  auto* state = static_cast<IniState*>(user);
  std::string_view sec(section);
  bool top = sec.empty() || EqualsFolded(sec, "default");
  std::string key = top ? std::string(name) : std::string(sec) + "." + name;
  std::string folded = key;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& s : state->seen) {
    if (s == folded) {
      if (state->failure.empty()) {
        state->failure = "key \"" + key + "\" is given more than once (a line starting with a blank continues the value above it)";
      }
      return 0;
    }
  }
  state->seen.push_back(folded);
  Put(*state->out, std::move(key), Value::Text(StripQuotes(value)));
  return 1;
}

}  // namespace

Error ReadIni(std::string_view content, Document& out) {
  out.clear();
  if (content.find('\0') != std::string_view::npos) return Error::New("invalid INI: the file holds a NUL byte");
  size_t line = 0;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    ++line;
    if (end - pos > kMaxLineLength) {
      return Error::Format("invalid INI at line {}: the line is longer than {} characters", line, kMaxLineLength);
    }
    pos = end + 1;
  }

  IniState state{&out, {}, {}};
  std::string text(content);
  int result = ini_parse_string(text.c_str(), OnEntry, &state);
  if (result == 0) return {};
  out.clear();
  if (!state.failure.empty()) return Error::Format("invalid INI: {}", state.failure);
  if (result > 0) return Error::Format("invalid INI at line {}", result);
  return Error::Format("invalid INI: the parser failed ({})", result);
}

}  // namespace agentkit::agentconfig

// The properties format: one entry per logical line, "key = value", "key: value" or
// "key value". Lines whose first visible character is '#' or '!' are comments; a line ending
// in an odd number of backslashes continues on the next one. Backslash escapes (\t, \n, \r,
// \f, \uXXXX, and \ before any other character for that character) work in keys and values.
// A value keeps any quotes it is written with; unescaped trailing blanks are dropped.
#include <cstdint>
#include <string>

#include "agentkit/agentconfig/readers.h"

namespace agentkit::agentconfig {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool ReadHex4(std::string_view s, size_t at, uint32_t& out) {
  if (at + 4 > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    out <<= 4;
    if (c >= '0' && c <= '9') out |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') out |= static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') out |= static_cast<uint32_t>(c - 'A' + 10);
    else return false;
  }
  return true;
}

// Reads one escape starting after the backslash at `i`; advances `i` past it.
Error Unescape(std::string_view s, size_t& i, std::string& out, size_t line) {
  char c = s[i++];
  switch (c) {
    case 't': out += '\t'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 'f': out += '\f'; return {};
    case 'u': {
      uint32_t cp = 0;
      if (!ReadHex4(s, i, cp)) return Error::Format("invalid properties at line {}: malformed \\u escape", line);
      i += 4;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        uint32_t low = 0;
        if (i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u' && ReadHex4(s, i + 2, low) && low >= 0xDC00 &&
            low <= 0xDFFF) {
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else {
          return Error::Format("invalid properties at line {}: unpaired surrogate in \\u escape", line);
        }
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return Error::Format("invalid properties at line {}: unpaired surrogate in \\u escape", line);
      }
      AppendUtf8(out, cp);
      return {};
    }
    default: out += c; return {};
  }
}

// True when `line` ends in an odd number of backslashes.
bool Continues(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[line.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

Error ParseEntry(std::string_view s, size_t line, Document& out) {
  size_t i = 0;
  std::string key;
  while (i < s.size()) {
    char c = s[i];
    if (c == '=' || c == ':' || IsBlank(c)) break;
    ++i;
    if (c == '\\' && i < s.size()) {
      if (Error err = Unescape(s, i, key, line)) return err;
    } else {
      key += c;
    }
  }
  while (i < s.size() && IsBlank(s[i])) ++i;
  if (i < s.size() && (s[i] == '=' || s[i] == ':')) ++i;
  while (i < s.size() && IsBlank(s[i])) ++i;
  if (key.empty()) return Error::Format("invalid properties at line {}: missing key", line);

  std::string value;
  size_t keep = 0;  // length of value up to its last escaped or non-blank character
  while (i < s.size()) {
    char c = s[i++];
    if (c == '\\' && i < s.size()) {
      if (Error err = Unescape(s, i, value, line)) return err;
      keep = value.size();
    } else {
      value += c;
      if (!IsBlank(c)) keep = value.size();
    }
  }
  value.resize(keep);
  Put(out, std::move(key), Value::Text(std::move(value)));
  return {};
}

}  // namespace

Error ReadProperties(std::string_view content, Document& out) {
  out.clear();
  std::string logical;
  bool continuing = false;
  size_t start_line = 0;
  size_t line_number = 0;
  size_t pos = 0;
  while (pos <= content.size()) {
    size_t end = content.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(pos, end - pos);
    ++line_number;
    if (end < content.size() && content[end] == '\r' && end + 1 < content.size() && content[end + 1] == '\n') ++end;
    pos = end + 1;

    size_t first = 0;
    while (first < line.size() && IsBlank(line[first])) ++first;
    line.remove_prefix(first);
    if (!continuing) {
      if (line.empty() || line.front() == '#' || line.front() == '!') continue;
      start_line = line_number;
      logical.clear();
    }
    if (Continues(line)) {
      logical.append(line.substr(0, line.size() - 1));
      continuing = true;
      if (pos > content.size()) break;
      continue;
    }
    logical.append(line);
    continuing = false;
    if (Error err = ParseEntry(logical, start_line, out)) return err;
  }
  if (continuing) {
    if (Error err = ParseEntry(logical, start_line, out)) return err;
  }
  return {};
}

}  // namespace agentkit::agentconfig

// The dotenv format: KEY=value per line, optionally preceded by "export". Blank lines and
// lines starting with '#' are skipped. A value in double quotes may use the escapes \n, \r,
// \t, \" and \\; a value in single quotes is taken literally; either may be followed by a
// comment. An unquoted value ends at " #" (a '#' after a blank starts a comment) and loses its
// surrounding blanks. Nothing is expanded.
#include <string>

#include "agentkit/agentconfig/readers.h"

namespace agentkit::agentconfig {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// After a closing quote only blanks and a comment may follow.
bool OnlyCommentLeft(std::string_view rest) {
  rest = Trim(rest);
  return rest.empty() || rest.front() == '#';
}

Error ParseLine(std::string_view line, size_t number, Document& out) {
  line = Trim(line);
  if (line.empty() || line.front() == '#') return {};
  if (line.substr(0, 7) == "export " || line.substr(0, 7) == "export\t") line = Trim(line.substr(7));

  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return Error::Format("invalid dotenv at line {}: expected KEY=value", number);
  std::string_view key = Trim(line.substr(0, eq));
  if (key.empty()) return Error::Format("invalid dotenv at line {}: missing key", number);
  for (char c : key) {
    if (IsBlank(c)) return Error::Format("invalid dotenv at line {}: blank inside the key", number);
  }
  std::string_view rest = Trim(line.substr(eq + 1));

  std::string value;
  if (!rest.empty() && rest.front() == '"') {
    size_t i = 1;
    bool closed = false;
    while (i < rest.size()) {
      char c = rest[i++];
      if (c == '"') {
        closed = true;
        break;
      }
      if (c == '\\' && i < rest.size()) {
        char e = rest[i++];
        switch (e) {
          case 'n': value += '\n'; break;
          case 'r': value += '\r'; break;
          case 't': value += '\t'; break;
          case '"': value += '"'; break;
          case '\\': value += '\\'; break;
          default: value += '\\'; value += e; break;
        }
      } else {
        value += c;
      }
    }
    if (!closed) return Error::Format("invalid dotenv at line {}: unterminated double quote", number);
    if (!OnlyCommentLeft(rest.substr(i))) {
      return Error::Format("invalid dotenv at line {}: text after the closing quote", number);
    }
  } else if (!rest.empty() && rest.front() == '\'') {
    size_t close = rest.find('\'', 1);
    if (close == std::string_view::npos) {
      return Error::Format("invalid dotenv at line {}: unterminated single quote", number);
    }
    value = std::string(rest.substr(1, close - 1));
    if (!OnlyCommentLeft(rest.substr(close + 1))) {
      return Error::Format("invalid dotenv at line {}: text after the closing quote", number);
    }
  } else {
    size_t end = rest.size();
    for (size_t i = 1; i < rest.size(); ++i) {
      if (rest[i] == '#' && IsBlank(rest[i - 1])) {
        end = i;
        break;
      }
    }
    if (!rest.empty() && rest.front() == '#') end = 0;
    value = std::string(Trim(rest.substr(0, end)));
  }
  Put(out, std::string(key), Value::Text(std::move(value)));
  return {};
}

}  // namespace

Error ReadDotenv(std::string_view content, Document& out) {
  out.clear();
  size_t number = 0;
  size_t pos = 0;
  while (pos <= content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    ++number;
    if (Error err = ParseLine(content.substr(pos, end - pos), number, out)) return err;
    pos = end + 1;
  }
  return {};
}

}  // namespace agentkit::agentconfig

#include <algorithm>
#include <exception>
#include <sstream>
#include <vector>

#include <toml++/toml.h>

#include "agentkit/agentconfig/readers.h"

namespace agentkit::agentconfig {
namespace {

// An upper bound of the nesting the TOML content builds, counted up to limit + 1; it runs
// before the parser, which itself recurses (or overflows the stack while tearing down its
// tree) on deep nesting. Tables come from table headers ([a.b] is two levels below the top),
// from dotted keys (a.b.c = 1 makes two) and from inline tables and arrays, whose levels add
// to those of the key that holds them. Strings and comments are skipped; content the parser
// will reject anyway may be misjudged either way.
class TomlNesting {
 public:
  TomlNesting(std::string_view s, int limit) : s_(s), limit_(limit) {}

  int Measure() {
    while (pos_ < s_.size() && deepest_ <= limit_) Step();
    return deepest_;
  }

 private:
  struct Open {
    char bracket;  // '[' or '{'
    int keyDots;   // the dots of the key whose value it is (0 for an array element)
  };

  void Step() {
    const char c = s_[pos_];
    if (c == '#') {
      while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      return;
    }
    if (c == '"' || c == '\'') {
      SkipString(c);
      lineStart_ = false;
      return;
    }
    ++pos_;
    if (c == '\n') {
      // A new line is a new key, unless an array is still open.
      if (open_.empty()) {
        inKey_ = true;
        keyDots_ = 0;
        lineStart_ = true;
      }
      return;
    }
    if (c == ' ' || c == '\t' || c == '\r') return;
    if (lineStart_ && open_.empty() && c == '[') {
      lineStart_ = false;
      Header();
      return;
    }
    lineStart_ = false;
    if (inKey_) {
      if (c == '.') {
        ++keyDots_;
        Reach(Level() + keyDots_);
      } else if (c == '=') {
        inKey_ = false;
      }
      return;
    }
    if (c == '[' || c == '{') {
      open_.push_back(Open{c, keyDots_});
      keyDots_ = 0;
      Reach(Level());
      if (c == '{') inKey_ = true;
    } else if ((c == ']' || c == '}') && !open_.empty()) {
      open_.pop_back();
    } else if (c == ',' && !open_.empty() && open_.back().bracket == '{') {
      inKey_ = true;
      keyDots_ = 0;
    }
  }

  // The level of the innermost open container: the top table or the header's, plus the
  // tables of the dotted keys on the way, plus one per open bracket.
  int Level() const {
    int level = 1 + headerLevels_ + static_cast<int>(open_.size());
    for (const Open& open : open_) level += open.keyDots;
    return level;
  }

  // A table header, "[a.b]" or "[[a.b]]", the opening bracket already read.
  void Header() {
    int levels = 1;
    if (pos_ < s_.size() && s_[pos_] == '[') {
      ++levels;  // an array of tables: the array, then its table
      ++pos_;
    }
    while (pos_ < s_.size() && s_[pos_] != ']' && s_[pos_] != '\n') {
      const char c = s_[pos_];
      if (c == '"' || c == '\'') {
        SkipString(c);
        continue;
      }
      if (c == '.') ++levels;
      ++pos_;
    }
    headerLevels_ = levels;
    Reach(1 + headerLevels_);
    inKey_ = false;  // the rest of the line holds at most the closing bracket and a comment
    while (pos_ < s_.size() && s_[pos_] == ']') ++pos_;
  }

  void SkipString(char quote) {
    const bool multiLine = s_.compare(pos_, 3, std::string(3, quote)) == 0;
    pos_ += multiLine ? 3 : 1;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '\\' && quote == '"') {
        pos_ += 2;
        continue;
      }
      if (c == '\n' && !multiLine) return;  // unterminated: the parser reports it
      if (c == quote && (!multiLine || s_.compare(pos_, 3, std::string(3, quote)) == 0)) {
        pos_ += multiLine ? 3 : 1;
        // A closing run of more quotes ("""" ... """"") belongs to the string.
        while (multiLine && pos_ < s_.size() && s_[pos_] == quote) ++pos_;
        return;
      }
      ++pos_;
    }
  }

  void Reach(int level) { deepest_ = std::max(deepest_, level); }

  std::string_view s_;
  const int limit_;
  size_t pos_ = 0;
  int deepest_ = 1;
  int headerLevels_ = 0;
  int keyDots_ = 0;
  bool inKey_ = true;
  bool lineStart_ = true;
  std::vector<Open> open_;
};

// `level` is the nesting level of `node` itself (the top-level table is 1).
Error FromToml(const toml::node& node, int level, Value& out) {
  if (auto s = node.as_string()) {
    out = Value::Text(s->get());
  } else if (auto i = node.as_integer()) {
    out = Value::Int(i->get());
  } else if (auto f = node.as_floating_point()) {
    out = Value::Float(f->get());
  } else if (auto b = node.as_boolean()) {
    out = Value::Bool(b->get());
  } else if (auto a = node.as_array()) {
    if (level > kMaxConfigNesting) return NestedTooDeep("TOML");
    std::vector<Value> items(a->size());
    size_t index = 0;
    for (const auto& item : *a) {
      if (Error err = FromToml(item, level + 1, items[index++])) return err;
    }
    out = Value::List(std::move(items));
  } else if (auto t = node.as_table()) {
    if (level > kMaxConfigNesting) return NestedTooDeep("TOML");
    std::vector<std::pair<std::string, Value>> entries;
    for (const auto& [key, item] : *t) {
      entries.emplace_back(std::string(key.str()), Value());
      if (Error err = FromToml(item, level + 1, entries.back().second)) return err;
    }
    out = Value::Map(std::move(entries));
  } else {
    // Dates and times: their TOML text.
    std::ostringstream text;
    node.visit([&text](const auto& n) { text << n; });
    out = Value::Text(text.str());
  }
  return {};
}

}  // namespace

Error ReadToml(std::string_view content, Document& out) {
  if (TomlNesting(content, kMaxConfigNesting).Measure() > kMaxConfigNesting) return NestedTooDeep("TOML");
  toml::table table;
  try {
    table = toml::parse(content);
  } catch (const toml::parse_error& error) {
    return Error::Format("invalid TOML at line {}, column {}: {}", error.source().begin.line,
                         error.source().begin.column, error.description());
  } catch (const std::exception& error) {
    return Error::Format("invalid TOML: {}", error.what());
  }
  Value top;
  if (Error err = FromToml(table, 1, top)) return err;
  out = std::move(top.map);
  return {};
}

}  // namespace agentkit::agentconfig

// Flat HCL: one `key = value` per line, the key a bare identifier (letters, digits, '_', '-',
// '.') or a quoted string, the value a quoted string (escapes \", \\, \n, \r, \t), a decimal
// number or true/false. Comments are '#' or '//' to the end of the line and '/* ... */'.
// Blocks, lists and heredocs are rejected: the agent's settings are all flat.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "agentkit/agentconfig/readers.h"

namespace agentkit::agentconfig {
namespace {

// A cursor over the text: Parse drives the loop, and each helper starts at pos_ and leaves it just
// past what it accepted. line_ moves only in SkipSpace, which is the one place where a successful
// parse passes a newline.
class HclParser {
 public:
  explicit HclParser(std::string_view s) : s_(s) {}

  // Entries are put into `out` as they are read, so after a failure it still holds those that came
  // before the bad line.
  Error Parse(Document& out) {
    out.clear();
    while (true) {
      // Newlines are skipped only here, between entries. The later calls stop at one, so "key ="
      // with its value on the next line fails as a missing value.
      if (Error err = SkipSpace(true)) return err;
      if (AtEnd()) return {};
      std::string key;
      if (Error err = ParseKey(key)) return err;
      if (Error err = SkipSpace(false)) return err;
      if (AtEnd() || Peek() != '=') {
        if (!AtEnd() && Peek() == '{') return Fail("blocks are not supported; write flat key = value lines");
        return Fail("expected '=' after the key");
      }
      ++pos_;
      if (Error err = SkipSpace(false)) return err;
      Value value;
      if (Error err = ParseValue(value)) return err;
      if (Error err = SkipSpace(false)) return err;
      // The newline is checked but not consumed, so that the next round's SkipSpace(true) counts
      // it. "a = 1 b = 2" fails here.
      if (!AtEnd() && Peek() != '\n') return Fail("expected the end of the line after the value");
      Put(out, std::move(key), std::move(value));
    }
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  // Does no bounds check: callers must have ruled out AtEnd first, as Parse does before it calls
  // ParseKey.
  char Peek() const { return s_[pos_]; }

  Error Fail(std::string_view what) const { return Error::Format("invalid HCL at line {}: {}", line_, what); }

  // Skips blanks and comments, and newlines too when `newlines` is set. A block comment may
  // span lines either way.
  Error SkipSpace(bool newlines) {
    while (!AtEnd()) {
      char c = Peek();
      if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '\n' && newlines) {
        ++pos_;
        ++line_;
      } else if (c == '#' || (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/')) {
        while (!AtEnd() && Peek() != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        size_t close = s_.find("*/", pos_ + 2);
        if (close == std::string_view::npos) return Fail("unterminated comment");
        for (size_t i = pos_; i < close; ++i) {
          if (s_[i] == '\n') ++line_;
        }
        pos_ = close + 2;
      } else {
        break;
      }
    }
    return {};
  }

  static bool IsIdentifierChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  }

  // A quoted key may hold characters that a bare one may not, such as blanks.
  Error ParseKey(std::string& key) {
    if (Peek() == '"') return ParseString(key);
    size_t start = pos_;
    while (!AtEnd() && IsIdentifierChar(Peek())) ++pos_;
    if (pos_ == start) return Fail("expected a key");
    key = std::string(s_.substr(start, pos_ - start));
    return {};
  }

  Error ParseString(std::string& out) {
    ++pos_;  // the opening quote
    out.clear();
    while (!AtEnd()) {
      char c = s_[pos_++];
      if (c == '"') return {};
      // A raw newline ends the string as unterminated. line_ has not moved yet, so the error names
      // the line the string opened on.
      if (c == '\n') break;
      if (c == '\\') {
        if (AtEnd()) break;
        char e = s_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          default: return Fail("unknown escape in a string");
        }
      } else {
        out += c;
      }
    }
    return Fail("unterminated string");
  }

  Error ParseValue(Value& value) {
    if (AtEnd() || Peek() == '\n') return Fail("missing value");
    char c = Peek();
    if (c == '"') {
      std::string text;
      if (Error err = ParseString(text)) return err;
      value = Value::Text(std::move(text));
      return {};
    }
    if (c == '[' || c == '{') return Fail("lists and objects are not supported; write flat key = value lines");
    if (c == '<') return Fail("heredocs are not supported");
    // The whole word is taken before it is judged, so "12abc" is refused as one value. '+' is
    // allowed for exponents such as 1e+5. Any other character, such as '$', gives an empty word,
    // which ParseNumber refuses.
    size_t start = pos_;
    while (!AtEnd() && (IsIdentifierChar(Peek()) || Peek() == '+')) ++pos_;
    std::string word(s_.substr(start, pos_ - start));
    if (word == "true" || word == "false") {
      value = Value::Bool(word == "true");
      return {};
    }
    return ParseNumber(word, value);
  }

  // The form is checked by hand because strtoll and strtod alone would accept a numeric prefix,
  // and strtod also "inf", "nan" and hexadecimal.
  Error ParseNumber(const std::string& word, Value& value) const {
    // Decimal only: optional sign, digits, optional fraction and exponent.
    size_t i = 0;
    if (i < word.size() && (word[i] == '-' || word[i] == '+')) ++i;
    // Counts digits on both sides of the point, so "5." and ".5" pass while "." does not.
    size_t digits = 0;
    while (i < word.size() && word[i] >= '0' && word[i] <= '9') ++i, ++digits;
    bool is_float = false;
    if (i < word.size() && word[i] == '.') {
      is_float = true;
      ++i;
      while (i < word.size() && word[i] >= '0' && word[i] <= '9') ++i, ++digits;
    }
    if (digits > 0 && i < word.size() && (word[i] == 'e' || word[i] == 'E')) {
      is_float = true;
      ++i;
      if (i < word.size() && (word[i] == '-' || word[i] == '+')) ++i;
      size_t exp_digits = 0;
      while (i < word.size() && word[i] >= '0' && word[i] <= '9') ++i, ++exp_digits;
      // An exponent without digits, as in "1e" or "1e+", is made to fail the check below.
      if (exp_digits == 0) digits = 0;
    }
    if (digits == 0 || i != word.size()) return Fail("expected a quoted string, a number or true/false");
    errno = 0;
    // An integer too large for long long is not an error: 9223372036854775808 sets ERANGE and
    // falls through to be stored as a Float.
    if (!is_float) {
      long long n = std::strtoll(word.c_str(), nullptr, 10);
      if (errno == 0) {
        value = Value::Int(n);
        return {};
      }
    }
    // Cleared again, or the ERANGE left by strtoll would be taken for a failure of strtod.
    errno = 0;
    double d = std::strtod(word.c_str(), nullptr);
    if (errno == ERANGE) return Fail("number out of range");
    value = Value::Float(d);
    return {};
  }

  // A view, not a copy: the text must outlive the parser.
  std::string_view s_;
  size_t pos_ = 0;
  size_t line_ = 1;
};

}  // namespace

// Each call uses a fresh parser, since pos_ and line_ are never reset.
Error ReadHcl(std::string_view content, Document& out) { return HclParser(content).Parse(out); }

}  // namespace agentkit::agentconfig

// Names of table-driven test cases. GoogleTest accepts only letters, digits and '_' in a
// name; these helpers spell other characters out so that the case stays readable in a test
// listing ("Code1_Minus128_3") instead of becoming an index or a byte dump.
#ifndef TESTS_SUPPORT_TEST_NAMES_H_
#define TESTS_SUPPORT_TEST_NAMES_H_

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace tests::support {

// `text` as a part of a test name: letters and digits are kept, common punctuation is spelled
// out, any other byte becomes "x" and its two hex digits. Long texts are cut at `limit`
// characters of the result; callers add the case's index to keep names unique.
inline std::string NamePart(std::string_view text, size_t limit = 40) {
  if (text.empty()) return "Empty";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '-': out += "Minus"; break;
      case '+': out += "Plus"; break;
      case '.': out += "Dot"; break;
      case ',': out += "Comma"; break;
      case ' ': out += "Space"; break;
      case '\n': out += "Newline"; break;
      case '\r': out += "Return"; break;
      case '\t': out += "Tab"; break;
      case '"': out += "Quote"; break;
      case '_': out += "_"; break;
      case '[': out += "Open"; break;
      case ']': out += "Close"; break;
      case '{': out += "Brace"; break;
      case '}': out += "Unbrace"; break;
      case ':': out += "Colon"; break;
      case '\\': out += "Backslash"; break;
      default: {
        char hex[4];
        std::snprintf(hex, sizeof hex, "x%02X", c);
        out += hex;
      }
    }
    if (out.size() >= limit) {
      out.resize(limit);
      break;
    }
  }
  return out;
}

}  // namespace tests::support

#endif  // TESTS_SUPPORT_TEST_NAMES_H_

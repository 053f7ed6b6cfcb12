/*
 * Strict text-to-value parsing: both functions match the whole text and return an empty optional
 * for anything else, including empty text.
 */
#include "tools/devicesim/text_values.h"

#include <charconv>
#include <cmath>

namespace tools::devicesim {

std::optional<double> ParseReal(std::string_view text, bool finite_only) {
  // from_chars takes no plus sign; "+-1" must still fail.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An early end refuses trailing text such as "21.5x"; the error code also refuses "1e999", even
  // when infinities are allowed.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars itself accepts "inf" and "nan".
  if (finite_only && !std::isfinite(value)) return std::nullopt;
  return value;
}

// Matches whole words exactly, so "tRUE" or "true " gives no value.
std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view word : {"1", "t", "T", "true", "True", "TRUE", "yes", "on"}) {
    if (text == word) return true;
  }
  for (std::string_view word : {"0", "f", "F", "false", "False", "FALSE", "no", "off"}) {
    if (text == word) return false;
  }
  return std::nullopt;
}

}  // namespace tools::devicesim

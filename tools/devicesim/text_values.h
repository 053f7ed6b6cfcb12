// Reading numbers and boolean words written by people (configuration files, options).
#ifndef TOOLS_DEVICESIM_TEXT_VALUES_H_
#define TOOLS_DEVICESIM_TEXT_VALUES_H_

#include <optional>
#include <string_view>

namespace tools::devicesim {

// A decimal floating-point number ("21.5", "-3", "+1e3"); the whole text must be the number.
// Infinities and not-a-number are accepted only when `finite_only` is false.
std::optional<double> ParseReal(std::string_view text, bool finite_only = true);

// true for 1, t, T, true, True, TRUE, yes, on; false for 0, f, F, false, False, FALSE, no, off.
std::optional<bool> ParseBool(std::string_view text);

}  // namespace tools::devicesim

#endif  // TOOLS_DEVICESIM_TEXT_VALUES_H_

// Payload text of simulated values, in the forms the agent's decoders read: integers in
// decimal, floats as the shortest decimal that reads back to the same value (never with an
// exponent), booleans as true/false.
#ifndef TOOLS_DEVICESIM_FORMAT_H_
#define TOOLS_DEVICESIM_FORMAT_H_

#include <string>

namespace tools::devicesim {

// 21.5 -> "21.5", 1e-7 -> "0.0000001", 5 -> "5"; infinities "+Inf" and "-Inf", not-a-number "NaN".
std::string FormatFloat64(double value);
// The shortest text that reads back (as a 64-bit float narrowed to 32 bits) to `value`:
// 0.1f -> "0.1", not the 64-bit digits of 0.1f.
std::string FormatFloat32(float value);
std::string FormatBoolean(bool value);

}  // namespace tools::devicesim

#endif  // TOOLS_DEVICESIM_FORMAT_H_

#include "tools/devicesim/format.h"

#include <charconv>
#include <cmath>

namespace tools::devicesim {
namespace {

template <typename Float>
std::string Shortest(Float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The fixed form of the largest finite double has 309 digits before the point; the
  // shortest round-trip digits never need more than 17 after a run of leading zeros, whose
  // length is bounded by the smallest subnormal's exponent (324).
  char buffer[700];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";  // cannot happen with this buffer
  return std::string(buffer, end);
}

}  // namespace

std::string FormatFloat64(double value) { return Shortest(value); }
std::string FormatFloat32(float value) {
  // The agent reads a 32-bit value as a 64-bit float and narrows it; the shortest 32-bit digits
  // could in rare cases round twice to a neighbour, so check them and fall back to the exact
  // 64-bit digits of the value.
  std::string text = Shortest(value);
  if (!std::isfinite(value)) return text;
  double read = 0;
  std::from_chars(text.data(), text.data() + text.size(), read);
  return static_cast<float>(read) == value ? text : Shortest(static_cast<double>(value));
}
std::string FormatBoolean(bool value) { return value ? "true" : "false"; }

}  // namespace tools::devicesim

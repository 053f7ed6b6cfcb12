#include "device/encoding/decoders.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "agentkit/utils/text.h"
#include "device/encoding/payload_text.h"

namespace device::encoding {

using agentkit::Error;
using agentkit::protoutils::NativeValue;

namespace {

enum class Failure { kNone, kSyntax, kRange };

Decoded fail(Failure failure, std::string_view payload, std::string_view typeName) {
  const Error& cause = failure == Failure::kRange ? ErrRange : ErrSyntax;
  return Error::Wrap(fmt::format("payload {} is not {}: {}", quotePayload(payload), typeName, cause.Text()), cause);
}

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) {
  return isDecimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool allDecimalDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isDecimalDigit(c)) return false;
  }
  return true;
}

bool equalsIgnoringCase(std::string_view text, std::string_view lowerWord) {
  if (text.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerWord[i]) return false;
  }
  return true;
}

// Decimal digits only (the caller strips any sign) into a uint64.
Failure parseMagnitude(std::string_view digits, uint64_t& magnitude) {
  if (!allDecimalDigits(digits)) return Failure::kSyntax;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, 10);
  if (ec == std::errc::result_out_of_range) return Failure::kRange;
  if (ec != std::errc() || end != digits.data() + digits.size()) return Failure::kSyntax;
  return Failure::kNone;
}

Failure parseSigned(std::string_view text, int bits, int64_t& value) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  if (const Failure failure = parseMagnitude(text, magnitude); failure != Failure::kNone) {
    return failure;
  }
  const uint64_t limit = uint64_t{1} << (bits - 1);  // |minimum|; the maximum is limit - 1
  if (negative ? magnitude > limit : magnitude >= limit) return Failure::kRange;
  // Modular conversion (defined since C++20) gives the minimum for a magnitude of 2^63.
  value = negative ? static_cast<int64_t>(~magnitude + 1) : static_cast<int64_t>(magnitude);
  return Failure::kNone;
}

Failure parseUnsigned(std::string_view text, int bits, uint64_t& value) {
  if (const Failure failure = parseMagnitude(text, value); failure != Failure::kNone) {
    return failure;
  }
  if (bits < 64 && value > (uint64_t{1} << bits) - 1) return Failure::kRange;
  return Failure::kNone;
}

int normalisedBits(int bits) { return bits == 8 || bits == 16 || bits == 32 ? bits : 64; }

// True when a well-formed number that from_chars could not represent is tiny rather than
// huge: the position of its leading non-zero digit plus its exponent is negative. Both limits
// of the float64 range are hundreds of orders of magnitude from 1, so this estimate cannot
// misjudge. `body` is a mantissa with an optional exponent, without sign or "0x".
bool isTowardZero(std::string_view body, bool hex) {
  const char exponentMark = hex ? 'p' : 'e';
  const int64_t digitWeight = hex ? 4 : 1;  // exponent units per mantissa digit
  bool seenNonZero = false;
  bool inFraction = false;
  int64_t leading = 0;  // exponent units of the leading non-zero digit
  size_t i = 0;
  for (; i < body.size() && (body[i] | 0x20) != exponentMark; ++i) {
    if (body[i] == '.') {
      inFraction = true;
    } else if (inFraction) {
      if (!seenNonZero) leading -= digitWeight;  // fraction digits up to the leading one
      if (body[i] != '0') seenNonZero = true;
    } else if (seenNonZero || body[i] != '0') {
      if (seenNonZero) leading += digitWeight;  // integer digits after the leading one
      seenNonZero = true;
    }
  }
  if (!seenNonZero) return true;
  int64_t exponent = 0;
  if (i < body.size()) {
    std::string_view digits = body.substr(i + 1);
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    constexpr int64_t kCap = int64_t{1} << 40;  // far beyond any representable exponent
    for (char c : digits) {
      exponent = std::min(kCap, exponent * 10 + (c - '0'));
    }
    if (negative) exponent = -exponent;
  }
  return leading + exponent < 0;
}

// The float64 forms listed in decoders.h. std::from_chars does the conversion (locale-free,
// no white space skipped, correctly rounded); it knows neither a "+" sign nor the "0x"
// prefix, so both are taken off here, and what remains must start with a digit or a point so
// that from_chars cannot accept a second sign or its own "nan(...)" forms.
Failure parseFloat64(std::string_view text, double& value) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (equalsIgnoringCase(text, "inf") || equalsIgnoringCase(text, "infinity")) {
    value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return Failure::kNone;
  }
  if (equalsIgnoringCase(text, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
    return Failure::kNone;
  }
  const bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (hex) text.remove_prefix(2);
  if (text.empty() || !(text[0] == '.' || (hex ? isHexDigit(text[0]) : isDecimalDigit(text[0])))) {
    return Failure::kSyntax;
  }
  // A hexadecimal float needs its binary exponent, as in a source-code literal; without it
  // "0x10" would be ambiguous with the integer forms that the number types refuse.
  if (hex && text.find_first_of("pP") == std::string_view::npos) return Failure::kSyntax;
  double parsed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed,
                                         hex ? std::chars_format::hex : std::chars_format::general);
  if (ec == std::errc::invalid_argument || end != text.data() + text.size()) return Failure::kSyntax;
  if (ec == std::errc::result_out_of_range) {
    if (!isTowardZero(text, hex)) return Failure::kRange;
    parsed = 0;  // underflow below the smallest subnormal
  } else if (ec != std::errc()) {
    return Failure::kSyntax;
  }
  value = negative ? -parsed : parsed;
  return Failure::kNone;
}

// Round to nearest, ties to even: from FLT_MAX plus half its last place up, the nearest
// float32 is the infinity. Done by hand because converting an out-of-range double to float
// is undefined behaviour in C++.
float narrowToFloat32(double value) {
  constexpr double kOverflow = 0x1.ffffffp127;
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs(value) >= kOverflow) {
    return std::signbit(value) ? -std::numeric_limits<float>::infinity()
                               : std::numeric_limits<float>::infinity();
  }
  if (value > kMax) return std::numeric_limits<float>::max();
  if (value < -kMax) return -std::numeric_limits<float>::max();
  return static_cast<float>(value);
}

std::string intTypeName(bool isSigned, int bits) {
  return fmt::format("{} {}{}", bits == 8 ? "an" : "a", isSigned ? "int" : "uint", bits);
}

}  // namespace

NativeValue castToInt(int64_t value, int bits) {
  switch (bits) {
    case 8: return NativeValue(static_cast<int8_t>(value));
    case 16: return NativeValue(static_cast<int16_t>(value));
    case 32: return NativeValue(static_cast<int32_t>(value));
    default: return NativeValue(value);
  }
}

NativeValue castToUint(uint64_t value, int bits) {
  switch (bits) {
    case 8: return NativeValue(static_cast<uint8_t>(value));
    case 16: return NativeValue(static_cast<uint16_t>(value));
    case 32: return NativeValue(static_cast<uint32_t>(value));
    default: return NativeValue(value);
  }
}

FromBytesFunc CreateToIntFunc(int bits) {
  bits = normalisedBits(bits);
  return [bits, typeName = intTypeName(true, bits)](std::string_view payload) -> Decoded {
    int64_t value = 0;
    if (const Failure failure = parseSigned(payload, bits, value); failure != Failure::kNone) {
      return fail(failure, payload, typeName);
    }
    return castToInt(value, bits);
  };
}

FromBytesFunc CreateToUintFunc(int bits) {
  bits = normalisedBits(bits);
  return [bits, typeName = intTypeName(false, bits)](std::string_view payload) -> Decoded {
    uint64_t value = 0;
    if (const Failure failure = parseUnsigned(payload, bits, value); failure != Failure::kNone) {
      return fail(failure, payload, typeName);
    }
    return castToUint(value, bits);
  };
}

Decoded ToBool(std::string_view payload) {
  for (std::string_view word : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (payload == word) return NativeValue(true);
  }
  for (std::string_view word : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (payload == word) return NativeValue(false);
  }
  return fail(Failure::kSyntax, payload, "a boolean");
}

Decoded ToFloat64(std::string_view payload) {
  double value = 0;
  if (const Failure failure = parseFloat64(payload, value); failure != Failure::kNone) {
    return fail(failure, payload, "a float64");
  }
  return NativeValue(value);
}

Decoded ToFloat32(std::string_view payload) {
  double value = 0;
  if (const Failure failure = parseFloat64(payload, value); failure != Failure::kNone) {
    return fail(failure, payload, "a float32");
  }
  return NativeValue(narrowToFloat32(value));
}

Decoded ToString(std::string_view payload) {
  if (!agentkit::utils::IsValidUtf8(payload)) {
    return Error::Wrap(fmt::format("payload {} is not text: {}", quotePayload(payload), ErrInvalidUtf8.Text()),
                       ErrInvalidUtf8);
  }
  return NativeValue(payload);
}

}  // namespace device::encoding

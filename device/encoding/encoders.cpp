/*
 * Turns native values into payload text, one encoder per family of kinds. Each encoder first
 * settles whether the kind is acceptable, and only then reads the stored value through an accessor
 * that relies on that check. Scalars are formatted here, whereas slices, structs and maps go to
 * writeJson. A refusal comes back as the error side of Encoded, with no partial payload.
 */
#include "device/encoding/encoders.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "device/encoding/json_writer.h"

namespace device::encoding {

using agentkit::Error;
using agentkit::protoutils::NativeValue;

namespace {

constexpr std::string_view kStringKinds[] = {"string"};
constexpr std::string_view kBoolKinds[] = {"bool"};
constexpr std::string_view kNumberKinds[] = {"float32", "float64"};
constexpr std::string_view kFloat64Kinds[] = {"float64"};
constexpr std::string_view kJsonKinds[] = {"slice", "struct", "map"};

Encoded refused(Error error) { return error; }

// Six decimals, no exponent, whatever the C locale says the decimal point is.
std::string fixedSixDecimals(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Sign, digits, point and six decimals make 317 characters at most, so the buffer cannot run out
  // and the conversion status is not tested.
  char buffer[400];  // the largest double has 309 integer digits
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
  return std::string(buffer, result.ptr);
}

// Serves an error text and has no NaN branch, because FromInteger refuses NaN before calling it.
std::string shortest(double value) {
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace

Convertibility canConvert(const NativeValue& value, std::span<const std::string_view> accepted) {
  if (value.IsAbsent()) return {false, ErrNilToBytes};
  const std::string_view kind = value.KindName();
  if (std::find(accepted.begin(), accepted.end(), kind) != accepted.end()) return {true, {}};
  return {false, Error::Format("cannot convert \"{}\" to one of: [{}]", kind, fmt::join(accepted, " "))};
}

Convertibility canConvert(const NativeValue& value, std::initializer_list<std::string_view> accepted) {
  // The span only borrows the list's array, so it must not be kept beyond this call.
  return canConvert(value, std::span<const std::string_view>(accepted.begin(), accepted.size()));
}

Encoded FromString(const NativeValue& value) {
  if (auto [ok, error] = canConvert(value, kStringKinds); !ok) return refused(error);
  return *value.As<std::string>();
}

Encoded FromBool(const NativeValue& value) {
  if (auto [ok, error] = canConvert(value, kBoolKinds); !ok) return refused(error);
  return *value.As<bool>() ? "true" : "false";
}

Encoded FromNumber(const NativeValue& value) {
  if (auto [ok, error] = canConvert(value, kNumberKinds); !ok) return refused(error);
  // A float32 widens exactly, so its six decimals are those of its own value.
  const double number = value.Is<float>() ? static_cast<double>(*value.As<float>()) : *value.As<double>();
  return fixedSixDecimals(number);
}

Encoded FromInteger(const NativeValue& value) {
  const std::string_view kind = value.KindName();
  // Integers are tested first because the later check knows float64 alone; a float32 passes
  // neither test and is refused.
  if (std::find(convertibleIntegers.begin(), convertibleIntegers.end(), kind) != convertibleIntegers.end()) {
    return std::visit(
        [](const auto& v) -> Encoded {
          using T = std::decay_t<decltype(v)>;
          // The type traits count bool as integral, hence its exclusion.
          if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
            return fmt::format("{}", v);
          } else {
            return refused(Error::New("not an integer"));  // unreachable: the kind was an integer one
          }
        },
        value.variant());
  }
  if (auto [ok, error] = canConvert(value, kFloat64Kinds); !ok) return refused(error);
  const double number = *value.As<double>();
  if (std::isnan(number)) return refused(Error::New("cannot write NaN as an integer"));
  // [-2^63, 2^63): exactly the doubles whose truncation fits an int64.
  constexpr double kLimit = 9223372036854775808.0;
  // The range test must precede the cast, since casting a double that does not fit int64_t is
  // undefined. 2^63 itself is refused, -2^63 passes. In range, 2.9 becomes "2" and -2.9 becomes
  // "-2".
  if (!(number >= -kLimit && number < kLimit)) {
    return refused(Error::Format("cannot write {} as an integer: outside the int64 range", shortest(number)));
  }
  return fmt::format("{}", static_cast<int64_t>(number));
}

Encoded FromJson(const NativeValue& value) {
  if (auto [ok, error] = canConvert(value, kJsonKinds); !ok) return refused(error);
  std::string out;
  // writeJson appends as it goes, so a list of 1 and NaN fails with "[1," already written; the
  // local string is dropped with it.
  if (Error error = writeJson(value, out)) return refused(error);
  return out;
}

}  // namespace device::encoding

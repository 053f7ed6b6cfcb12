/*
 * Turns a data type and a set of behaviour parameters into an object that yields payload text on
 * demand. NewValueSource does all the checking up front, so Sample has no error path and relies on
 * the ranges established there. Constants, drifts, toggles and per-second counters compute their
 * payload from fixed fields and the elapsed time alone, so they need no lock. Per-read counters
 * and random sources change state on each call and guard it with a mutex. Integers travel as
 * 128-bit values and are parsed from text, so 64-bit limits stay exact.
 */
#include "tools/devicesim/value_source.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <random>

#include <nlohmann/json.hpp>

#include "agentkit/runtime/thread_annotations.h"
#include "tools/devicesim/format.h"
#include "tools/devicesim/text_values.h"

namespace tools::devicesim {

using agentkit::Error;
using agentkit::kinds::DataType;
using agentkit::runtime::MutexLock;

namespace {

// Wide enough for every value of every integer type, and for sums and products of them.
using Wide = __int128;

// Both ends are inclusive.
struct Range {
  Wide min;
  Wide max;
};

// Type codes 1 to 4 are the signed integers and 5 to 8 the unsigned ones, each in widths 8, 16, 32
// and 64; 11 is float32 and 12 is float64.
bool IsInteger(DataType type) { return type.Int32() >= 1 && type.Int32() <= 8; }
bool IsFloat(DataType type) { return type.Int32() == 11 || type.Int32() == 12; }
bool IsNumber(DataType type) { return IsInteger(type) || IsFloat(type); }

// Valid only for integer types. Code 6 gives (6 - 1) % 4 = 1, so 8 << 1 = 16 bits and the range
// 0..65535; code 1 gives 8 bits and -128..127. Even the shift by 64 for uint64 fits, because it is
// done in 128 bits.
Range IntegerRange(DataType type) {
  const int code = type.Int32();
  const int bits = 8 << ((code - 1) % 4);  // 8, 16, 32, 64
  if (code <= 4) return {-(Wide{1} << (bits - 1)), (Wide{1} << (bits - 1)) - 1};
  return {0, (Wide{1} << bits) - 1};
}

// Needed because std::to_string has no 128-bit overload. Digits are collected from the lowest up
// and reversed at the end: -42 collects "2", "4", "-" and returns "-42".
std::string ToText(Wide value) {
  if (value == 0) return "0";
  const bool negative = value < 0;
  std::string digits;
  while (value != 0) {
    const int digit = static_cast<int>(value % 10);
    // The remainder of a negative value is negative, so the digit is negated rather than the whole
    // value, which would overflow for the smallest Wide.
    digits.push_back(static_cast<char>('0' + (negative ? -digit : digit)));
    value /= 10;
  }
  if (negative) digits.push_back('-');
  return {digits.rbegin(), digits.rend()};
}

// An optional sign and decimal digits, at most 64 bits of magnitude.
std::optional<Wide> ParseWide(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The sign is already consumed, so a second one, as in "+-1", is refused here.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Widened before negating; negating the unsigned 64-bit value would wrap around. The result may
  // still lie outside the target type, so callers that need a range check it themselves.
  return negative ? -Wide{magnitude} : Wide{magnitude};
}

// Brings `value` into `range` the way a fixed-width counter overflows.
Wide Wrap(Wide value, Range range) {
  // The count of values in the range, 256 for int8. There 128 becomes (128 + 128) % 256 = 0 and
  // returns -128.
  const Wide span = range.max - range.min + 1;
  Wide offset = (value - range.min) % span;
  // The remainder keeps the sign of a value below the range: for uint8, -1 gives -1, which becomes
  // 255.
  if (offset < 0) offset += span;
  return range.min + offset;
}

// Rounds to a number of decimal places: 21.874 with 2 becomes 2187.4, then 2187, then 21.87.
double Round(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  const double scaled = value * scale;
  // From 2^53 up a double has no fractional part left to round, and an infinite product would lose
  // the value, so both cases return the input unchanged.
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 9007199254740992.0) return value;
  return std::round(scaled) / scale;
}

std::string FormatFloat(DataType type, double value) {
  // The cast comes first so that the text shows the value a float32 can hold.
  return type.Int32() == 11 ? FormatFloat32(static_cast<float>(value)) : FormatFloat64(value);
}

std::string Shorten(std::string text) {
  constexpr size_t kLimit = 40;
  // 37 characters plus the three dots make exactly the limit.
  if (text.size() > kLimit) text = text.substr(0, kLimit - 3) + "...";
  return text;
}

// Returns a payload that NewConstant has already checked and formatted. Only the description is
// shortened; Sample gives the full text.
class Constant : public ValueSource {
 public:
  explicit Constant(std::string payload) : payload_(std::move(payload)) {}
  std::string Sample(double) override { return payload_; }
  std::string Describe() const override { return "constant " + Shorten(payload_); }

 private:
  const std::string payload_;
};

// A sine around the set point, computed from the elapsed time alone. With set point 21.5,
// amplitude 0.8 and period 60, second 15 has phase 0.25 and sine 1, giving 22.3. The period must
// be finite and above 0, which NewValueSource checks, because Sample divides by it.
class Drift : public ValueSource {
 public:
  Drift(DataType type, const Behaviour& b, int decimals)
      : type_(type), set_point_(b.set_point), amplitude_(b.amplitude), period_(b.period), decimals_(decimals) {}

  std::string Sample(double elapsed) override {
    // Reducing to one swing first keeps the sine's argument small, so precision does not suffer
    // from multiplying a long elapsed time by 2 pi.
    const double phase = std::fmod(elapsed, period_) / period_;
    const double value = set_point_ + amplitude_ * std::sin(2 * std::numbers::pi * phase);
    if (IsInteger(type_)) {
      const Range range = IntegerRange(type_);
      // Clamp as doubles first: the set point may sit next to a limit the swing passes.
      const double clamped = std::clamp(std::round(value), static_cast<double>(range.min), static_cast<double>(range.max));
      // The second clamp is needed because the largest uint64 becomes 2^64 as a double, one past
      // the limit. The first clamp keeps the cast defined for a huge amplitude.
      return ToText(std::clamp(static_cast<Wide>(clamped), range.min, range.max));
    }
    return FormatFloat(type_, Round(value, decimals_));
  }

  std::string Describe() const override {
    return "drift around " + FormatFloat64(set_point_) + " by " + FormatFloat64(amplitude_) + " over " +
           FormatFloat64(period_) + " s";
  }

 private:
  const DataType type_;
  const double set_point_, amplitude_, period_;
  const int decimals_;
};

// Counts in exact integers and wraps at the limits of the type. A uint8 counter from 250 by 10
// gives 250, then 260 wrapped to 4. Per second, the value follows from the elapsed time, so any
// number of reads within one second agree; per read, next_ carries the state.
class IntegerCounter : public ValueSource {
 public:
  IntegerCounter(DataType type, Wide start, Wide step, bool per_second)
      : range_(IntegerRange(type)), start_(start), step_(step), per_second_(per_second), next_(start) {}

  std::string Sample(double elapsed) override {
    if (per_second_) {
      // Elapsed seconds times a 64-bit step stays far inside 128 bits.
      const auto seconds = static_cast<Wide>(std::clamp(std::floor(elapsed), 0.0, 1e15));
      return ToText(Wrap(start_ + step_ * seconds, range_));
    }
    MutexLock lock(mu_);
    // The value is handed out before stepping, so the first read returns the start.
    const Wide value = next_;
    // Wrapping at every step keeps next_ within the type's range, so the sum cannot overflow
    // however many reads follow.
    next_ = Wrap(next_ + step_, range_);
    return ToText(value);
  }

  std::string Describe() const override {
    return "counter from " + ToText(start_) + " by " + ToText(step_) + (per_second_ ? " per second" : " per read");
  }

 private:
  // Constant after construction.
  const Range range_;
  const Wide start_, step_;
  const bool per_second_;

  // Guarded by mu_.
  agentkit::runtime::Mutex mu_;
  Wide next_ GUARDED_BY(mu_);
};

// Counts whole steps, either seconds or earlier reads, and multiplies them by the step. Unlike the
// integer counter it does not wrap.
class FloatCounter : public ValueSource {
 public:
  FloatCounter(DataType type, double start, double step, bool per_second, int decimals)
      : type_(type), start_(start), step_(step), per_second_(per_second), decimals_(decimals) {}

  std::string Sample(double elapsed) override {
    double count;
    if (per_second_) {
      count = std::floor(std::max(elapsed, 0.0));
    } else {
      MutexLock lock(mu_);
      // The first read sees 0 and so returns the start. Only the increment needs the lock; the
      // formatting uses constant fields.
      count = static_cast<double>(reads_++);
    }
    // From the start each time, so rounding errors do not pile up.
    return FormatFloat(type_, Round(start_ + step_ * count, decimals_));
  }

  std::string Describe() const override {
    return "counter from " + FormatFloat64(start_) + " by " + FormatFloat64(step_) +
           (per_second_ ? " per second" : " per read");
  }

 private:
  // Constant after construction.
  const DataType type_;
  const double start_, step_;
  const bool per_second_;
  const int decimals_;

  // Guarded by mu_.
  agentkit::runtime::Mutex mu_;
  uint64_t reads_ GUARDED_BY(mu_) = 0;
};

// Derives the state from how many whole intervals have passed, so reads do not affect it. The
// interval must be above 0, since Sample divides by it.
class Toggle : public ValueSource {
 public:
  Toggle(bool first, double interval) : first_(first), interval_(interval) {}

  std::string Sample(double elapsed) override {
    const double flips = std::floor(std::max(elapsed, 0.0) / interval_);
    const bool odd = std::fmod(flips, 2.0) == 1.0;
    // An odd number of flips inverts the first value. Starting from false with an interval of 5,
    // second 7 has 1 flip and gives true; second 12 has 2 and gives false.
    return FormatBoolean(first_ != odd);
  }

  std::string Describe() const override { return "toggle every " + FormatFloat64(interval_) + " s"; }

 private:
  const bool first_;
  const double interval_;
};

// Draws uniformly from one engine per source. For integer types SetIntegers must be called before
// the source is shared, and for floats and arrays SetReals; booleans need neither.
class Random : public ValueSource {
 public:
  Random(DataType type, std::string min_text, std::string max_text)
      : type_(type), min_text_(std::move(min_text)), max_text_(std::move(max_text)) {
    // The engine is seeded without the lock because no other thread can reach the object during
    // construction.
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    engine_.seed(seed);
  }

  // Integers between min and max, inclusive.
  void SetIntegers(Wide min, Wide max) {
    int_min_ = min;
    // The distance is stored instead of the maximum because it always fits in 64 unsigned bits:
    // the full int64 range gives 2^64 - 1. This needs min <= max, which the caller checks.
    int_span_ = static_cast<uint64_t>(max - min);
  }
  // Floats (and array elements) between min and max.
  void SetReals(double min, double max, int decimals, size_t length) {
    real_min_ = min;
    real_max_ = max;
    decimals_ = decimals;
    length_ = length;
  }

  std::string Sample(double) override {
    // Held for the whole call because every branch draws from engine_, and an array draws once per
    // element.
    MutexLock lock(mu_);
    if (type_.Int32() == 10) return FormatBoolean(std::bernoulli_distribution(0.5)(engine_));
    if (IsInteger(type_)) {
      // Draws an offset and adds it in 128 bits: -5..5 has span 10, so an offset of 0..10 gives
      // -5..5. The standard distribution does not cover 128-bit types.
      return ToText(int_min_ + std::uniform_int_distribution<uint64_t>(0, int_span_)(engine_));
    }
    if (IsFloat(type_)) return FormatFloat(type_, Real());
    // Only arrays reach this point, because NewValueSource refuses the other types. The elements
    // are written as float64 numbers in a JSON array.
    std::string out = "[";
    for (size_t i = 0; i < length_; ++i) {
      if (i) out += ',';
      out += FormatFloat64(Real());
    }
    return out + "]";
  }

  std::string Describe() const override {
    if (type_.Int32() == 10) return "random true or false";
    // Shows the limits as they were configured rather than converted back from numbers.
    std::string text = "random " + min_text_ + ".." + max_text_;
    if (type_.Int32() == 13) text += " x" + std::to_string(length_);
    return text;
  }

 private:
  double Real() REQUIRES(mu_) {
    // The distribution excludes the maximum, but rounding can still reach it: 99.999 with 2
    // decimals becomes 100.
    return Round(std::uniform_real_distribution<double>(real_min_, real_max_)(engine_), decimals_);
  }

  // Constant after construction (the setters run before the source is shared).
  const DataType type_;
  const std::string min_text_, max_text_;
  Wide int_min_ = 0;
  uint64_t int_span_ = 0;
  double real_min_ = 0, real_max_ = 0;
  int decimals_ = 2;
  size_t length_ = 0;

  // Guarded by mu_.
  agentkit::runtime::Mutex mu_;
  std::mt19937_64 engine_ GUARDED_BY(mu_);
};

// Gives every failure the type SourceResult, which also fixes the return type deduced for the
// refuse lambda below.
SourceResult Fail(Error error) { return error; }

// An integer parameter of a resource of integer type, within the type's range.
Error ReadInteger(DataType type, std::string_view what, const std::string& text, Wide& out) {
  const std::optional<Wide> value = ParseWide(text);
  if (!value) return Error::Format("{} \"{}\" is not an integer", what, text);
  const Range range = IntegerRange(type);
  if (*value < range.min || *value > range.max) {
    return Error::Format("{} {} is out of range for {}", what, text, type.String());
  }
  out = *value;
  return {};
}

Error ReadReal(std::string_view what, const std::string& text, double& out) {
  // Uses ParseReal's default, so "inf" and "nan" are refused as parameters.
  const std::optional<double> value = ParseReal(text);
  if (!value) return Error::Format("{} \"{}\" is not a finite number", what, text);
  out = *value;
  return {};
}

// The payload of a constant: the value read by the type and written back in its canonical form.
SourceResult NewConstant(DataType type, const std::string& value) {
  const int code = type.Int32();
  if (IsInteger(type)) {
    Wide parsed = 0;
    // Empty text stands for zero, and the round trip through a number normalises the spelling:
    // "+007" becomes "7".
    if (Error err = ReadInteger(type, "value", value.empty() ? "0" : value, parsed)) return Fail(err);
    return std::make_shared<Constant>(ToText(parsed));
  }
  if (IsFloat(type)) {
    // Unlike the other real parameters, a constant may be infinite or not a number.
    const std::optional<double> parsed = ParseReal(value.empty() ? "0" : value, false);
    if (!parsed) return Fail(Error::Format("value \"{}\" is not a number", value));
    // Catches a finite number that becomes infinite as a float32, such as 1e39, while an infinity
    // written as such passes.
    if (code == 11 && std::isfinite(*parsed) && !std::isfinite(static_cast<float>(*parsed))) {
      return Fail(Error::Format("value {} is out of range for float32", value));
    }
    return std::make_shared<Constant>(FormatFloat(type, *parsed));
  }
  if (code == 10) {
    const std::optional<bool> parsed = value.empty() ? std::optional<bool>(false) : ParseBool(value);
    if (!parsed) return Fail(Error::Format("value \"{}\" is not a boolean (true or false)", value));
    return std::make_shared<Constant>(FormatBoolean(*parsed));
  }
  if (code == 13 || code == 14) {
    const bool array = code == 13;
    if (value.empty()) return std::make_shared<Constant>(array ? "[]" : "{}");
    // With exceptions turned off, a syntax error gives a discarded value, which is tested next.
    nlohmann::json parsed = nlohmann::json::parse(value, nullptr, false);
    if (parsed.is_discarded()) return Fail(Error::Format("value {} is not valid JSON", value));
    if (array ? !parsed.is_array() : !parsed.is_object()) {
      return Fail(Error::Format("value {} is not a JSON {}", value, array ? "array" : "object"));
    }
    // Written compactly, with object keys in sorted order: {"b": 1, "a": 2} becomes {"a":2,"b":1}.
    // The replace handler keeps dump from throwing on invalid UTF-8.
    return std::make_shared<Constant>(parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return std::make_shared<Constant>(value);  // string: the text as it is
}

}  // namespace

std::string_view BehaviourName(BehaviourKind kind) {
  switch (kind) {
    case BehaviourKind::kConstant: return "constant";
    case BehaviourKind::kDrift: return "drift";
    case BehaviourKind::kCounter: return "counter";
    case BehaviourKind::kToggle: return "toggle";
    case BehaviourKind::kRandom: return "random";
  }
  // Reached only by a value that is none of the enumerators.
  return "constant";
}

std::optional<BehaviourKind> BehaviourFromName(std::string_view name) {
  // Reuses BehaviourName so the spellings live in one place, but a new kind must also be added to
  // this list to be found by name.
  for (BehaviourKind kind : {BehaviourKind::kConstant, BehaviourKind::kDrift, BehaviourKind::kCounter,
                             BehaviourKind::kToggle, BehaviourKind::kRandom}) {
    if (BehaviourName(kind) == name) return kind;
  }
  return std::nullopt;
}

// Checks the type first, then the decimals, then what the chosen behaviour needs, and builds the
// source from values that passed. Parameters belonging to other behaviours are not looked at,
// apart from decimals.
SourceResult NewValueSource(DataType type, const Behaviour& b) {
  const int code = type.Int32();
  if (code < 1 || code > 14) return Fail(Error::Format("data type {} cannot be simulated", type.String()));
  const std::string_view name = BehaviourName(b.kind);
  auto refuse = [&](std::string_view types) {
    return Fail(Error::Format("behaviour {} does not apply to type {} (it takes {})", name, type.String(), types));
  };
  const int decimals = b.decimals.value_or(b.kind == BehaviourKind::kCounter ? 6 : 2);
  // Applies to every kind, even those that do not round.
  if (decimals < 0 || decimals > 15) return Fail(Error::Format("decimals {} is not between 0 and 15", decimals));

  switch (b.kind) {
    case BehaviourKind::kConstant:
      return NewConstant(type, b.value);

    case BehaviourKind::kDrift: {
      if (!IsNumber(type)) return refuse("integer and float types");
      if (!std::isfinite(b.set_point) || !std::isfinite(b.amplitude) || b.amplitude < 0) {
        return Fail(Error::New("drift needs a finite set_point and an amplitude of 0 or more"));
      }
      // Written as a negated comparison so that not-a-number fails too.
      if (!(b.period > 0) || !std::isfinite(b.period)) return Fail(Error::New("drift period must be more than 0 seconds"));
      if (IsInteger(type)) {
        const Range range = IntegerRange(type);
        // The limits are rounded as doubles, so a set point of 2^64 passes for uint64; Drift's
        // final clamp brings it back to the largest value.
        if (b.set_point < static_cast<double>(range.min) || b.set_point > static_cast<double>(range.max)) {
          return Fail(Error::Format("drift set_point {} is out of range for {}", FormatFloat64(b.set_point), type.String()));
        }
      }
      return std::make_shared<Drift>(type, b, decimals);
    }

    case BehaviourKind::kCounter: {
      if (IsInteger(type)) {
        Wide start = 0, step = 0;
        if (Error err = ReadInteger(type, "counter start", b.start, start)) return Fail(err);
        // The step is not held to the type's range, so an unsigned counter can count down: a uint8
        // counter from 0 by -1 gives 0, then 255.
        const std::optional<Wide> parsed_step = ParseWide(b.step);
        if (!parsed_step) return Fail(Error::Format("counter step \"{}\" is not an integer", b.step));
        step = *parsed_step;
        return std::make_shared<IntegerCounter>(type, start, step, b.per_second);
      }
      if (IsFloat(type)) {
        double start = 0, step = 0;
        if (Error err = ReadReal("counter start", b.start, start)) return Fail(err);
        if (Error err = ReadReal("counter step", b.step, step)) return Fail(err);
        return std::make_shared<FloatCounter>(type, start, step, b.per_second, decimals);
      }
      return refuse("integer and float types");
    }

    case BehaviourKind::kToggle: {
      if (code != 10) return refuse("boolean");
      if (!(b.interval > 0) || !std::isfinite(b.interval)) {
        return Fail(Error::New("toggle interval must be more than 0 seconds"));
      }
      const std::optional<bool> first = b.value.empty() ? std::optional<bool>(false) : ParseBool(b.value);
      if (!first) return Fail(Error::Format("toggle value \"{}\" is not a boolean (true or false)", b.value));
      return std::make_shared<Toggle>(*first, b.interval);
    }

    case BehaviourKind::kRandom: {
      if (!IsNumber(type) && code != 10 && code != 13) return refuse("integer, float, boolean and array types");
      // Kept as a Random pointer so its setters can be called below; a failed check simply drops
      // it.
      auto source = std::make_shared<Random>(type, b.min, b.max);
      if (IsInteger(type)) {
        Wide min = 0, max = 0;
        if (Error err = ReadInteger(type, "random min", b.min, min)) return Fail(err);
        if (Error err = ReadInteger(type, "random max", b.max, max)) return Fail(err);
        // Equal limits are allowed and always give that one value.
        if (min > max) return Fail(Error::Format("random min {} is more than max {}", b.min, b.max));
        source->SetIntegers(min, max);
      } else if (code != 10) {
        double min = 0, max = 0;
        if (Error err = ReadReal("random min", b.min, min)) return Fail(err);
        if (Error err = ReadReal("random max", b.max, max)) return Fail(err);
        if (min > max) return Fail(Error::Format("random min {} is more than max {}", b.min, b.max));
        if (code == 13 && (b.length < 1 || b.length > 1024)) {
          return Fail(Error::Format("random length {} is not between 1 and 1024", b.length));
        }
        source->SetReals(min, max, decimals, b.length);
      }
      return source;
    }
  }
  return Fail(Error::New("unknown behaviour"));
}

}  // namespace tools::devicesim

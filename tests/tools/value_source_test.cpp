// Behaviours: which types each applies to, what values they produce over time, and that every
// payload decodes with the agent's decoder of the resource's type.
#include "tools/devicesim/value_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/decode.h"

namespace tools::devicesim {
namespace {

using agentkit::kinds::DataType;
using agentkit::protoutils::List;
using agentkit::protoutils::Map;
using tests::tools::Decode;
using tests::tools::Number;

// Reports a refused behaviour as a failed expectation and then returns null, because gtest's
// ASSERT macros can't be used in a function that returns a value. A caller that may get null has
// to assert on the pointer itself before it samples.
std::shared_ptr<ValueSource> Make(DataType type, const Behaviour& behaviour) {
  SourceResult made = NewValueSource(type, behaviour);
  EXPECT_FALSE(made.error()) << type.String() << " " << BehaviourName(behaviour.kind) << ": " << made.error().Text();
  return made.value_or(nullptr);
}

// Calls Sample once per entry, in the order given. The order and repeats matter for sources with
// state: {0, 0, 0} is three separate reads and moves a per-read counter three times.
std::vector<std::string> Samples(ValueSource& source, std::vector<double> times) {
  std::vector<std::string> out;
  for (double t : times) out.push_back(source.Sample(t));
  return out;
}

// Drives both the type-by-behaviour matrix and the name round trip, so a new BehaviourKind is
// covered by them once it is added here, and to `refused` below where it doesn't apply.
const BehaviourKind kKinds[] = {BehaviourKind::kConstant, BehaviourKind::kDrift, BehaviourKind::kCounter,
                                BehaviourKind::kToggle, BehaviourKind::kRandom};

// Every type with every behaviour: applicable pairs make payloads that the type's decoder reads
// at any time and on every read; the others are refused with a message naming both.
TEST(ValueSourceTest, EveryBehaviourOfEveryTypeDecodesWithTheAgentsDecoder) {
  // The expected refusals are written out by hand so that they don't depend on the code under
  // test. They come to 4 + 4 + 13 + 2 = 23 of the 14 x 5 = 70 pairs, which leaves 47 that must
  // produce payloads. Code 10 is the one type that accepts a toggle.
  const std::set<std::pair<int, BehaviourKind>> refused = [] {
    std::set<std::pair<int, BehaviourKind>> out;
    for (int code : {9, 10, 13, 14}) out.insert({code, BehaviourKind::kDrift});
    for (int code : {9, 10, 13, 14}) out.insert({code, BehaviourKind::kCounter});
    for (int code = 1; code <= 14; ++code) {
      if (code != 10) out.insert({code, BehaviourKind::kToggle});
    }
    for (int code : {9, 14}) out.insert({code, BehaviourKind::kRandom});
    return out;
  }();
  // Mixes zero, fractions, the instant just before and at a quarter of the 60 second drift period
  // (14.99 and 15), and a time past one day.
  const std::vector<double> times = {0, 0.3, 1.7, 14.99, 15, 29.5, 59.9, 1234.5, 86400.25};
  for (int32_t code = 1; code <= 14; ++code) {
    const DataType type(code);
    for (BehaviourKind kind : kKinds) {
      Behaviour behaviour{.kind = kind};
      // At t = 15 the sine peaks and the drift asks for 100 + 27.5 = 127.5, just past int8's
      // largest value of 127, so the matrix also reaches the limit of the narrowest type. The set
      // point of 100 itself fits every numeric type, which keeps the behaviour acceptable.
      if (kind == BehaviourKind::kDrift) behaviour = {.kind = kind, .set_point = 100, .amplitude = 27.5, .period = 60};
      SourceResult made = NewValueSource(type, behaviour);
      const std::string what = type.String() + " " + std::string(BehaviourName(kind));
      // A refused pair has no source to sample, so the loop moves on after checking that the
      // message names both the type and the behaviour.
      if (refused.count({code, kind})) {
        ASSERT_TRUE(made.error()) << what << " must be refused";
        EXPECT_NE(made.error().Text().find(type.String()), std::string::npos) << made.error().Text();
        EXPECT_NE(made.error().Text().find(BehaviourName(kind)), std::string::npos) << made.error().Text();
        continue;
      }
      ASSERT_FALSE(made.error()) << what << ": " << made.error().Text();
      // One source serves all nine times in turn, so whatever state it keeps carries over from
      // read to read.
      for (const std::string& payload : Samples(**made, times)) {
        // Decode receives just the type and the payload; the trace adds the behaviour to any
        // failure reported inside it.
        SCOPED_TRACE(what);
        Decode(type, payload);
      }
    }
  }
}

// The rows pair the configured text with the exact payload. Numbers lose a plus sign or an
// exponent, JSON loses its spaces and gets its keys sorted, and strings keep every character.
// Empty text stands for the type's neutral value: 0, false, [], {} or the empty string.
TEST(ValueSourceTest, ConstantsAreWrittenInTheirCanonicalForm) {
  const struct {
    DataType type;
    std::string value;
    std::string payload;
  } cases[] = {
      {agentkit::kinds::kInt8, "+5", "5"},
      {agentkit::kinds::kInt8, "-128", "-128"},
      {agentkit::kinds::kInt64, "-9223372036854775808", "-9223372036854775808"},
      {agentkit::kinds::kUint64, "18446744073709551615", "18446744073709551615"},
      {agentkit::kinds::kUint16, "", "0"},
      {agentkit::kinds::kFloat32, "0.1", "0.1"},
      {agentkit::kinds::kFloat64, "1e3", "1000"},
      {agentkit::kinds::kFloat64, "", "0"},
      {agentkit::kinds::kFloat64, "inf", "+Inf"},
      {agentkit::kinds::kBoolean, "True", "true"},
      {agentkit::kinds::kBoolean, "0", "false"},
      {agentkit::kinds::kBoolean, "", "false"},
      {agentkit::kinds::kString, " a b\n", " a b\n"},
      {agentkit::kinds::kString, "", ""},
      {agentkit::kinds::kArray, "[1, 2.5, {\"b\": 1, \"a\": \"x\"}]", "[1,2.5,{\"a\":\"x\",\"b\":1}]"},
      {agentkit::kinds::kArray, "", "[]"},
      {agentkit::kinds::kObject, "{ \"k\" : [true, null] }", "{\"k\":[true,null]}"},
      {agentkit::kinds::kObject, "", "{}"},
  };
  for (const auto& c : cases) {
    auto source = Make(c.type, {.kind = BehaviourKind::kConstant, .value = c.value});
    ASSERT_TRUE(source) << c.value;
    EXPECT_EQ(source->Sample(0), c.payload) << c.type.String() << " " << c.value;
    // Reads again at a later time, which catches a source that depends on the clock or on the
    // number of reads.
    EXPECT_EQ(source->Sample(100), c.payload) << "a constant does not change";
    Decode(c.type, source->Sample(0));
  }
}

// The expected values follow set_point + amplitude * sin(2 * pi * t / period). With a period of
// 60, t = 15 gives 21.5 + 0.8 = 22.3, t = 45 gives 21.5 - 0.8 = 20.7, and t = 75 repeats t = 15.
TEST(ValueSourceTest, DriftSwingsAroundTheSetPointOncePerPeriod) {
  auto temperature = Make(agentkit::kinds::kFloat64,
                          {.kind = BehaviourKind::kDrift, .set_point = 21.5, .amplitude = 0.8, .period = 60});
  EXPECT_EQ(Samples(*temperature, {0, 15, 30, 45, 60, 75}),
            (std::vector<std::string>{"21.5", "22.3", "21.5", "20.7", "21.5", "22.3"}));
  // A step of 0.77 doesn't divide the period, so the two cycles are sampled at many uneven phases
  // and not just at the quarter points.
  for (double t = 0; t < 120; t += 0.77) {
    const std::string text = temperature->Sample(t);
    const long double value = Number(Decode(agentkit::kinds::kFloat64, text));
    // The margin of 1e-9 is needed because a decoded double such as 20.7 is the nearest binary
    // value and may lie slightly outside the long double bound.
    EXPECT_GE(value, 20.7L - 1e-9L) << text;
    EXPECT_LE(value, 22.3L + 1e-9L) << text;
    // Counts the digits after the point. Text without a point passes too, because a whole number
    // may be written without decimals.
    const size_t point = text.find('.');
    EXPECT_TRUE(point == std::string::npos || text.size() - point - 1 <= 2) << "two decimals: " << text;
  }

  // For an integer type the same curve gives whole numbers: a quarter of the period of 8 is t = 2,
  // where 100 + 10 = 110.
  auto level = Make(agentkit::kinds::kInt16, {.kind = BehaviourKind::kDrift, .set_point = 100, .amplitude = 10, .period = 8});
  EXPECT_EQ(Samples(*level, {0, 2, 4, 6}), (std::vector<std::string>{"100", "110", "100", "90"}));
  // A swing past the type's limit stays at the limit.
  auto near_limit = Make(agentkit::kinds::kInt8, {.kind = BehaviourKind::kDrift, .set_point = 120, .amplitude = 20, .period = 8});
  // At t = 2 the curve asks for 120 + 20 = 140, while int8 ends at 127. Wrapping would give -116
  // instead.
  EXPECT_EQ(near_limit->Sample(2), "127");
  auto precise = Make(agentkit::kinds::kFloat32,
                      {.kind = BehaviourKind::kDrift, .set_point = 1, .amplitude = 1, .period = 7, .decimals = 4});
  const auto decoded = Decode(agentkit::kinds::kFloat32, precise->Sample(1));
  ASSERT_TRUE(decoded.Is<float>());
  // Rounds to four decimals first and converts to float afterwards, in the same order as a payload
  // that is written as decimal text and then decoded. The value is about 1.7818.
  EXPECT_EQ(*decoded.As<float>(), static_cast<float>(std::round((1 + std::sin(2 * std::numbers::pi / 7)) * 1e4) / 1e4));
}

// Overflow wraps modulo 2 to the power of the type's width. For int32 the fourth read is
// 3000000000, and 3000000000 - 4294967296 = -1294967296. A negative step wraps the other way:
// uint8 goes from 0 to 255.
TEST(ValueSourceTest, IntegerCountersStepPerReadAndWrapWithinTheirType) {
  const struct {
    DataType type;
    std::string start, step;
    std::vector<std::string> reads;
  } cases[] = {
      {agentkit::kinds::kUint8, "254", "1", {"254", "255", "0", "1"}},
      {agentkit::kinds::kUint8, "1", "-1", {"1", "0", "255", "254"}},
      {agentkit::kinds::kInt8, "126", "1", {"126", "127", "-128", "-127"}},
      {agentkit::kinds::kInt32, "0", "1000000000", {"0", "1000000000", "2000000000", "-1294967296"}},
      {agentkit::kinds::kUint64, "18446744073709551614", "1", {"18446744073709551614", "18446744073709551615", "0", "1"}},
      {agentkit::kinds::kInt64, "9223372036854775807", "1", {"9223372036854775807", "-9223372036854775808", "-9223372036854775807", "-9223372036854775806"}},
  };
  for (const auto& c : cases) {
    auto counter = Make(c.type, {.kind = BehaviourKind::kCounter, .start = c.start, .step = c.step});
    ASSERT_TRUE(counter);
    // All four reads use time 0, so the count can move only because of the reads. The first read
    // returns the start value itself.
    EXPECT_EQ(Samples(*counter, {0, 0, 0, 0}), c.reads) << c.type.String() << " from " << c.start;
    for (const std::string& read : c.reads) Decode(c.type, read);
  }
}

// With per_second the value is start + step * whole seconds elapsed: at 2.9 it is 10 + 5 * 2 = 20.
// Reading 2.9 twice gives 20 both times, which shows that reads don't advance this mode.
TEST(ValueSourceTest, CountersPerSecondFollowTheClockAndFloatCountersDoNotAccumulateErrors) {
  auto seconds = Make(agentkit::kinds::kInt32, {.kind = BehaviourKind::kCounter, .start = "10", .step = "5", .per_second = true});
  EXPECT_EQ(Samples(*seconds, {0, 0.99, 1, 2.9, 2.9, 100}),
            (std::vector<std::string>{"10", "10", "15", "20", "20", "510"}));
  auto tenths = Make(agentkit::kinds::kFloat64, {.kind = BehaviourKind::kCounter, .start = "0", .step = "0.1"});
  std::vector<std::string> reads;
  // Read number i, from zero, should be i * 0.1, so 31 reads reach exactly 3. A running sum of
  // doubles would already show 0.30000000000000004 at index 3.
  for (int i = 0; i < 31; ++i) reads.push_back(tenths->Sample(0));
  EXPECT_EQ(reads[3], "0.3");
  EXPECT_EQ(reads[30], "3");
  auto float32 = Make(agentkit::kinds::kFloat32, {.kind = BehaviourKind::kCounter, .start = "0.5", .step = "0.25"});
  EXPECT_EQ(Samples(*float32, {0, 0, 0}), (std::vector<std::string>{"0.5", "0.75", "1"}));
}

// Reads from several threads each count once: the values are exactly start .. start + n - 1.
TEST(ValueSourceTest, ACounterPerReadCountsEveryReadOnceAcrossThreads) {
  // Leaves start and step at their defaults; the check at the end expects these to count from 0 in
  // steps of 1.
  auto counter = Make(agentkit::kinds::kUint32, {.kind = BehaviourKind::kCounter});
  constexpr int kThreads = 4, kReads = 500;
  std::vector<std::vector<std::string>> seen(kThreads);
  {
    // The inner scope matters: each jthread joins when the vector is destroyed, so all reads are
    // finished before `seen` is examined.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread appends to its own list, so the counter is the only shared object and the
        // lists need no lock.
        for (int i = 0; i < kReads; ++i) seen[t].push_back(counter->Sample(0));
      });
    }
  }
  std::set<std::string> all;
  for (const auto& list : seen) all.insert(list.begin(), list.end());
  // 4 x 500 = 2000 reads must give 2000 different values. Two threads that got the same count
  // would make the set smaller, and a skipped count would push the last value past 1999.
  EXPECT_EQ(all.size(), size_t{kThreads * kReads});
  EXPECT_TRUE(all.count("0") && all.count(std::to_string(kThreads * kReads - 1)));
}

// The state depends on how many whole intervals have passed: 9.99 / 5 gives one, so the value is
// flipped, and 10 / 5 gives two, so it is back. `value` sets the state at time 0, which is false
// when it is not given.
TEST(ValueSourceTest, ToggleFlipsEveryInterval) {
  auto heating = Make(agentkit::kinds::kBoolean, {.kind = BehaviourKind::kToggle, .interval = 5});
  EXPECT_EQ(Samples(*heating, {0, 4.99, 5, 9.99, 10, 15}),
            (std::vector<std::string>{"false", "false", "true", "true", "false", "true"}));
  auto inverted = Make(agentkit::kinds::kBoolean, {.kind = BehaviourKind::kToggle, .value = "true", .interval = 0.5});
  EXPECT_EQ(Samples(*inverted, {0, 0.5, 1}), (std::vector<std::string>{"true", "false", "true"}));
}

TEST(ValueSourceTest, RandomValuesStayWithinTheirBoundsAndReachThem) {
  auto small = Make(agentkit::kinds::kInt8, {.kind = BehaviourKind::kRandom, .min = "-2", .max = "2"});
  std::set<std::string> seen;
  // With even draws over five values, the chance that 500 draws miss one of them is around 10 to
  // the power of -48, so this doesn't fail by bad luck.
  for (int i = 0; i < 500; ++i) seen.insert(small->Sample(i));
  EXPECT_EQ(seen, (std::set<std::string>{"-2", "-1", "0", "1", "2"})) << "both bounds are included";

  // The full uint64 range holds 2^64 values, a count that itself overflows 64 bits to 0. An
  // implementation that computes max - min + 1 has to handle this case.
  auto whole = Make(agentkit::kinds::kUint64, {.kind = BehaviourKind::kRandom, .min = "0", .max = "18446744073709551615"});
  for (int i = 0; i < 200; ++i) Decode(agentkit::kinds::kUint64, whole->Sample(0));

  auto real = Make(agentkit::kinds::kFloat64, {.kind = BehaviourKind::kRandom, .min = "-1.5", .max = "1.5", .decimals = 1});
  for (int i = 0; i < 200; ++i) {
    const std::string text = real->Sample(0);
    const long double value = Number(Decode(agentkit::kinds::kFloat64, text));
    EXPECT_TRUE(value >= -1.5L && value <= 1.5L) << text;
    // The longest text allowed is "-1.5": a sign, one digit, the point and one decimal.
    EXPECT_LE(text.size(), 4u) << "one decimal: " << text;
  }

  auto samples = Make(agentkit::kinds::kArray, {.kind = BehaviourKind::kRandom, .min = "0", .max = "10", .length = 4});
  for (int i = 0; i < 50; ++i) {
    const auto decoded = Decode(agentkit::kinds::kArray, samples->Sample(0));
    ASSERT_TRUE(decoded.Is<List>());
    // `length` sets the number of elements, while min and max bound each element.
    ASSERT_EQ(decoded.As<List>()->size(), 4u);
    for (const auto& element : *decoded.As<List>()) {
      EXPECT_TRUE(Number(element) >= 0 && Number(element) <= 10);
    }
  }

  auto coin = Make(agentkit::kinds::kBoolean, {.kind = BehaviourKind::kRandom});
  std::set<std::string> sides;
  for (int i = 0; i < 200; ++i) sides.insert(coin->Sample(0));
  EXPECT_EQ(sides, (std::set<std::string>{"false", "true"}));
}

// Each row breaks one rule. Rows without a kind use the default behaviour, whose messages refer to
// `value`.
TEST(ValueSourceTest, InvalidParametersAreRefusedWithTheirName) {
  const struct {
    DataType type;
    Behaviour behaviour;
    std::string message;
  } cases[] = {
      {agentkit::kinds::kInt8, {.value = "128"}, "value 128 is out of range for int8"},
      {agentkit::kinds::kUint8, {.value = "-1"}, "value -1 is out of range for uint8"},
      {agentkit::kinds::kInt32, {.value = "12.5"}, "value \"12.5\" is not an integer"},
      {agentkit::kinds::kInt32, {.value = " 1"}, "value \" 1\" is not an integer"},
      {agentkit::kinds::kFloat64, {.value = "abc"}, "value \"abc\" is not a number"},
      {agentkit::kinds::kFloat32, {.value = "1e39"}, "value 1e39 is out of range for float32"},
      {agentkit::kinds::kBoolean, {.value = "maybe"}, "value \"maybe\" is not a boolean"},
      {agentkit::kinds::kArray, {.value = "{}"}, "value {} is not a JSON array"},
      {agentkit::kinds::kObject, {.value = "[1"}, "value [1 is not valid JSON"},
      {agentkit::kinds::kFloat64, {.kind = BehaviourKind::kDrift, .period = 0}, "drift period must be more than 0"},
      {agentkit::kinds::kFloat64, {.kind = BehaviourKind::kDrift, .amplitude = -1}, "amplitude of 0 or more"},
      {agentkit::kinds::kUint8, {.kind = BehaviourKind::kDrift, .set_point = 300}, "drift set_point 300 is out of range for uint8"},
      {agentkit::kinds::kUint8, {.kind = BehaviourKind::kCounter, .start = "300"}, "counter start 300 is out of range for uint8"},
      {agentkit::kinds::kInt16, {.kind = BehaviourKind::kCounter, .step = "x"}, "counter step \"x\" is not an integer"},
      {agentkit::kinds::kFloat64, {.kind = BehaviourKind::kCounter, .start = "nan"}, "counter start \"nan\" is not a finite number"},
      {agentkit::kinds::kBoolean, {.kind = BehaviourKind::kToggle, .interval = -1}, "toggle interval must be more than 0"},
      {agentkit::kinds::kBoolean, {.kind = BehaviourKind::kToggle, .value = "on?"}, "toggle value \"on?\" is not a boolean"},
      {agentkit::kinds::kInt32, {.kind = BehaviourKind::kRandom, .min = "5", .max = "1"}, "random min 5 is more than max 1"},
      {agentkit::kinds::kInt8, {.kind = BehaviourKind::kRandom, .max = "1000"}, "random max 1000 is out of range for int8"},
      {agentkit::kinds::kArray, {.kind = BehaviourKind::kRandom, .length = 0}, "random length 0 is not between 1 and 1024"},
      {agentkit::kinds::kFloat64, {.kind = BehaviourKind::kRandom, .decimals = 16}, "decimals 16 is not between 0 and 15"},
      {agentkit::kinds::kString, {.kind = BehaviourKind::kRandom}, "behaviour random does not apply to type string"},
      {agentkit::kinds::kNil, {}, "data type nil cannot be simulated"},
  };
  for (const auto& c : cases) {
    SourceResult made = NewValueSource(c.type, c.behaviour);
    ASSERT_TRUE(made.error()) << c.message;
    // Looks for the expected text anywhere in the message, so the wording around it may change
    // without breaking the row.
    EXPECT_NE(made.error().Text().find(c.message), std::string::npos) << made.error().Text();
    // Checks ok() as well as error(), since callers may test either one.
    EXPECT_FALSE(made.ok());
  }
}

// Names are matched exactly, including case, so "Drift" is as unknown as "wander".
TEST(ValueSourceTest, BehaviourNamesRoundTrip) {
  for (BehaviourKind kind : kKinds) EXPECT_EQ(BehaviourFromName(BehaviourName(kind)), kind);
  EXPECT_EQ(BehaviourFromName("wander"), std::nullopt);
  EXPECT_EQ(BehaviourFromName("Drift"), std::nullopt);
}

}  // namespace
}  // namespace tools::devicesim

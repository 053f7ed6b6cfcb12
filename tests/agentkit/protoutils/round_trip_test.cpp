// ToValue(FromValue(v)) gives back v for every Value whose nested values all hold a kind and
// hold no NaN. Values are generated at random from a fixed seed, so a failure reproduces.
#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include "agentkit/protoutils/convert.h"
#include "value_helpers.h"

namespace agentkit::protoutils {
namespace {

using google::protobuf::Value;

// The encoding with map entries in key order, so that equal values encode equally.
std::string Deterministic(const google::protobuf::Message& m) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return out;
}

class ValueGenerator {
 public:
  explicit ValueGenerator(uint64_t seed) : rng_(seed) {}

  void Fill(Value* v, int depth) {
    // Containers get rarer with depth so that values stay small.
    const int kinds = depth >= 4 ? 4 : 6;
    switch (Uniform(0, kinds - 1)) {
      case 0: v->set_null_value(google::protobuf::NULL_VALUE); break;
      case 1: v->set_number_value(Number()); break;
      case 2: v->set_string_value(Text()); break;
      case 3: v->set_bool_value(Uniform(0, 1) == 1); break;
      case 4: {
        auto* list = v->mutable_list_value();
        for (int i = Uniform(0, 5); i > 0; --i) Fill(list->add_values(), depth + 1);
        break;
      }
      default: {
        auto* fields = v->mutable_struct_value()->mutable_fields();
        for (int i = Uniform(0, 5); i > 0; --i) Fill(&(*fields)[Text()], depth + 1);
        break;
      }
    }
  }

 private:
  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  double Number() {
    switch (Uniform(0, 5)) {
      case 0: return static_cast<double>(Uniform(-1000, 1000));
      case 1: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
      case 2: {
        // Any bit pattern that is not NaN: covers subnormals, huge values and infinities.
        double d;
        do {
          const uint64_t bits = std::uniform_int_distribution<uint64_t>()(rng_);
          std::memcpy(&d, &bits, sizeof d);
        } while (std::isnan(d));
        return d;
      }
      case 3: return Uniform(0, 1) ? std::numeric_limits<double>::infinity()
                                   : -std::numeric_limits<double>::infinity();
      case 4: return Uniform(0, 1) ? -0.0 : 9007199254740993.0;
      default: return std::ldexp(1.0, Uniform(-1074, 1023));
    }
  }

  // Valid UTF-8 of up to six code points, from all planes, surrogates excluded.
  std::string Text() {
    std::string out;
    for (int n = Uniform(0, 6); n > 0; --n) {
      uint32_t cp;
      switch (Uniform(0, 3)) {
        case 0: cp = static_cast<uint32_t>(Uniform(0, 0x7f)); break;
        case 1: cp = static_cast<uint32_t>(Uniform(0x80, 0x7ff)); break;
        case 2: cp = static_cast<uint32_t>(Uniform(0x800, 0xffff)); break;
        default: cp = static_cast<uint32_t>(Uniform(0x10000, 0x10ffff)); break;
      }
      if (cp >= 0xd800 && cp <= 0xdfff) cp = 'x';
      Append(out, cp);
    }
    return out;
  }

  static void Append(std::string& out, uint32_t cp) {
    auto put = [&out](uint32_t b) { out.push_back(static_cast<char>(b)); };
    if (cp < 0x80) {
      put(cp);
    } else if (cp < 0x800) {
      put(0xc0 | (cp >> 6)); put(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      put(0xe0 | (cp >> 12)); put(0x80 | ((cp >> 6) & 0x3f)); put(0x80 | (cp & 0x3f));
    } else {
      put(0xf0 | (cp >> 18)); put(0x80 | ((cp >> 12) & 0x3f));
      put(0x80 | ((cp >> 6) & 0x3f)); put(0x80 | (cp & 0x3f));
    }
  }

  std::mt19937_64 rng_;
};

TEST(RoundTrip, ToValueOfFromValueGivesTheValueBack) {
  ValueGenerator gen(20240611);
  for (int i = 0; i < 3000; ++i) {
    Value v;
    gen.Fill(&v, 0);
    const NativeValue native = FromValue(v);
    ASSERT_TRUE(testing::SameValue(ToValue(native), v)) << "case " << i;
    // Numbers keep their sign and magnitude bit for bit, not just their numeric value.
    ASSERT_EQ(Deterministic(*ToValue(native)), Deterministic(v)) << "case " << i;
  }
}

}  // namespace
}  // namespace agentkit::protoutils

namespace agentkit::protoutils {
namespace {

// The conversions are pure: several threads may convert and compare the same shared values.
TEST(RoundTrip, SharedValuesConvertFromManyThreads) {
  ValueGenerator gen(7);
  auto shared = std::make_shared<Value>();
  while (shared->kind_case() != Value::kStructValue) gen.Fill(shared.get(), 0);
  const NativeValue native = List{ProtoValue(shared), FromValue(*shared), Record{{"A", 1}}};
  const std::optional<Value> want = ToValue(native);
  ASSERT_TRUE(want);

  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const std::optional<Value> got = ToValue(native);
        if (!got || !Equal(*got, *want) || !(FromValue(*shared) == FromValue(*shared))) {
          ++mismatches;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace agentkit::protoutils

// Reading simulated payloads back with the agent's own decoders.
#ifndef TESTS_TOOLS_DECODE_H_
#define TESTS_TOOLS_DECODE_H_

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <variant>

#include "agentkit/kinds/data_type.h"
#include "agentkit/protoutils/native_value.h"
#include "device/encoding/converter.h"

namespace tests::tools {

// The payload decoded as the agent decodes a property of `type`; a decoding error fails the
// test (and gives an absent value).
inline agentkit::protoutils::NativeValue Decode(agentkit::kinds::DataType type, const std::string& payload) {
  device::encoding::Decoded decoded = device::encoding::GetConverter(type.Int32()).decode(payload);
  EXPECT_FALSE(decoded.error()) << type.String() << " payload \"" << payload << "\": " << decoded.error().Text();
  return decoded.value_or(agentkit::protoutils::NativeValue());
}

// A decoded number as a long double (exact for every 64-bit integer); NaN for other kinds.
inline long double Number(const agentkit::protoutils::NativeValue& value) {
  return std::visit(
      [](const auto& v) -> long double {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
          return static_cast<long double>(v);
        } else {
          return __builtin_nanl("");
        }
      },
      value.variant());
}

}  // namespace tests::tools

#endif  // TESTS_TOOLS_DECODE_H_

// Fuzz target: the payload decoders. The first input byte picks a data type code (0..15;
// 15 lies outside the known codes and so gets the text pair), the rest is the payload.
//
// Beyond "no crash, no hang": a failure carries an error text; a decoded value that the
// paired encoder writes must decode again, and, except for the floating-point types (whose
// encoder rounds to six decimals), to an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "device/encoding/converter.h"
#include "device/encoding/decoders.h"

namespace {

constexpr int kFloat32 = 11;
constexpr int kFloat64 = 12;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int code = data[0] % 16;
  const std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  const device::encoding::Converter converter = device::encoding::GetConverter(code);

  const device::encoding::Decoded decoded = converter.decode(payload);
  if (decoded.error()) {
    if (decoded.error().Text().empty()) std::abort();
    return 0;
  }
  const device::encoding::Encoded encoded = converter.encode(*decoded);
  if (encoded.error()) return 0;  // e.g. an absent value (an empty list or map) has no payload
  const device::encoding::Decoded again = converter.decode(*encoded);
  if (again.error()) std::abort();  // the encoder wrote a payload its own decoder refuses
  if (code != kFloat32 && code != kFloat64 && !(*again == *decoded)) std::abort();
  return 0;
}

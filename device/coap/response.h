// A CoAP response as a request hands it back, and the names of response codes.
#ifndef DEVICE_COAP_RESPONSE_H_
#define DEVICE_COAP_RESPONSE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentkit/errors/result.h"

namespace device::coap {

// Code bytes: class in the top three bits, detail in the low five (2.05 is 2 << 5 | 5 = 69).
constexpr uint8_t MakeCode(unsigned cls, unsigned detail) {
  return static_cast<uint8_t>((cls << 5) | (detail & 0x1f));
}

namespace codes {
inline constexpr uint8_t kEmpty = MakeCode(0, 0);
inline constexpr uint8_t kGet = MakeCode(0, 1);
inline constexpr uint8_t kPut = MakeCode(0, 3);
inline constexpr uint8_t kCreated = MakeCode(2, 1);
inline constexpr uint8_t kChanged = MakeCode(2, 4);
inline constexpr uint8_t kContent = MakeCode(2, 5);
inline constexpr uint8_t kBadRequest = MakeCode(4, 0);
inline constexpr uint8_t kNotFound = MakeCode(4, 4);
inline constexpr uint8_t kInternalServerError = MakeCode(5, 0);
}  // namespace codes

// Content-Format of text/plain;charset=utf-8, the format of every payload the agent writes.
inline constexpr uint16_t kTextPlain = 0;

// A whole response: block-wise transfers are already reassembled into `body`.
struct Response {
  uint8_t code = codes::kEmpty;
  std::vector<uint8_t> body;
  // Of the (first) response message: the Observe sequence number, and Max-Age in seconds.
  std::optional<uint32_t> observe{};
  std::optional<uint32_t> maxAge{};

  std::string_view BodyText() const {
    return {reinterpret_cast<const char*>(body.data()), body.size()};
  }
};

// The outcome of a request: the whole response, or the error that prevented one. A request
// that ran out of time carries the code DeadlineExceeded, one whose device is unreachable
// (a refused port, a closed connection) the code Unavailable.
using RequestResult = agentkit::Result<Response>;

// The name of a code as the agent reports it: "Content" for 2.05, "NotFound" for 4.04 ... and
// "Code(<decimal code byte>)" for a code without a name, such as Code(70) for 2.06.
std::string CodeName(uint8_t code);

}  // namespace device::coap

#endif  // DEVICE_COAP_RESPONSE_H_

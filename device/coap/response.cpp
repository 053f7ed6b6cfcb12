/*
 * Gives a code byte its display name through one switch whose labels are built by MakeCode from
 * class and detail.
 */
#include "device/coap/response.h"

#include <fmt/format.h>

namespace device::coap {

std::string CodeName(uint8_t code) {
  // MakeCode is constexpr, which lets it serve as a case label, and two entries for the same code
  // would not compile. Details are decimal, as in the dotted notation: 4.04 is 4 << 5 | 4 = 132,
  // and 4.15 is 143.
  switch (code) {
    case MakeCode(0, 0): return "Empty";
    case MakeCode(0, 1): return "GET";
    case MakeCode(0, 2): return "POST";
    case MakeCode(0, 3): return "PUT";
    case MakeCode(0, 4): return "DELETE";
    case MakeCode(2, 1): return "Created";
    case MakeCode(2, 2): return "Deleted";
    case MakeCode(2, 3): return "Valid";
    case MakeCode(2, 4): return "Changed";
    case MakeCode(2, 5): return "Content";
    case MakeCode(4, 0): return "BadRequest";
    case MakeCode(4, 1): return "Unauthorized";
    case MakeCode(4, 2): return "BadOption";
    case MakeCode(4, 3): return "Forbidden";
    case MakeCode(4, 4): return "NotFound";
    case MakeCode(4, 5): return "MethodNotAllowed";
    case MakeCode(4, 6): return "NotAcceptable";
    case MakeCode(4, 12): return "PreconditionFailed";
    case MakeCode(4, 13): return "RequestEntityTooLarge";
    case MakeCode(4, 15): return "UnsupportedMediaType";
    case MakeCode(5, 0): return "InternalServerError";
    case MakeCode(5, 1): return "NotImplemented";
    case MakeCode(5, 2): return "BadGateway";
    case MakeCode(5, 3): return "ServiceUnavailable";
    case MakeCode(5, 4): return "GatewayTimeout";
    case MakeCode(5, 5): return "ProxyingNotSupported";
    case MakeCode(7, 1): return "Capabilities and Settings Messages";
    case MakeCode(7, 2): return "Ping";
    case MakeCode(7, 3): return "Pong";
    case MakeCode(7, 4): return "Release";
    case MakeCode(7, 5): return "Abort";
    // fmt prints a uint8_t as a number, not as a character, so 4.08 comes out as "Code(136)".
    default: return fmt::format("Code({})", code);
  }
}

}  // namespace device::coap

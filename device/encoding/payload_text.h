// How decoder errors show a payload: quoted, with quotes, backslashes, control characters
// and invalid UTF-8 bytes escaped, and cut after a hundred bytes, so that an error text
// stays readable and is always valid UTF-8 (it may travel to the gateway as a status reason).
#ifndef DEVICE_ENCODING_PAYLOAD_TEXT_H_
#define DEVICE_ENCODING_PAYLOAD_TEXT_H_

#include <string>
#include <string_view>

namespace device::encoding {

std::string quotePayload(std::string_view payload);

}  // namespace device::encoding

#endif  // DEVICE_ENCODING_PAYLOAD_TEXT_H_

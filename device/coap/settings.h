// The timing and size settings of CoAP connections, with the values the agent runs with as
// defaults. Tests build their device environments with shorter times (tests/support).
#ifndef DEVICE_COAP_SETTINGS_H_
#define DEVICE_COAP_SETTINGS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace device::coap {

// The longest a request may take from its first transmission to the end of its response,
// separate responses included. A device that acknowledges a request and answers later (a
// separate response) is waited for this long, which leaves room for the whole retransmission
// schedule (20 s) and for devices that need a few seconds to answer, while a device that
// acknowledges and never answers holds its request (and a write waiting behind it) no longer
// than this.
inline constexpr std::chrono::milliseconds kDefaultResponseLimit{30000};

struct Settings {
  // Retransmission schedule of a request's first message: it is sent at once and, while
  // unacknowledged, repeated after ack_timeout, then after ack_timeout + retransmit_step, then
  // after ack_timeout + 2 * retransmit_step ..., at most max_retransmit times; the request fails
  // when the last wait passes without an acknowledgement. The defaults send at 0, 2, 5, 9 and
  // 14 s and give up at 20 s.
  std::chrono::milliseconds ack_timeout{2000};
  std::chrono::milliseconds retransmit_step{1000};
  int max_retransmit = 4;

  // See kDefaultResponseLimit.
  std::chrono::milliseconds response_limit = kDefaultResponseLimit;

  // Once a block-wise transfer has begun (the device answered the first block), the rest of it
  // must be done within this time. The messages of the later blocks are repeated after
  // ack_timeout, then doubling waits, at most max_retransmit times, within this limit.
  std::chrono::milliseconds transfer_limit{3000};

  // Opening a connection: it fails when resolving the address and creating the socket took
  // longer than this. Numeric addresses never wait; a host name is looked up with the system
  // resolver, whose own time limits bound the lookup.
  std::chrono::milliseconds open_limit{3000};

  // The largest request or response body, in bytes, after block-wise reassembly.
  std::size_t max_message_size = 65536;

  // A connection's socket is replaced by a fresh one (a new local port) before its next request
  // once it has sent this many messages, well before its 16-bit message ids could come round
  // again within the exchange lifetime (247 s).
  uint64_t rotate_after_messages = 60000;
};

}  // namespace device::coap

#endif  // DEVICE_COAP_SETTINGS_H_

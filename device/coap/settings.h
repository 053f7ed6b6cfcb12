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
  // unacknowledged, repeated after ackTimeout, then after ackTimeout + retransmitStep, then
  // after ackTimeout + 2 * retransmitStep ..., at most maxRetransmit times; the request fails
  // when the last wait passes without an acknowledgement. The defaults send at 0, 2, 5, 9 and
  // 14 s and give up at 20 s.
  std::chrono::milliseconds ackTimeout{2000};
  std::chrono::milliseconds retransmitStep{1000};
  int maxRetransmit = 4;

  // See kDefaultResponseLimit.
  std::chrono::milliseconds responseLimit = kDefaultResponseLimit;

  // Once a block-wise transfer has begun (the device answered the first block), the rest of it
  // must be done within this time. The messages of the later blocks are repeated after
  // ackTimeout, then doubling waits, at most maxRetransmit times, within this limit.
  std::chrono::milliseconds transferLimit{3000};

  // Opening a connection: it fails when resolving the address and creating the socket took
  // longer than this. Numeric addresses never wait; a host name is looked up with the system
  // resolver, whose own time limits bound the lookup.
  std::chrono::milliseconds openLimit{3000};

  // A DTLS handshake (secured devices) must end within this time, its flights repeated from
  // 1 s, doubling, meanwhile. Bounded like a request.
  std::chrono::milliseconds handshakeLimit{20000};
  // After a failed handshake the next one waits handshakeBackoff, doubling with each further
  // failure up to handshakeBackoffMax; requests meanwhile fail at once with the last reason.
  std::chrono::milliseconds handshakeBackoff{1000};
  std::chrono::milliseconds handshakeBackoffMax{60000};

  // The largest request or response body, in bytes, after block-wise reassembly.
  std::size_t maxMessageSize = 65536;

  // Observations: an observation whose device has been silent for max(Max-Age of its last
  // notification, the thing's rate) plus this margin is registered again, the margin covering
  // a notification's transmission and a device that notifies just as its value ages out.
  std::chrono::milliseconds observeMargin{5000};
  // A disconnected device's connection stays open at most this long for the deregistrations of
  // its observations (nothing waits for them); an observation the device still keeps then ends
  // at its next notification, which is answered with a reset.
  std::chrono::milliseconds deregisterLimit{2000};
};

}  // namespace device::coap

#endif  // DEVICE_COAP_SETTINGS_H_

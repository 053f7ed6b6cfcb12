// The load device's answer to one CoAP datagram, as a pure function: the bytes in, the reply
// out. Kept apart from the socket loop so that it can be tested without a network.
//
// The device has `things` resources at the paths t/<index> (index from 0; further segments
// below one are accepted too, so that several properties of a thing may have paths of their
// own). A confirmable GET of such a path is answered with a piggy-backed ACK 2.05 Content
// whose payload is `nowMicros` in decimal, text/plain: read as an int64 property it is the
// wall-clock time at which the device answered. Other requests get an ACK with an error
// code, a confirmable empty message (a CoAP ping) gets a reset, and everything else (non-
// confirmable messages, acknowledgements, resets, malformed datagrams) gets no reply.
#ifndef TOOLS_LOADSIM_COAP_ANSWER_H_
#define TOOLS_LOADSIM_COAP_ANSWER_H_

#include <cstddef>
#include <cstdint>

namespace tools::loadsim {

// What a reply was.
enum class Answered { kNone, kContent, kNotFound, kMethodNotAllowed, kBadRequest, kReset };

struct Reply {
  Answered kind = Answered::kNone;
  size_t size = 0;  // bytes written to the output; 0 when nothing is to be sent
  int observe = -1;  // the request's Observe option (0 registers, 1 deregisters); -1 without one
};

// The largest reply: header, 8-byte token, Observe and Content-Format options, marker and a
// 20-digit number.
inline constexpr size_t kMaxReplySize = 64;

// `things` == 0 serves every index. With `observeSequence` (observe mode), a GET carrying
// Observe = 0 is answered with that sequence number in an Observe option: the caller then keeps
// the requester as an observer.
Reply AnswerDatagram(const uint8_t* in, size_t size, uint64_t things, int64_t nowMicros, uint8_t* out,
                     size_t capacity, const uint32_t* observeSequence = nullptr);

// A non-confirmable 2.05 notification with `token`, Observe = `sequence` (24 bits) and the
// payload `nowMicros`; its size (0 when `capacity` is below kMaxReplySize).
size_t EncodeNotification(const uint8_t* token, size_t tokenLength, uint16_t mid, uint32_t sequence,
                          int64_t nowMicros, uint8_t* out, size_t capacity);

}  // namespace tools::loadsim

#endif  // TOOLS_LOADSIM_COAP_ANSWER_H_

// The load device's answer to one CoAP datagram, as a pure function: the bytes in, the reply
// out. Kept apart from the socket loop so that it can be tested without a network.
//
// The device has `things` resources at the paths t/<index> (index from 0; further segments
// below one are accepted too, so that several properties of a thing may have paths of their
// own). A confirmable GET of such a path is answered with a piggy-backed ACK 2.05 Content
// whose payload is `nowMicros` in decimal, text/plain: read as an int64 property it is the
// wall-clock time at which the device answered. A confirmable PUT of such a path is answered
// 2.04 Changed; the caller keeps its payload (see Reply). Other requests get an ACK with an
// error code, a confirmable empty message (a CoAP ping) gets a reset, and everything else
// (non-confirmable messages, acknowledgements, resets, malformed datagrams) gets no reply.
#ifndef TOOLS_LOADSIM_COAP_ANSWER_H_
#define TOOLS_LOADSIM_COAP_ANSWER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tools::loadsim {

// What a reply was.
enum class Answered { kNone, kContent, kNotFound, kMethodNotAllowed, kBadRequest, kReset, kChanged };

struct Reply {
  Answered kind = Answered::kNone;
  size_t size = 0;  // bytes written to the output; 0 when nothing is to be sent
  int observe = -1;  // the request's Observe option (0 registers, 1 deregisters); -1 without one
  // kChanged (a PUT): where the request's payload starts in the input, and its length.
  size_t payloadOffset = 0;
  size_t payloadSize = 0;
};

// The body of a GET answer or notification made to fail the reader: no number.
inline constexpr std::string_view kGarbageBody = "garbage";

// The largest reply: header, 8-byte token, Observe and Content-Format options, marker and a
// 20-digit number.
inline constexpr size_t kMaxReplySize = 64;

// `things` == 0 serves every index. With `observeSequence` (observe mode), a GET carrying
// Observe = 0 is answered with that sequence number in an Observe option: the caller then keeps
// the requester as an observer. With `garbage`, a GET is answered 2.05 with kGarbageBody
// instead of the time.
Reply AnswerDatagram(const uint8_t* in, size_t size, uint64_t things, int64_t nowMicros, uint8_t* out,
                     size_t capacity, const uint32_t* observeSequence = nullptr, bool garbage = false);

// A non-confirmable 2.05 notification with `token`, Observe = `sequence` (24 bits) and the
// payload `nowMicros` (kGarbageBody with `garbage`); its size (0 when `capacity` is below
// kMaxReplySize).
size_t EncodeNotification(const uint8_t* token, size_t tokenLength, uint16_t mid, uint32_t sequence,
                          int64_t nowMicros, uint8_t* out, size_t capacity, bool garbage = false);

// The Uri-Path of a CoAP request, its segments joined by '/' ("t/3/0"); empty when the
// datagram is no request with a readable path.
std::string RequestPath(const uint8_t* in, size_t size);

}  // namespace tools::loadsim

#endif  // TOOLS_LOADSIM_COAP_ANSWER_H_

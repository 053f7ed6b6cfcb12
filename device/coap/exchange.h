// One CoAP request/response exchange as a pure state machine: the owner (an I/O thread that owns
// the device's connected UDP socket) feeds it the time, the datagrams and the socket errors,
// sends the datagrams it asks for and calls OnTimer at its deadline. No I/O, no clock reads, no
// threads; an Exchange and its MessageLayer are used by one thread at a time.
//
// Timing (see Settings):
//   - the first message is sent at Start and, while unacknowledged, repeated after ackTimeout,
//     then ackTimeout + retransmitStep, + 2 * step ... at most maxRetransmit times with the
//     same message id; "request timed out" when the last wait passes;
//   - the whole exchange must end within responseLimit of Start, separate responses included:
//     "request timed out: no response within {N}ms";
//   - once the device answered the first block of a block-wise transfer (either direction), the
//     rest must be done within transferLimit; the message of each later block is repeated after
//     ackTimeout, then doubling waits, at most maxRetransmit times; both failures are
//     "block-wise transfer timed out".
// Block-wise transfer uses blocks of 1024 bytes (szx 6), or the device's smaller size.
// Response codes are not judged: any response ends the exchange with that code and body.
#ifndef DEVICE_COAP_EXCHANGE_H_
#define DEVICE_COAP_EXCHANGE_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agentkit/errors/error.h"
#include "device/coap/response.h"
#include "device/coap/message.h"
#include "device/coap/settings.h"

namespace device::coap {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using MessageToken = std::array<uint8_t, 8>;

// The block size exponent the agent asks for and sends with: 1024-byte blocks.
inline constexpr uint8_t kPreferredBlockSzx = 6;

// What a request asks of a device.
struct Request {
  enum class Method { kGet, kPut, kPing };
  Method method = Method::kGet;
  std::string path{};                        // Uri-Path, split as SplitPath does
  std::optional<uint16_t> contentFormat{};  // PUT: Content-Format option
  std::vector<uint8_t> body{};               // PUT body
  std::optional<uint32_t> observe{};         // GET: Observe option of the first message
  std::optional<MessageToken> token{};       // an observation's token; otherwise a fresh one
};

// The message layer between one socket of the agent and one device address, kept across the
// exchanges of every connection that shares it: message ids, and the separate responses
// acknowledged recently. RFC 7252 4.4: a message id is not used again towards the same peer
// within EXCHANGE_LIFETIME. Ids are handed out in order from a random start, in 16 blocks of
// 4096, and a block is entered again only an exchange lifetime after it was last left. Before
// an exchange starts, its owner checks BlockedUntil for a whole block ahead (kLookahead): the
// exchanges already in flight take their later ids (block-wise transfers) from that margin.
// That leaves 15 blocks per 247 s, about 248 ids a second towards one peer; an owner that asks
// more often waits, and the endpoints spread a busy address over several sockets so that it
// need not (see EndpointPool).
struct MessageLayer {
  static constexpr Clock::duration kExchangeLifetime = std::chrono::seconds(247);
  static constexpr uint32_t kBlockSize = 4096;
  static constexpr size_t kBlocks = 65536 / kBlockSize;
  static constexpr uint16_t kLookahead = kBlockSize;
  // Requests a second towards one peer that the rule allows: 15 blocks per exchange lifetime.
  static constexpr double kIdsPerSecond = (kBlocks - 1) * kBlockSize / 247.0;

  uint16_t nextMid = 0;       // the owner seeds it at random
  uint64_t messagesSent = 0;  // every CON/ACK/RST sent towards this peer
  std::array<TimePoint, kBlocks> blockLeft{};  // when each block was last left; zero: not yet
  // Message ids of separate responses acknowledged recently, so that a device's retransmission
  // of one is acknowledged again instead of reset.
  static constexpr size_t kAckedRing = 16;
  std::array<uint16_t, kAckedRing> ackedMids{};
  size_t ackedCount = 0;  // entries in use, up to kAckedRing
  size_t ackedNext = 0;   // the slot the next id goes to

  uint16_t TakeMid(TimePoint now);
  // Empty when `needed` ids may be taken now; otherwise when they may.
  std::optional<TimePoint> BlockedUntil(TimePoint now, uint16_t needed) const;
  void RememberAcked(uint16_t mid);
  bool WasAcked(uint16_t mid) const;
};

// The reply to a datagram no exchange claims: an empty ACK when it repeats a recently
// acknowledged separate response, a RST for any other confirmable message, nothing otherwise
// (unparsable datagrams included). Counts what it returns in endpoint.messagesSent.
std::optional<Datagram> AnswerStray(std::span<const uint8_t> datagram, MessageLayer& endpoint);
// The same for a message already decoded; a notification (a response with an Observe option)
// that nobody claims is reset even when non-confirmable, so that its device stops sending it.
std::optional<Datagram> AnswerStray(const Message& message, MessageLayer& endpoint);

// One request/response exchange, from the first transmission to the whole (reassembled) response.
class Exchange {
 public:
  // `endpoint` must outlive the exchange. The token is not used by a ping.
  Exchange(const Settings& settings, Request request, MessageToken token, MessageLayer& endpoint);

  // Queues the first transmission; an invalid path or an oversized body ends the exchange here
  // without sending anything.
  void Start(TimePoint now);
  // False when the datagram is not this exchange's (the owner then calls AnswerStray): another
  // token, or an unknown message id for an ACK or RST. Always false once Done.
  bool OnDatagram(std::span<const uint8_t> datagram, TimePoint now);
  // Call when now >= Deadline().
  void OnTimer(TimePoint now);
  // The transport failed (a refused port, a failed send, a lost session): the exchange ends
  // with `error` unless it is done.
  void OnFailure(agentkit::Error error);
  // The token of its request and responses (a ping's is unused).
  const MessageToken& Token() const { return token_; }
  // The message id of the confirmable message in flight while it waits for its
  // acknowledgement; an ACK or RST with another id is not this exchange's.
  std::optional<uint16_t> AwaitedMid() const;
  // The datagrams to send now, in order.
  std::vector<Datagram> TakeOutgoing();
  // The next time OnTimer is due; none before Start and once done.
  std::optional<TimePoint> Deadline() const;
  bool Done() const { return done_; }
  // The response, or the error; meaningful once Done.
  RequestResult TakeResult();

 private:
  // The confirmable message currently in flight (the first message or a later block's).
  struct InFlight {
    Datagram bytes;
    uint16_t mid = 0;
    bool first = true;          // the first message: step schedule; later ones: doubling
    bool acknowledged = false;  // an ACK (empty or not) or a separate response came
    int retransmissions = 0;
    std::chrono::milliseconds wait{0};  // the current wait before the next transmission
    TimePoint next{};                   // when it is repeated (while unacknowledged)
  };

  bool IsPing() const { return request_.method == Request::Method::kPing; }
  uint8_t MethodCode() const;
  void Send(Datagram datagram);
  // Sends a new confirmable message with a new message id.
  void SendConfirmable(OutgoingMessage message, bool first, TimePoint now);
  void SendBlock1(TimePoint now);
  void SendBlock2Request(uint32_t num, uint8_t szx, TimePoint now);
  void HandleResponse(const Message& message, TimePoint now);
  void HandleBlock2(const Message& message, TimePoint now);
  void StartTransferClock(TimePoint now);
  void Finish(agentkit::Error error);
  void Finish(Response response);

  const Settings settings_;
  const Request request_;
  const MessageToken token_;
  MessageLayer& messages_;

  std::vector<std::string> segments_;
  TimePoint responseDeadline_{};
  std::optional<TimePoint> transferDeadline_;
  std::optional<InFlight> inFlight_;
  std::vector<uint16_t> sentMids_;      // every message id this exchange sent
  std::vector<uint16_t> responseMids_;  // separate responses already taken (CON or NON)

  // Block1: the next body offset to send, the block size in use, whether the last block is out.
  size_t block1Offset_ = 0;
  uint8_t block1Szx_ = kPreferredBlockSzx;
  bool block1_ = false;        // the body goes in blocks
  bool block1Done_ = false;   // the device has answered the last block (or a final code)
  // Block2: reassembly of a response body that comes in blocks.
  bool block2_ = false;
  std::vector<uint8_t> body_;
  std::optional<uint32_t> observe_;  // of the first block's message
  std::optional<uint32_t> maxAge_;

  std::vector<Datagram> outgoing_;
  bool started_ = false;
  bool done_ = false;
  RequestResult result_ = agentkit::ErrResultWithoutValue;  // until Finish
};

}  // namespace device::coap

#endif  // DEVICE_COAP_EXCHANGE_H_

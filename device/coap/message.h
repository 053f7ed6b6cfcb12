// CoAP messages over UDP (RFC 7252) as datagrams: the requests, empty acknowledgements and
// resets the agent sends, and the decoded form of what a device answers. Pure functions and
// values: no I/O, no clock.
#ifndef DEVICE_COAP_MESSAGE_H_
#define DEVICE_COAP_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agentkit/errors/error.h"

struct coap_pdu_t;

namespace device::coap {

using Datagram = std::vector<uint8_t>;

enum class MessageType : uint8_t { kConfirmable = 0, kNonConfirmable = 1, kAcknowledgement = 2, kReset = 3 };

// Option numbers the agent writes or reads.
namespace options {
inline constexpr uint16_t kObserve = 6;
inline constexpr uint16_t kUriPath = 11;
inline constexpr uint16_t kContentFormat = 12;
inline constexpr uint16_t kMaxAge = 14;
inline constexpr uint16_t kBlock2 = 23;
inline constexpr uint16_t kBlock1 = 27;
inline constexpr uint16_t kSize2 = 28;
inline constexpr uint16_t kSize1 = 60;
}  // namespace options

// A Block1 or Block2 option (RFC 7959): block number, more-flag and size exponent; the block
// holds 16 << szx bytes. szx 7 is reserved (not a size over UDP).
struct BlockOption {
  uint32_t num = 0;
  bool more = false;
  uint8_t szx = 6;

  size_t Size() const { return size_t{16} << szx; }
  size_t Offset() const { return static_cast<size_t>(num) * Size(); }
  // The option value: NUM << 4 | M << 3 | SZX.
  uint32_t Value() const { return num << 4 | (more ? 8u : 0u) | (szx & 7u); }
  static BlockOption FromValue(uint32_t value) {
    return {value >> 4, (value & 8u) != 0, static_cast<uint8_t>(value & 7u)};
  }
  friend bool operator==(const BlockOption&, const BlockOption&) = default;
};

// The fields of a request (or of an empty message when `code` is 0 and the rest is empty).
struct OutgoingMessage {
  MessageType type = MessageType::kConfirmable;
  uint8_t code = 0;
  uint16_t mid = 0;
  std::span<const uint8_t> token{};  // at most 8 bytes
  std::optional<uint32_t> observe{};  // RFC 7641: 0 registers, 1 deregisters
  std::vector<std::string> uriPath{};
  std::optional<uint16_t> contentFormat{};
  std::optional<uint32_t> maxAge{};  // responses only: seconds
  std::optional<BlockOption> block2{};
  std::optional<BlockOption> block1{};
  std::optional<uint32_t> size2{};  // responses only: the total body size
  std::optional<uint32_t> size1{};
  std::span<const uint8_t> payload{};
};

// Uri-Path segments of a path text: a leading '/' dropped, then one segment per '/'-separated
// piece, empty pieces included ("a//b" is a, "", b); the empty path and "/" give none. A segment
// over 255 bytes is the error "invalid path: a segment is longer than 255 bytes".
agentkit::Error SplitPath(std::string_view path, std::vector<std::string>& segments);

// The datagram of `message`: header, token, options in ascending number order, then the payload
// marker and payload when there is a payload.
Datagram Encode(const OutgoingMessage& message);
// A 4-byte empty message (ACK, RST, or a confirmable ping).
Datagram EncodeEmpty(MessageType type, uint16_t mid);

// A decoded datagram. The payload is a copy: a Message stays valid on its own.
struct Message {
  MessageType type = MessageType::kConfirmable;
  uint8_t code = 0;
  uint16_t mid = 0;
  std::vector<uint8_t> token{};
  std::optional<BlockOption> block1{};
  std::optional<BlockOption> block2{};
  std::optional<uint32_t> size2{};
  std::optional<uint32_t> observe{};  // a notification's sequence number (24 bits)
  std::optional<uint32_t> maxAge{};   // seconds; absent means the default of 60
  std::vector<uint8_t> payload{};

  bool IsEmpty() const { return code == 0; }
  // Response codes are classes 2 to 5.
  bool IsResponse() const { return code >= (2 << 5) && code < (6 << 5); }
};

// The fixed part of a message, read without decoding the rest: enough to route it.
struct Header {
  MessageType type = MessageType::kConfirmable;
  uint8_t code = 0;
  uint16_t mid = 0;
  std::span<const uint8_t> token{};  // within the datagram

  bool IsResponse() const { return code >= (2 << 5) && code < (6 << 5); }
};
// The header of a datagram of CoAP version 1 with a token of at most 8 bytes; nothing otherwise.
// The options and payload are not looked at: a datagram with a good header may still fail
// ParseMessage.
std::optional<Header> PeekHeader(std::span<const uint8_t> datagram);

// Starts libcoap once for the process: coap_startup, and libcoap's own log lines routed to the
// agent logger (named "libcoap", debug level) instead of standard output. Idempotent and
// thread-safe; main calls it before any thread starts, and every dial calls it again in case.
void Startup();

// Decodes datagrams with libcoap's parser into one reusable buffer. coap_startup() must have run
// (device::coap::Startup). Datagrams of up to 65,535 bytes are accepted. Single-threaded.
class MessageParser {
 public:
  MessageParser();
  ~MessageParser();
  MessageParser(const MessageParser&) = delete;
  MessageParser& operator=(const MessageParser&) = delete;

  // The message, or nothing when the datagram is not a well-formed CoAP message.
  std::optional<Message> Parse(std::span<const uint8_t> datagram);

 private:
  coap_pdu_t* pdu_ = nullptr;
};

// Parse with a parser of the calling thread.
std::optional<Message> ParseMessage(std::span<const uint8_t> datagram);

}  // namespace device::coap

#endif  // DEVICE_COAP_MESSAGE_H_

/*
 * Turns CoAP messages into datagrams and back. Outgoing ones are written by hand: Encode lays down
 * header and token, then passes the options through AppendOption, which carries the previous
 * option number from one call to the next. Incoming ones go through libcoap: Parse fills a PDU
 * that the MessageParser keeps and copies the fields out of it, so Startup has to run first.
 * PeekHeader reads the header and token straight from the bytes, with neither libcoap nor a copy.
 */
#include "device/coap/message.h"

#include <coap3/coap.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <string_view>

#include "agentkit/logger/logger.h"

namespace device::coap {
namespace {

using agentkit::Error;

void LogFromLibcoap(coap_log_t level, const char* message) {
  static const agentkit::logger::Logger log = agentkit::logger::Logger().Named("libcoap");
  // A null message becomes an empty text, and trailing line ends are cut because the logger gets
  // one entry per call.
  std::string_view text(message ? message : "");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  log.Debug(text, agentkit::logger::Int("level", level));
}

constexpr uint8_t kVersion = 1;
constexpr uint8_t kPayloadMarker = 0xFF;
// The largest UDP payload, and with it the largest datagram a device can answer.
constexpr size_t kLargestDatagram = 65535;

// The 4-bit nibble of an option delta or length, and its extension bytes (RFC 7252 3.1).
void AppendNibbleExtension(size_t value, uint8_t& nibble, std::vector<uint8_t>& extension) {
  // Up to 12 the nibble is the value itself; 13 and 14 announce one or two extension bytes. So 268
  // gives 13 and the byte 255, while 300 gives 14 and 31 as 0x00 0x1F. Nibble 15 is not produced,
  // as it is reserved for the payload marker.
  if (value < 13) {
    nibble = static_cast<uint8_t>(value);
  } else if (value < 269) {
    nibble = 13;
    extension.push_back(static_cast<uint8_t>(value - 13));
  } else {
    nibble = 14;
    const size_t rest = value - 269;
    extension.push_back(static_cast<uint8_t>(rest >> 8));
    extension.push_back(static_cast<uint8_t>(rest & 0xFF));
  }
}

// Options are stored as the distance from the one before, so numbers must not fall between calls:
// the subtraction would turn negative and become a huge size_t. Uri-Path "a" (11) after Observe
// (6) gives 0x51 0x61; a second segment "b" has delta 0 and gives 0x01 0x62.
void AppendOption(Datagram& out, uint16_t& previous, uint16_t number, std::span<const uint8_t> value) {
  uint8_t deltaNibble = 0;
  uint8_t lengthNibble = 0;
  std::vector<uint8_t> deltaExt;
  std::vector<uint8_t> lengthExt;
  AppendNibbleExtension(number - previous, deltaNibble, deltaExt);
  AppendNibbleExtension(value.size(), lengthNibble, lengthExt);
  out.push_back(static_cast<uint8_t>(deltaNibble << 4 | lengthNibble));
  out.insert(out.end(), deltaExt.begin(), deltaExt.end());
  out.insert(out.end(), lengthExt.begin(), lengthExt.end());
  out.insert(out.end(), value.begin(), value.end());
  previous = number;
}

// An unsigned option value in its shortest form (0 is the empty value).
void AppendUintOption(Datagram& out, uint16_t& previous, uint16_t number, uint32_t value) {
  uint8_t bytes[4];
  size_t length = 0;
  // Counts the significant bytes, which are then written highest first: 300 takes two, 0x01 0x2C,
  // and 0 takes none.
  for (uint32_t v = value; v != 0; v >>= 8) ++length;
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * (length - 1 - i)));
  AppendOption(out, previous, number, {bytes, length});
}

// An option that is present but empty decodes to 0, which stays distinct from nullopt for an
// absent one; Observe = 0 depends on this.
std::optional<uint32_t> UintOption(const coap_pdu_t* pdu, uint16_t number) {
  coap_opt_iterator_t it;
  const coap_opt_t* option = coap_check_option(pdu, number, &it);
  if (!option) return std::nullopt;
  return coap_decode_var_bytes(coap_opt_value(option), coap_opt_length(option));
}

}  // namespace

void Startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    coap_startup();
    coap_set_log_handler(&LogFromLibcoap);
    coap_set_log_level(LOG_WARNING);
  });
}

// Segments are appended to what the vector already holds, and those found before an overlong one
// stay there on error. A trailing slash yields a last empty segment: "a/" gives a and "".
Error SplitPath(std::string_view path, std::vector<std::string>& segments) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return {};
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.size() > 255) return Error::New("invalid path: a segment is longer than 255 bytes");
    segments.emplace_back(segment);
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

Datagram Encode(const OutgoingMessage& message) {
  Datagram out;
  // The token is cut to 8 bytes, the longest that the header's length field may announce.
  const size_t tokenLength = std::min<size_t>(message.token.size(), 8);
  out.reserve(4 + tokenLength + 16 + message.payload.size());
  // Version in the top two bits, type in the next two, token length in the low four: a confirmable
  // message with a 4-byte token starts with 0x44.
  out.push_back(static_cast<uint8_t>(kVersion << 6 | static_cast<uint8_t>(message.type) << 4 | tokenLength));
  out.push_back(message.code);
  out.push_back(static_cast<uint8_t>(message.mid >> 8));
  out.push_back(static_cast<uint8_t>(message.mid & 0xFF));
  out.insert(out.end(), message.token.begin(), message.token.begin() + static_cast<std::ptrdiff_t>(tokenLength));

  // The calls below must stay in ascending option number, because each delta is taken from
  // `previous`. Size1 (60) right after Block1 (27), for example, has delta 33: nibble 13 and
  // extension byte 20.
  uint16_t previous = 0;
  if (message.observe) AppendUintOption(out, previous, options::kObserve, *message.observe);
  for (const std::string& segment : message.uriPath) {
    AppendOption(out, previous, options::kUriPath,
                 {reinterpret_cast<const uint8_t*>(segment.data()), segment.size()});
  }
  if (message.contentFormat) AppendUintOption(out, previous, options::kContentFormat, *message.contentFormat);
  if (message.maxAge) AppendUintOption(out, previous, options::kMaxAge, *message.maxAge);
  if (message.block2) AppendUintOption(out, previous, options::kBlock2, message.block2->Value());
  if (message.block1) AppendUintOption(out, previous, options::kBlock1, message.block1->Value());
  if (message.size2) AppendUintOption(out, previous, options::kSize2, *message.size2);
  if (message.size1) AppendUintOption(out, previous, options::kSize1, *message.size1);

  // A marker with nothing after it is a format error, so an empty payload leaves it out.
  if (!message.payload.empty()) {
    out.push_back(kPayloadMarker);
    out.insert(out.end(), message.payload.begin(), message.payload.end());
  }
  return out;
}

// An acknowledgement of message 0x1234 comes out as 0x60 0x00 0x12 0x34.
Datagram EncodeEmpty(MessageType type, uint16_t mid) {
  return {static_cast<uint8_t>(kVersion << 6 | static_cast<uint8_t>(type) << 4), 0, static_cast<uint8_t>(mid >> 8),
          static_cast<uint8_t>(mid & 0xFF)};
}

MessageParser::MessageParser() {
  // The type, code and message ID given here are placeholders that Parse overwrites; the last
  // argument sets the size limit.
  pdu_ = coap_pdu_init(COAP_MESSAGE_CON, COAP_EMPTY_CODE, 0, kLargestDatagram);
  if (!pdu_) throw std::bad_alloc();
}

MessageParser::~MessageParser() { coap_delete_pdu(pdu_); }

// The size is tested before the first byte is read. Whatever is returned has been copied out of
// pdu_, so the next Parse can reuse the buffer.
std::optional<Message> MessageParser::Parse(std::span<const uint8_t> datagram) {
  // libcoap's parser does not check the version.
  if (datagram.size() < 4 || datagram.size() > kLargestDatagram || (datagram[0] >> 6) != kVersion) {
    return std::nullopt;
  }
  if (!coap_pdu_parse(COAP_PROTO_UDP, datagram.data(), datagram.size(), pdu_)) return std::nullopt;

  Message message;
  message.type = static_cast<MessageType>(coap_pdu_get_type(pdu_) & 3);
  message.code = static_cast<uint8_t>(coap_pdu_get_code(pdu_));
  message.mid = static_cast<uint16_t>(coap_pdu_get_mid(pdu_));
  const coap_bin_const_t token = coap_pdu_get_token(pdu_);
  if (token.length) message.token.assign(token.s, token.s + token.length);
  if (auto value = UintOption(pdu_, options::kBlock1)) message.block1 = BlockOption::FromValue(*value);
  if (auto value = UintOption(pdu_, options::kBlock2)) message.block2 = BlockOption::FromValue(*value);
  message.size2 = UintOption(pdu_, options::kSize2);
  message.observe = UintOption(pdu_, options::kObserve);
  message.maxAge = UintOption(pdu_, options::kMaxAge);
  size_t length = 0;
  const uint8_t* data = nullptr;
  if (coap_get_data(pdu_, &length, &data) && length) message.payload.assign(data, data + length);
  return message;
}

std::optional<Header> PeekHeader(std::span<const uint8_t> datagram) {
  if (datagram.size() < 4 || (datagram[0] >> 6) != kVersion) return std::nullopt;
  // Lengths 9 to 15 are reserved, and a token reaching past the end of the datagram is refused
  // before the subspan is taken.
  const size_t tokenLength = datagram[0] & 0x0F;
  if (tokenLength > 8 || datagram.size() < 4 + tokenLength) return std::nullopt;
  Header header;
  header.type = static_cast<MessageType>((datagram[0] >> 4) & 3);
  header.code = datagram[1];
  header.mid = static_cast<uint16_t>(datagram[2] << 8 | datagram[3]);
  header.token = datagram.subspan(4, tokenLength);
  return header;
}

std::optional<Message> ParseMessage(std::span<const uint8_t> datagram) {
  // Each thread builds its parser on its first call, which keeps the single-threaded PDU unshared
  // without a lock.
  thread_local MessageParser parser;
  return parser.Parse(datagram);
}

}  // namespace device::coap

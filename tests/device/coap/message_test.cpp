// CoAP message encoding checked against libcoap's own parser, and decoding of good and bad
// datagrams.
#include "device/coap/message.h"

#include <coap3/coap.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "device/coap/message.h"

namespace device::coap {
namespace {

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A datagram as libcoap reads it: header fields, every option in order, payload.
struct Parsed {
  int type = -1;
  int code = -1;
  int mid = -1;
  std::vector<uint8_t> token;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> options;
  std::vector<uint8_t> payload;
};

// Gives the message as an independent parser sees it, or nullopt when the PDU cannot be allocated
// or libcoap refuses the datagram. Token, option values and payload are pointers into the PDU, so
// they are copied into Parsed before coap_delete_pdu frees it.
std::optional<Parsed> ParseWithLibcoap(const Datagram& datagram) {
  Startup();
  // The type, code and ID given here are overwritten by the parse. The size has to hold the
  // largest case, whose datagram takes 4 + 8 + 2 + 1 + 60000 = 60015 bytes.
  coap_pdu_t* pdu = coap_pdu_init(COAP_MESSAGE_CON, COAP_EMPTY_CODE, 0, 70000);
  if (!pdu) return std::nullopt;
  std::optional<Parsed> out;
  if (coap_pdu_parse(COAP_PROTO_UDP, datagram.data(), datagram.size(), pdu)) {
    Parsed p;
    p.type = coap_pdu_get_type(pdu);
    p.code = coap_pdu_get_code(pdu);
    p.mid = coap_pdu_get_mid(pdu);
    const coap_bin_const_t token = coap_pdu_get_token(pdu);
    p.token.assign(token.s, token.s + token.length);
    coap_opt_iterator_t it;
    coap_option_iterator_init(pdu, &it, COAP_OPT_ALL);
    while (coap_opt_t* option = coap_option_next(&it)) {
      const uint8_t* value = coap_opt_value(option);
      p.options.emplace_back(static_cast<uint16_t>(it.number),
                             std::vector<uint8_t>(value, value + coap_opt_length(option)));
    }
    size_t length = 0;
    const uint8_t* data = nullptr;
    if (coap_get_data(pdu, &length, &data)) p.payload.assign(data, data + length);
    out = std::move(p);
  }
  coap_delete_pdu(pdu);
  return out;
}

using Option = std::pair<uint16_t, std::vector<uint8_t>>;

TEST(MessageEncoding, RoundTripsThroughLibcoapsParser) {
  const std::vector<uint8_t> token = {1, 2, 3, 4, 5, 6, 7, 8};
  // 12 is the longest length the option's 4-bit field holds directly, 13 the first that needs an
  // extra byte (stored as 0), and 255 still fits that one byte as 255 - 13 = 242.
  const std::string s12(12, 'a'), s13(13, 'b'), s255(255, 'c');
  const std::vector<uint8_t> body = Bytes(std::string(60000, 'x'));
  struct Case {
    std::string name;
    OutgoingMessage message;
    // Numbers are absolute, and integer values drop leading zero bytes, so Content-Format 0 has an
    // empty value. A block value is number * 16, plus 8 if more follow, plus the size exponent:
    // {2, true, 6} gives 32 + 8 + 6 = 0x2E, and {70000, false, 0} gives 1120000, the bytes 11 17
    // 00. From option 27 to 60 the delta is 33, more than the 12 a nibble holds directly, so it
    // needs an extended byte.
    std::vector<Option> options;
  } cases[] = {
      {"no options", {.code = 1, .mid = 7, .token = token}, {}},
      {"lengths at the nibble, 1-byte and 2-byte limits",
       {.code = 1, .mid = 0xABCD, .token = token, .uriPath = {"", s12, s13, s255}},
       {{11, {}}, {11, Bytes(s12)}, {11, Bytes(s13)}, {11, Bytes(s255)}}},
      {"every option, deltas of 1, 11, 4 and 33 (extended)",
       {.code = 3,
        .mid = 0xFFFF,
        .token = token,
        .uriPath = {"a", "b"},
        .contentFormat = 0,
        .block2 = BlockOption{0, false, 6},
        .block1 = BlockOption{2, true, 6},
        .size1 = 3072},
       {{11, Bytes("a")},
        {11, Bytes("b")},
        {12, {}},
        {23, {0x06}},
        {27, {0x2E}},
        {60, {0x0C, 0x00}}}},
      {"multi-byte values",
       {.code = 3,
        .mid = 1,
        .token = token,
        .contentFormat = 1000,
        .block2 = BlockOption{70000, false, 0},
        .size1 = 0x01020304},
       {{12, {0x03, 0xE8}}, {23, {0x11, 0x17, 0x00}}, {60, {1, 2, 3, 4}}}},
      {"large payload", {.code = 3, .mid = 2, .token = token, .contentFormat = 50, .payload = body}, {{12, {50}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Datagram datagram = Encode(c.message);
    const std::optional<Parsed> parsed = ParseWithLibcoap(datagram);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->type, COAP_MESSAGE_CON);
    EXPECT_EQ(parsed->code, c.message.code);
    EXPECT_EQ(parsed->mid, c.message.mid);
    EXPECT_EQ(parsed->token, token);
    EXPECT_EQ(parsed->options, c.options);
    EXPECT_EQ(parsed->payload, std::vector<uint8_t>(c.message.payload.begin(), c.message.payload.end()));
    // And through the project's own decoder.
    const std::optional<Message> message = ParseMessage(datagram);
    // By now libcoap has accepted the same bytes, so a refusal here points at ParseMessage, not at
    // Encode.
    ASSERT_TRUE(message);
    EXPECT_EQ(message->mid, c.message.mid);
    EXPECT_EQ(message->block1, c.message.block1);
    EXPECT_EQ(message->block2, c.message.block2);
    EXPECT_EQ(message->payload.size(), c.message.payload.size());
  }
}

// Uri-Path options stop at 255 bytes (libcoap refuses longer ones), so the two-byte length form
// is checked on the bytes themselves.
TEST(MessageEncoding, OptionLengthsFromTwoSixtyNineUseTheTwoByteForm) {
  const std::vector<uint8_t> token = {1};
  const Datagram datagram = Encode({.code = 1, .mid = 1, .token = token, .uriPath = {std::string(300, 'e')}});
  // Header 4, token 1, option head 3 (the delta and length byte plus two extended length bytes),
  // value 300; there is no payload, so no marker byte.
  ASSERT_EQ(datagram.size(), 4u + 1u + 3u + 300u);
  EXPECT_EQ(datagram[5], 0xBE) << "delta 11, length nibble 14";
  // The extended length is big-endian and counts from 269: 300 - 269 = 31, so the bytes are 00 1F.
  EXPECT_EQ(datagram[6], 0x00);
  EXPECT_EQ(datagram[7], 300 - 269);
  // 268 - 13 = 255 is the most one extended byte can hold, so 269 is where the form has to change.
  const Datagram boundary = Encode({.code = 1, .mid = 1, .token = token, .uriPath = {std::string(268, 'e')}});
  EXPECT_EQ(boundary[5], 0xBD) << "268 still fits the one-byte form";
  EXPECT_EQ(boundary[6], 268 - 13);
}

// The first byte packs version 1 (0x40), the type times 16 and a zero token length:
// acknowledgement is 2, giving 0x60, and reset is 3, giving 0x70. The code is 0 and the message ID
// goes high byte first.
TEST(MessageEncoding, EmptyMessagesAreFourBytes) {
  EXPECT_EQ(EncodeEmpty(MessageType::kAcknowledgement, 0x1234), (Datagram{0x60, 0x00, 0x12, 0x34}));
  EXPECT_EQ(EncodeEmpty(MessageType::kReset, 0xFFFE), (Datagram{0x70, 0x00, 0xFF, 0xFE}));
  EXPECT_EQ(EncodeEmpty(MessageType::kConfirmable, 1), (Datagram{0x40, 0x00, 0x00, 0x01}));
  const std::optional<Parsed> parsed = ParseWithLibcoap(EncodeEmpty(MessageType::kReset, 9));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->type, COAP_MESSAGE_RST);
  EXPECT_EQ(parsed->code, 0);
}

// One leading slash is dropped and each remaining slash separates two segments, which may be
// empty: "//" becomes "/" and gives two empty ones, while "" and "/" leave nothing and give none.
// The 255-byte limit applies per segment, not to the whole path.
TEST(MessageEncoding, SplitPathGivesOneSegmentPerSlashSeparatedPart) {
  struct Case {
    std::string path;
    std::vector<std::string> segments;
    std::string error;
  } cases[] = {
      {"temp", {"temp"}, ""},
      {"/a/b/c", {"a", "b", "c"}, ""},
      {"a//b", {"a", "", "b"}, ""},
      {"a/", {"a", ""}, ""},
      {"//", {"", ""}, ""},
      {"", {}, ""},
      {"/", {}, ""},
      {std::string(255, 'x'), {std::string(255, 'x')}, ""},
      {"a/" + std::string(256, 'x'), {}, "invalid path: a segment is longer than 255 bytes"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> segments;
    agentkit::Error err = SplitPath(c.path, segments);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.path;
      EXPECT_EQ(segments, c.segments) << c.path;
    } else {
      EXPECT_EQ(err.Text(), c.error) << c.path;
    }
  }
}

TEST(MessageDecoding, ReadsHeaderTokenBlocksSizeAndPayload) {
  Startup();
  // ACK 2.05, MID 0x0102, token 4 bytes, Content-Format 0, Block2 1/1/6, Size2 5000, payload "hi".
  const Datagram datagram = {0x64, 0x45, 0x01, 0x02, 0xA, 0xB, 0xC, 0xD, 0xC0,       // cf (delta 12)
                             0xB1, 0x1E,                                          // block2 (delta 11)
                             0x52, 0x13, 0x88,                                    // size2 (delta 5)
                             0xFF, 'h', 'i'};
  // 0x64 is version 1, type 2 and token length 4. The deltas add up to options 12, 23 (12 + 11)
  // and 28 (23 + 5). 0x1E is block 1 with the more flag (8) and size exponent 6, and 0x1388 is
  // 5000.
  const std::optional<Message> message = ParseMessage(datagram);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->type, MessageType::kAcknowledgement);
  EXPECT_EQ(message->code, 0x45);
  EXPECT_EQ(message->mid, 0x0102);
  EXPECT_EQ(message->token, (std::vector<uint8_t>{0xA, 0xB, 0xC, 0xD}));
  EXPECT_EQ(message->block2, (BlockOption{1, true, 6}));
  EXPECT_FALSE(message->block1);
  EXPECT_EQ(message->size2, std::optional<uint32_t>(5000));
  EXPECT_EQ(message->payload, Bytes("hi"));
  EXPECT_TRUE(message->IsResponse());
}

TEST(MessageDecoding, AcceptsTheLargestUdpDatagram) {
  Startup();
  const std::vector<uint8_t> token(8, 7);
  // 13 bytes go to the header (4), the token (8) and the payload marker (1); an option here would
  // push the datagram past 65,535.
  const std::vector<uint8_t> body(65535 - 13, 'z');
  const Datagram datagram =
      Encode({.type = MessageType::kAcknowledgement, .code = 0x45, .mid = 3, .token = token, .payload = body});
  ASSERT_EQ(datagram.size(), 65535u);
  const std::optional<Message> message = ParseMessage(datagram);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload, body);
}

TEST(MessageDecoding, UnparsableDatagramsAreReportedNotTrusted) {
  Startup();
  struct Case {
    std::string name;
    // 0xE0 announces a two-byte extended delta, but one byte follows; 0xB5 announces five value
    // bytes, but one follows; 0x61 gives a token to code 0.00, which allows nothing after the
    // header.
    Datagram datagram;
  } cases[] = {
      {"empty", {}},
      {"shorter than a header", {0x40, 0x01, 0x00}},
      {"version 2", {0x80, 0x01, 0x00, 0x01}},
      {"version 0", {0x00, 0x01, 0x00, 0x01}},
      {"token length 9", {0x49, 0x01, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"token longer than the datagram", {0x48, 0x01, 0x00, 0x01, 1, 2}},
      {"empty message with a token", {0x61, 0x00, 0x00, 0x01, 1}},
      {"empty message with a payload", {0x60, 0x00, 0x00, 0x01, 0xFF, 1}},
      {"option delta nibble 15", {0x60, 0x45, 0x00, 0x01, 0xF1, 0}},
      {"option length nibble 15", {0x60, 0x45, 0x00, 0x01, 0x1F, 0}},
      {"option longer than the datagram", {0x60, 0x45, 0x00, 0x01, 0xB5, 'a'}},
      {"extended delta cut off", {0x60, 0x45, 0x00, 0x01, 0xE0, 0x01}},
      {"payload marker without payload", {0x60, 0x45, 0x00, 0x01, 0xFF}},
      {"over 65,535 bytes", Datagram(65536, 0)},
  };
  for (Case& c : cases) {
    // The fill of zeros would be refused as version 0, so the header is made a valid 2.05
    // acknowledgement and the version is not what gets it refused.
    if (c.name == "over 65,535 bytes") c.datagram[0] = 0x60, c.datagram[1] = 0x45;
    EXPECT_FALSE(ParseMessage(c.datagram)) << c.name;
  }
  // The parser is reused: a good datagram after bad ones still parses.
  EXPECT_TRUE(ParseMessage(EncodeEmpty(MessageType::kAcknowledgement, 1)));
}

}  // namespace
}  // namespace device::coap

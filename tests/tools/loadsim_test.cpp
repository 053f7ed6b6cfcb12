// The load tools: the load device's answers to CoAP datagrams, its DTLS server, its control
// commands and rules, and the program itself (its ports, PUTs, silence, garbage, floods and a
// restart, through sockets); and the setup commands of the gateway simulator's load mode.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/gatewaysim/load_gateway.h"
#include "device/coap/dtls_session.h"
#include "device/coap/message.h"
#include "tools/loadsim/coap_answer.h"
#include "tools/loadsim/control.h"
#include "tools/loadsim/dtls_peers.h"
#include "tools/loadsim/observers.h"
#include "tools/loadsim/port_rules.h"

namespace {

using tools::loadsim::AnswerDatagram;
using tools::loadsim::Answered;
using Bytes = std::vector<uint8_t>;

// A fixed clock value in microseconds, handed to the answering code in place of the real time.
// Since the caller supplies the time, a test can compare a reply's body with the exact text of
// this number, which is 16 digits long.
constexpr int64_t kNow = 1'797'000'000'123'456;

// A CoAP message: version 1, `type`, `code`, message id 0x1234, `token`, then Uri-Path options.
Bytes Message(uint8_t type, uint8_t code, const Bytes& token, const std::vector<std::string>& path) {
  Bytes out;
  out.reserve(256);
  // The fixed four-byte header. The first byte packs version 1 (0x40), the type in bits 4 and 5
  // and the token length in the low four bits: a confirmable request with an 8-byte token starts
  // with 0x48, a non-confirmable one with 0x58. The length is not checked here, so a token over 15
  // bytes would spill into the type bits.
  for (uint8_t byte : {static_cast<uint8_t>(0x40 | type << 4 | token.size()), code, uint8_t{0x12}, uint8_t{0x34}}) {
    out.push_back(byte);
  }
  for (uint8_t byte : token) out.push_back(byte);
  unsigned previous = 0;
  for (const auto& segment : path) {
    // CoAP writes an option's number as the difference from the option before it. The first
    // Uri-Path therefore carries 11 and each later one 0: the path t, 7 becomes 0xB1 't' 0x01 '7'.
    const unsigned delta = 11 - previous;
    previous = 11;
    // A length up to 12 fits in the low nibble. From 13 on the nibble holds 13 and an extra byte
    // holds the rest, so a 20-character segment after the first is written as 0x0D 0x07 and then
    // its text. One extra byte reaches a length of 268; a longer segment would wrap in the cast.
    if (segment.size() < 13) {
      out.push_back(static_cast<uint8_t>(delta << 4 | segment.size()));
    } else {
      out.push_back(static_cast<uint8_t>(delta << 4 | 13));
      out.push_back(static_cast<uint8_t>(segment.size() - 13));
    }
    for (char c : segment) out.push_back(static_cast<uint8_t>(c));
  }
  return out;
}

// One datagram and what must come back. The code is not looked at for kNone, where no reply
// exists; for kReset it is 0, the code of an empty message.
struct AnswerCase {
  const char* name;
  Bytes request;
  Answered kind;
  uint8_t code;  // of the reply, when there is one
};

// Works on memory alone, without sockets. For each row the checks go from what holds for any reply
// to what holds for one kind: no reply at all, then the echoed message id, then the bare reset,
// then the echoed token, and last the body of a content reply.
TEST(LoadDeviceAnswer, AnswersEachKindOfDatagram) {
  const Bytes token = {1, 2, 3, 4, 5, 6, 7, 8};
  // The call below passes 10 as the number of things, so indexes 0 to 9 exist and t/10 is the
  // first that does not. The rows written as raw bytes are malformed in one way each: 0xB5
  // announces five value bytes where one follows, 0xF1 uses the reserved delta 15, 0x49 claims a
  // 9-byte token and 0x80 carries version 2.
  const std::vector<AnswerCase> cases = {
      {"get of a thing", Message(0, 1, token, {"t", "7"}), Answered::kContent, 0x45},
      {"get below a thing", Message(0, 1, token, {"t", "7", "3"}), Answered::kContent, 0x45},
      {"get with a short token", Message(0, 1, {9}, {"t", "0"}), Answered::kContent, 0x45},
      {"index beyond the things", Message(0, 1, token, {"t", "10"}), Answered::kNotFound, 0x84},
      {"index not a number", Message(0, 1, token, {"t", "x1"}), Answered::kNotFound, 0x84},
      {"other first segment", Message(0, 1, token, {"s", "1"}), Answered::kNotFound, 0x84},
      {"no index", Message(0, 1, token, {"t"}), Answered::kNotFound, 0x84},
      {"long segment", Message(0, 1, token, {"t", "0", std::string(20, 'a')}), Answered::kContent, 0x45},
      {"put of a thing", Message(0, 3, token, {"t", "1"}), Answered::kChanged, 0x44},
      {"put of an unknown index", Message(0, 3, token, {"t", "10"}), Answered::kNotFound, 0x84},
      {"post", Message(0, 2, token, {"t", "1"}), Answered::kMethodNotAllowed, 0x85},
      {"delete", Message(0, 4, token, {"t", "1"}), Answered::kMethodNotAllowed, 0x85},
      {"option running past the end", Bytes{0x48, 1, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 0xB5, 't'}, Answered::kBadRequest,
       0x80},
      {"reserved option nibble", Bytes{0x40, 1, 0, 1, 0xF1, 0}, Answered::kBadRequest, 0x80},
      {"ping", Bytes{0x40, 0, 0x12, 0x34}, Answered::kReset, 0},
      {"token longer than 8", Bytes{0x49, 1, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9}, Answered::kReset, 0},
      {"non-confirmable get", Message(1, 1, token, {"t", "1"}), Answered::kNone, 0},
      {"acknowledgement", Bytes{0x60, 0, 0, 1}, Answered::kNone, 0},
      {"version 2", Bytes{0x80, 1, 0, 1}, Answered::kNone, 0},
      {"too short", Bytes{0x40, 1}, Answered::kNone, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Left uninitialised, so its bytes mean something only up to the reply's size. That is why the
    // size is asserted before the checks read from it.
    uint8_t out[tools::loadsim::kMaxReplySize];
    const auto reply = AnswerDatagram(c.request.data(), c.request.size(), 10, kNow, out, sizeof(out));
    EXPECT_EQ(reply.kind, c.kind);
    if (c.kind == Answered::kNone) {
      EXPECT_EQ(reply.size, 0u);
      continue;
    }
    // An ASSERT and not an EXPECT: the lines after it read the four header bytes, which a shorter
    // reply would not have written.
    ASSERT_GE(reply.size, 4u);
    EXPECT_EQ(out[1], c.code);
    EXPECT_EQ(out[2], c.request[2]);  // message id echoed
    EXPECT_EQ(out[3], c.request[3]);
    // A reset is the bare header: 0x70 is version 1, type 3 and token length 0. This holds for the
    // request with the 9-byte token too, whose token must not be echoed.
    if (c.kind == Answered::kReset) {
      EXPECT_EQ(out[0], 0x70);
      EXPECT_EQ(reply.size, 4u);
      continue;
    }
    // The token length comes from the request, so the same checks serve the rows with a 1-byte
    // token (first reply byte 0x61) and with an 8-byte token (0x68).
    const size_t tokenLength = c.request[0] & 0x0F;
    EXPECT_EQ(out[0], 0x60 | tokenLength);  // a piggy-backed acknowledgement
    EXPECT_EQ(Bytes(out + 4, out + 4 + tokenLength), Bytes(c.request.begin() + 4, c.request.begin() + 4 + tokenLength));
    if (c.kind == Answered::kContent) {
      // The layout after the token is one option byte, the payload marker and the time as text.
      // With an 8-byte token these stand at offsets 12, 13 and 14, and the 16 digits of kNow bring
      // the reply to 30 bytes.
      ASSERT_GE(reply.size, 6 + tokenLength);
      EXPECT_EQ(out[4 + tokenLength], 0xC0);  // Content-Format text/plain
      EXPECT_EQ(out[5 + tokenLength], 0xFF);
      EXPECT_EQ(std::string(out + 6 + tokenLength, out + reply.size), std::to_string(kNow));
    } else {
      // Replies without content end right after the token: 12 bytes for an 8-byte token, with no
      // option, no marker and no text that would explain the error.
      EXPECT_EQ(reply.size, 4 + tokenLength);
    }
  }
}

// A thing count of 0 switches the index check off, so a nine-digit index is served. The second
// call gives room for 10 bytes where the reply needs 23 (4 of header, 1 of token, option, marker
// and 16 digits); the size must then be 0 and not that of a cut-off reply.
TEST(LoadDeviceAnswer, ServesEveryIndexWithoutALimitAndNeedsRoomForTheReply) {
  const Bytes request = Message(0, 1, {1}, {"t", "123456789"});
  uint8_t out[tools::loadsim::kMaxReplySize];
  EXPECT_EQ(AnswerDatagram(request.data(), request.size(), 0, kNow, out, sizeof(out)).kind, Answered::kContent);
  EXPECT_EQ(AnswerDatagram(request.data(), request.size(), 0, kNow, out, 10).size, 0u);
}

// `message` with a payload marker and `payload` after its options (nothing when it is empty).
Bytes WithPayload(Bytes message, std::string_view payload) {
  // In CoAP a payload marker with nothing after it is a format error, so an empty payload must
  // leave the marker out as well. Put relies on this for a PUT without a body.
  if (payload.empty()) return message;
  message.push_back(0xFF);
  message.insert(message.end(), payload.begin(), payload.end());
  return message;
}

// Replies are read back with the device's own parser rather than byte by byte, which checks that
// the two sides agree. A PUT's body is not in the reply: the result gives its offset and size
// within the request, and the caller cuts it out there.
TEST(LoadDeviceAnswer, APutHandsItsBodyOnAndGarbageIsNoNumber) {
  device::coap::Startup();
  struct Case {
    const char* name;
    Bytes request;
    bool garbage;
    Answered kind;
    std::string body;  // a PUT's body handed on, or a GET's answered
  };
  // The body with a zero byte is built with an explicit length of 3. Without it the string would
  // end at the zero and the row would test just the letter before it.
  const std::vector<Case> cases = {
      {"put with a body", WithPayload(Message(0, 3, {7}, {"t", "2"}), "21.5"), false, Answered::kChanged, "21.5"},
      {"put without a body", Message(0, 3, {7}, {"t", "2"}), false, Answered::kChanged, ""},
      {"put with bytes that are no text", WithPayload(Message(0, 3, {7}, {"t", "2", "0"}), std::string("a\0\xff", 3)),
       false, Answered::kChanged, std::string("a\0\xff", 3)},
      {"put while garbage is on", WithPayload(Message(0, 3, {7}, {"t", "2"}), "x"), true, Answered::kChanged, "x"},
      {"get while garbage is on", Message(0, 1, {7}, {"t", "2"}), true, Answered::kContent, "garbage"},
      {"get", Message(0, 1, {7}, {"t", "2"}), false, Answered::kContent, std::to_string(kNow)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t out[tools::loadsim::kMaxReplySize];
    // The null pointer means no observe sequence, so observe mode is off; the last argument is the
    // garbage switch. The rows show that this switch changes a GET's body but neither the answer
    // to a PUT nor the body handed on from it.
    const auto reply = AnswerDatagram(c.request.data(), c.request.size(), 10, kNow, out, sizeof(out), nullptr, c.garbage);
    ASSERT_EQ(reply.kind, c.kind);
    const auto message = device::coap::ParseMessage({out, reply.size});
    ASSERT_TRUE(message);
    EXPECT_EQ(message->type, device::coap::MessageType::kAcknowledgement);
    EXPECT_EQ(message->token, Bytes{7});
    if (c.kind == Answered::kChanged) {
      EXPECT_EQ(message->code, 0x44);
      EXPECT_TRUE(message->payload.empty());
      // Checked before the request is sliced, since an offset or size beyond it would read outside
      // the vector. For the first row the header, the 1-byte token, two options of two bytes and
      // the marker make the offset 10, and with size 4 the sum is 14, the request's whole length.
      ASSERT_LE(reply.payloadOffset + reply.payloadSize, c.request.size());
      EXPECT_EQ(std::string(c.request.begin() + static_cast<long>(reply.payloadOffset),
                            c.request.begin() + static_cast<long>(reply.payloadOffset + reply.payloadSize)),
                c.body);
    } else {
      EXPECT_EQ(message->code, 0x45);
      EXPECT_EQ(std::string(message->payload.begin(), message->payload.end()), c.body);
    }
  }
  uint8_t out[tools::loadsim::kMaxReplySize];
  const Bytes token = {1, 2};
  // Notifications are built by a separate function, so garbage mode is checked here too. The 7 is
  // the message id, the 9 the observe sequence number and the final true asks for garbage.
  const size_t size = tools::loadsim::EncodeNotification(token.data(), token.size(), 7, 9, kNow, out, sizeof(out), true);
  const auto notification = device::coap::ParseMessage({out, size});
  ASSERT_TRUE(notification);
  EXPECT_EQ(std::string(notification->payload.begin(), notification->payload.end()), "garbage");
}

// The path comes back as segments joined by a slash with none in front, the form in which the
// rules and the control commands name a resource. What carries no usable request path gives an
// empty string, even a response that holds Uri-Path options.
TEST(LoadDeviceAnswer, ReadsARequestsPath) {
  const Bytes token = {1, 2, 3};
  // In the row with Observe, 0x60 is option 6 with no value and 0x51 is 5 further on, so option
  // 11: the reader must add up the differences and pass over options that are not Uri-Path. In the
  // row that runs past the end, the part already read must not come back as half a path.
  const struct Case {
    const char* name;
    Bytes datagram;
    std::string path;
  } cases[] = {
      {"three segments", Message(0, 1, token, {"t", "3", "0"}), "t/3/0"},
      {"a put with a body", WithPayload(Message(0, 3, {}, {"t", "12"}), "5"), "t/12"},
      {"a long segment", Message(0, 1, token, {"t", std::string(20, 'a')}), "t/" + std::string(20, 'a')},
      {"after an Observe option", Bytes{0x41, 1, 0, 1, 9, 0x60, 0x51, 't', 0x01, '3'}, "t/3"},
      {"no path", Message(0, 1, token, {}), ""},
      {"a ping", Bytes{0x40, 0, 0x12, 0x34}, ""},
      {"a response", Message(2, 0x45, token, {"t", "3"}), ""},
      {"an option running past the end", Bytes{0x40, 1, 0, 1, 0xB5, 't'}, ""},
      {"too short", Bytes{0x40, 1}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tools::loadsim::RequestPath(c.datagram.data(), c.datagram.size()), c.path);
  }
}

// The accepted rows pin the details of the syntax: extra blanks and a trailing carriage return are
// ignored, and one slash in front of the path is dropped, so "/" alone counts as empty. A silence
// may last 0 seconds, which ends one, while a flood must last longer than 0 and must name one
// resource, not "*".
TEST(LoadDeviceControl, ReadsCommandLines) {
  using Kind = tools::loadsim::Command::Kind;
  // The defaults do work here: a row leaves out the fields its command does not use, and the loop
  // still compares them. A parser that filled in an unrelated field, such as a port for "writes",
  // would fail.
  const struct Case {
    const char* line;
    std::string error;  // the start of the error; empty for a command
    Kind kind = Kind::kCounts;
    uint16_t port = 0;
    std::string path = "";
    double seconds = 0;
    bool on = false;
    uint32_t perSecond = 0;
  } cases[] = {
      {"writes", "", Kind::kWrites},
      {"counts\r", "", Kind::kCounts},
      {"  silence \t5683  t/1   1.5 ", "", Kind::kSilence, 5683, "t/1", 1.5},
      {"silence 5683 /t/1 0", "", Kind::kSilence, 5683, "t/1", 0},
      {"silence 65535 * 2", "", Kind::kSilence, 65535, "*", 2},
      {"garbage 5684 t/2 on", "", Kind::kGarbage, 5684, "t/2", 0, true},
      {"garbage 5684 * off", "", Kind::kGarbage, 5684, "*", 0, false},
      {"flood 5685 t/3/0 20000 0.5", "", Kind::kFlood, 5685, "t/3/0", 0.5, false, 20000},
      {"", "empty line"},
      {"jump 5683", "unknown command \"jump\""},
      {"writes all", "usage: writes"},
      {"silence 5683 t/1", "usage: silence PORT PATH SECONDS"},
      {"silence 0 t/1 1", "PORT must be a number from 1 to 65535, not \"0\""},
      {"silence 65536 t/1 1", "PORT must be"},
      {"silence 56x3 t/1 1", "PORT must be"},
      {"silence 5683 / 1", "PATH must not be empty"},
      {"silence 5683 t/1 -1", "SECONDS must be a number from 0"},
      {"silence 5683 t/1 soon", "SECONDS must be"},
      {"silence 5683 t/1 inf", "SECONDS must be"},
      {"silence 5683 t/1 2000000", "SECONDS must be"},
      {"garbage 5683 t/1", "usage: garbage PORT PATH on|off"},
      {"garbage 5683 t/1 maybe", "the last word must be on or off"},
      {"flood 5683 t/1 10", "usage: flood PORT PATH PER_SECOND SECONDS"},
      {"flood 5683 * 10 1", "PATH must name one resource"},
      {"flood 5683 t/1 0 1", "PER_SECOND must be a number from 1"},
      {"flood 5683 t/1 2000000 1", "PER_SECOND must be"},
      {"flood 5683 t/1 10 0", "SECONDS must be a number above 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const tools::loadsim::ParsedCommand parsed = tools::loadsim::ParseCommand(c.line);
    // Errors are compared by their beginning, so a row can give the full text or just the part
    // that names the wrong argument. The parsed command is not looked at after an error.
    if (!c.error.empty()) {
      EXPECT_EQ(parsed.error.substr(0, c.error.size()), c.error) << parsed.error;
      continue;
    }
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.command.kind, c.kind);
    EXPECT_EQ(parsed.command.port, c.port);
    EXPECT_EQ(parsed.command.path, c.path);
    // Exact comparison of doubles is fine for these rows: 0, 0.5, 1.5 and 2 have exact binary
    // forms. A new row with a value such as 0.1 depends on the parser rounding as the compiler
    // does.
    EXPECT_EQ(parsed.command.seconds, c.seconds);
    EXPECT_EQ(parsed.command.on, c.on);
    EXPECT_EQ(parsed.command.perSecond, c.perSecond);
  }
}

// Bytes from space to "~" pass as they are, except the backslash; the rest become \x and two hex
// digits. Escaping the backslash keeps the text unambiguous, and escaping the line feed keeps a
// stored body on one line of a listing. A character of two UTF-8 bytes is escaped as two separate
// bytes.
TEST(LoadDeviceControl, EscapesWhatIsNoPrintableText) {
  const struct Case {
    std::string value;
    std::string text;
  } cases[] = {
      {"21.5", "21.5"},
      {"a b ~", "a b ~"},
      {"", ""},
      {std::string("\0\x01\n", 3), "\\x00\\x01\\x0A"},
      {"\\", "\\x5C"},
      {"\x7f\xc3\xa9", "\\x7F\\xC3\\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tools::loadsim::EscapeValue(c.value), c.text);
  }
}

// The rules at given times: nothing waits for a clock.
TEST(LoadDeviceRules, SilenceAndGarbageHoldForTheirPortPathAndTime) {
  // One rules object serves the whole test, so each part sees what the parts before it left
  // behind. The third argument of Silence is the time at which it ends, not a duration.
  tools::loadsim::PortRules rules;
  EXPECT_TRUE(rules.Empty());
  rules.Silence(5683, "t/1", 1000);
  rules.Silence(5684, "*", 2000);
  rules.SetGarbage(5683, "t/2", true);
  rules.SetGarbage(5685, "*", true);
  // Port 5686 has no rule of its own, and the "*" rules belong to 5684 and 5685: a star stands for
  // the paths of one port, not for the ports.
  EXPECT_FALSE(rules.Active(5686));
  // The order of the rows matters. The end of a silence is exclusive, so t/1 is silent at 999 and
  // no longer at 1000. The last row then asks for time 500 and must get false, because the
  // question at 1000 already dropped the rule; moved further up, that row would fail.
  const struct Case {
    const char* name;
    uint16_t port;
    std::string path;
    int64_t now;
    bool silenced;
    bool garbage;
  } cases[] = {
      {"the silent resource", 5683, "t/1", 999, true, false},
      {"another resource of its port", 5683, "t/3", 999, false, false},
      {"its path on another port", 5686, "t/1", 999, false, false},
      {"a resource of a silent port", 5684, "t/9", 1999, true, false},
      {"a message without a path to a silent port", 5684, "", 1999, true, false},
      {"the garbage resource", 5683, "t/2", 0, false, true},
      {"a resource of a garbage port", 5685, "t/7", 0, false, true},
      {"the resource when its silence is over", 5683, "t/1", 1000, false, false},
      {"the port when its silence is over", 5684, "t/9", 2000, false, false},
      {"the resource at an earlier time, once over", 5683, "t/1", 500, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rules.Silenced(c.port, c.path, c.now), c.silenced);
    EXPECT_EQ(rules.Garbage(c.port, c.path), c.garbage);
  }
  // A second silence for the same port and path replaces the first instead of keeping the later
  // end. With the end moved from 5000 to 100, the resource answers at 200.
  rules.Silence(5683, "t/4", 5000);
  rules.Silence(5683, "t/4", 100);  // ends it
  EXPECT_FALSE(rules.Silenced(5683, "t/4", 200));
  rules.SetGarbage(5683, "t/2", false);
  rules.SetGarbage(5685, "*", false);
  EXPECT_FALSE(rules.Garbage(5685, "t/7"));
  // Holds because each rule has gone by its own way: the silences were asked about after their
  // end, and the garbage rules were switched off under the same port and path that switched them
  // on.
  EXPECT_TRUE(rules.Empty()) << "no rule is left";
}

// A flood's notifications at given times, through a socket pair on 127.0.0.1: as many as its
// rate owes by then, all of them by its end, and the wait until the next.
TEST(LoadDeviceObservers, AFloodOwesItsRateAtEveryTime) {
  // Opens a loopback socket on a port the kernel picks and reads the picked port back with
  // getsockname, since a notification needs the real address. The caller owns the descriptor; the
  // test closes both at its end.
  const auto open = [] {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Asks for 4 MiB of receive buffer, as nobody reads the 2000 notifications. The checks go by
    // the sender's own counts, so a datagram lost at the receiver does not matter.
    const int buffer = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return std::make_pair(fd, address);
  };
  const int device = open().first;
  const auto [observer, observerAddress] = open();
  tools::loadsim::Observers observers(60'000'000);  // the period is a minute: only the flood counts
  const uint8_t token[] = {1, 2};
  // The first argument is the index of the port, not its number. The next two registrations differ
  // from this one in the resource or in the port index, so a flood that matched on just one of the
  // two would push the counts up.
  observers.Register(0, observerAddress, token, 2, "t/1", 0);
  observers.Register(0, observerAddress, token, 1, "t/2", 0);  // another resource: not flooded
  observers.Register(1, observerAddress, token, 2, "t/1", 0);  // another port: not flooded
  // 1000 a second for 2 seconds from time 0: one falls due each 1000 microseconds, 2000 in all.
  observers.Flood(0, "t/1", 1000, 2.0, 0);
  // One entry for each port index used above. Both are the same socket, as the test does not look
  // at which port a notification came from.
  const std::vector<int> sockets = {device, device};
  tools::loadsim::Counts counts;
  // What is owed follows from the time passed and not from the number of calls. At 500,400
  // microseconds the count stays at 500, as the next is due at 501,000; the remaining 600
  // microseconds are rounded up to a wait of 1 ms. A wait rounded down to 0 would make the caller
  // spin.
  const struct Step {
    int64_t now;
    uint64_t sent;  // in all
    int wait;       // ms
  } steps[] = {
      {0, 0, 1},
      {500'000, 500, 1},
      {500'400, 500, 1},
      {1'999'999, 1999, 1},
      {2'000'000, 2000, 58'000},  // over: the period's next is at 60 s
      {3'000'000, 2000, 57'000},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.now);
    // Notify sends what is due at the given time and returns the milliseconds until it wants to be
    // called again. The counts add up across the steps, so each expected number is a running
    // total.
    EXPECT_EQ(observers.Notify(sockets, step.now, kNow, nullptr, counts), step.wait);
    EXPECT_EQ(counts.notifications, step.sent);
  }
  // A flood that has sent its last notification is forgotten, and the wait goes back to the
  // observers' period: from 2 s to 60 s is 58,000 ms.
  EXPECT_EQ(observers.Floods(), 0u);
  EXPECT_EQ(counts.sendFailures, 0u);
  close(device);
  close(observer);
}

// Bodies are stored out of order on purpose of the check: the listing must come back sorted by
// port and then path. The second body for 5683 t/1 replaces the first, and an empty body still
// gets a line, which then ends in the blank after the path.
TEST(LoadDeviceRules, KeepsTheLastBodyOfEachPortAndPath) {
  tools::loadsim::PortRules rules;
  rules.Store(5684, "t/2", std::string("\x01\\", 2));
  rules.Store(5683, "t/1", "21.5");
  rules.Store(5683, "t/1/0", "a b");
  rules.Store(5684, "t/3", "");
  rules.Store(5683, "t/1", "23.5");
  EXPECT_EQ(rules.WriteLines(), (std::vector<std::string>{"5683 t/1 23.5", "5683 t/1/0 a b", "5684 t/2 \\x01\\x5C",
                                                          "5684 t/3 "}));
}

// A GET of t/3 with an Observe option of `observe` (0 or 1: an empty or one-byte value).
Bytes ObserveGet(const Bytes& token, int observe) {
  // Written by hand because Message can write just Uri-Path options. Observe is option 6 and must
  // come before Uri-Path, as option numbers cannot go down. A value of 0 is sent as no bytes at
  // all, the shortest form of a CoAP integer.
  Bytes out = {static_cast<uint8_t>(0x40 | token.size()), 1, 0x12, 0x34};
  out.insert(out.end(), token.begin(), token.end());
  if (observe == 0) {
    out.push_back(0x60);  // Observe (6), empty: 0
  } else {
    out.push_back(0x61);
    out.push_back(static_cast<uint8_t>(observe));
  }
  for (uint8_t byte : {uint8_t{0x51}, uint8_t{'t'}, uint8_t{0x01}, uint8_t{'3'}}) out.push_back(byte);  // Uri-Path 11 = 6 + 5
  return out;
}

// Covers the answer to a registration and the notifications that follow it. The time stays the
// body in each case; what varies is whether the reply carries an Observe option, which tells a
// client that its registration was taken.
TEST(LoadDeviceAnswer, ObserveModeRegistersAndNotifies) {
  device::coap::Startup();
  const Bytes token = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t out[tools::loadsim::kMaxReplySize];
  const uint32_t sequence = 42;
  struct Case {
    const char* name;
    int observe;
    bool observeMode;
    std::optional<uint32_t> answered;  // the reply's Observe option
  } cases[] = {
      {"registration", 0, true, 42},
      {"deregistration", 1, true, std::nullopt},
      {"registration without observe mode", 0, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes request = ObserveGet(token, c.observe);
    // Observe mode is switched on by handing over a pointer to the sequence number; a null pointer
    // means it is off. With the pointer set, a registration is answered with 42 in its Observe
    // option.
    const auto reply =
        AnswerDatagram(request.data(), request.size(), 10, kNow, out, sizeof(out), c.observeMode ? &sequence : nullptr);
    EXPECT_EQ(reply.kind, Answered::kContent);
    // The result reports what the request asked for in all three rows, even where the reply has no
    // Observe option. A caller must therefore look at its own mode as well before it registers an
    // observer.
    EXPECT_EQ(reply.observe, c.observe);
    const auto message = device::coap::ParseMessage({out, reply.size});
    ASSERT_TRUE(message);
    EXPECT_EQ(message->observe, c.answered);
    EXPECT_EQ(std::string(message->payload.begin(), message->payload.end()), std::to_string(kNow));
  }

  // The sequence number is one past 24 bits: 0x1000001 loses its top bit and arrives as 1. The
  // option holds at most three bytes, so the encoder must cut the number rather than write a
  // fourth.
  const size_t size = tools::loadsim::EncodeNotification(token.data(), token.size(), 7, 0x1000001, kNow, out, sizeof(out));
  const auto notification = device::coap::ParseMessage({out, size});
  ASSERT_TRUE(notification);
  EXPECT_EQ(notification->type, device::coap::MessageType::kNonConfirmable);
  EXPECT_EQ(notification->code, 0x45);
  EXPECT_EQ(notification->mid, 7);
  EXPECT_EQ(notification->token, token);
  EXPECT_EQ(notification->observe, 1u) << "24 bits";
  EXPECT_EQ(std::string(notification->payload.begin(), notification->payload.end()), std::to_string(kNow));
}

// Pins both the content and the order of the list: one status command, then for each thing the
// thing itself, its config, its properties and its connect. With 2 properties that is 5 commands
// for a thing and 16 in all.
TEST(LoadGatewaySetup, SendsWhatAGatewaySendsForEachThing) {
  tools::gatewaysim::LoadOptions options;
  options.things = 3;
  options.properties = 2;
  options.rateMs = 250;
  options.deviceHost = "127.0.0.2";
  options.devicePort = 5999;
  const auto commands = tools::gatewaysim::LoadCommands(options);
  ASSERT_EQ(commands.size(), 1u + 3 * (3 + 2));
  ASSERT_TRUE(commands[0].has_communicationstatus());
  EXPECT_EQ(commands[0].communicationstatus().status(), gateway::ComState::READY);
  for (uint64_t index = 0; index < 3; ++index) {
    SCOPED_TRACE(index);
    // The first command of this thing, past the leading status command. Index 2 starts at 11 and
    // its connect is at 15, the last entry.
    const size_t at = 1 + index * 5;
    // Thing ids count from 1 while the paths on the device count from 0, so the thing with id 3
    // reads t/2/0 and t/2/1.
    const uint64_t id = index + 1;
    ASSERT_TRUE(commands[at].has_thing());
    EXPECT_EQ(commands[at].thing().id().thingid(), id);
    ASSERT_TRUE(commands[at + 1].has_config());
    const auto& fields = commands[at + 1].config().value().fields();
    EXPECT_EQ(fields.at("address").struct_value().fields().at("ip").string_value(), "127.0.0.2");
    EXPECT_EQ(fields.at("address").struct_value().fields().at("port").number_value(), 5999);
    EXPECT_TRUE(fields.contains("multicast"));
    EXPECT_TRUE(fields.contains("service-discovery"));
    EXPECT_EQ(fields.at("rate").number_value(), 250);
    for (int k = 0; k < 2; ++k) {
      const auto& command = commands[at + 2 + k];
      ASSERT_TRUE(command.has_property());
      EXPECT_EQ(command.property().id().thingid(), id);
      EXPECT_EQ(command.property().id().name(), "p" + std::to_string(k));
      EXPECT_EQ(command.property().type(), 4);  // int64
      EXPECT_EQ(command.property().attributes().fields().at("path").string_value(),
                "t/" + std::to_string(index) + "/" + std::to_string(k));
    }
    ASSERT_TRUE(commands[at + 4].has_action());
    EXPECT_EQ(commands[at + 4].action().id().thingid(), id);
    EXPECT_EQ(commands[at + 4].action().id().name(), "connect");
    EXPECT_FALSE(commands[at + 4].action().request().action_id().empty());
  }
}

// --device-ports N: the thing of index i gets the port --device + i mod N, in its address and
// its multicast group alike; the other commands do not change.
TEST(LoadGatewaySetup, SpreadsTheThingsOverTheDevicePorts) {
  struct PortsCase {
    const char* name;
    uint64_t things;
    int devicePorts;
    std::vector<int> expected;  // by thing index
  };
  const PortsCase cases[] = {
      {"one port, the default", 3, 1, {5999, 5999, 5999}},
      {"a port per thing", 4, 4, {5999, 6000, 6001, 6002}},
      {"fewer ports than things: round robin", 5, 2, {5999, 6000, 5999, 6000, 5999}},
      {"more ports than things: the first ones", 2, 10, {5999, 6000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools::gatewaysim::LoadOptions options;
    options.things = c.things;
    options.devicePort = 5999;
    options.devicePorts = c.devicePorts;
    const auto commands = tools::gatewaysim::LoadCommands(options);
    // LoadCommandCount works out the length from the options alone; it must agree with the list
    // that is really built.
    ASSERT_EQ(commands.size(), tools::gatewaysim::LoadCommandCount(options));
    std::vector<int> ports;
    for (const auto& command : commands) {
      // The port is carried by the config commands, so the others are passed over. The vector thus
      // grows by one entry for each thing.
      if (!command.has_config()) continue;
      const auto& fields = command.config().value().fields();
      const int port = static_cast<int>(fields.at("address").struct_value().fields().at("port").number_value());
      EXPECT_EQ(fields.at("multicast").struct_value().fields().at("port").number_value(), port);
      // Must come before the push_back: the size so far is the index of this thing, and its id is
      // one more. This also shows that the configs come in the order of the things.
      EXPECT_EQ(command.config().id().thingid(), ports.size() + 1);
      ports.push_back(port);
    }
    EXPECT_EQ(ports, c.expected);
    for (uint64_t index = 0; index < c.things; ++index) {
      // DevicePort gives the same mapping without building commands. With 5 things on 2 ports,
      // index 3 gets 5999 + 3 mod 2 = 6000.
      EXPECT_EQ(tools::gatewaysim::DevicePort(options, index), c.expected[index]) << index;
    }
  }
}

// Without connects (--no-connect) each thing has its thing, config and properties only; the
// count the stream goes by is the list's length either way.
TEST(LoadGatewaySetup, LeavesTheConnectsOutWhenAsked) {
  for (const bool connect : {true, false}) {
    SCOPED_TRACE(connect ? "with connects" : "without connects");
    tools::gatewaysim::LoadOptions options;
    options.things = 4;
    options.properties = 3;
    options.connect = connect;
    const auto commands = tools::gatewaysim::LoadCommands(options);
    // Thing and config, three properties, and the connect when asked for: 6 or 5 commands a thing,
    // so lists of 25 or 21 entries for four things.
    const size_t perThing = 2 + 3 + (connect ? 1 : 0);
    ASSERT_EQ(commands.size(), 1 + 4 * perThing);
    EXPECT_EQ(tools::gatewaysim::LoadCommandCount(options), commands.size());
    for (uint64_t index = 0; index < 4; ++index) {
      SCOPED_TRACE(index);
      const size_t at = 1 + index * perThing;
      EXPECT_TRUE(commands[at].has_thing());
      EXPECT_TRUE(commands[at + 1].has_config());
      for (size_t k = 0; k < 3; ++k) EXPECT_TRUE(commands[at + 2 + k].has_property()) << k;
      // Without connects the entry at this offset is the next thing's first command, and for the
      // last thing it lies past the end of the list (16 + 5 = 21). It may be read with connects
      // alone.
      if (connect) {
        EXPECT_EQ(commands[at + 5].action().id().name(), "connect");
      }
    }
    // Counts actions over the whole list, so that a connect in an unexpected place is noticed too
    // and not just one at the expected offset.
    size_t actions = 0;
    for (const auto& command : commands) actions += command.has_action() ? 1 : 0;
    EXPECT_EQ(actions, connect ? 4u : 0u);
  }
}

TEST(LoadGatewaySetup, ObservedPropertiesAskToBeObserved) {
  tools::gatewaysim::LoadOptions options;
  options.things = 2;
  for (const bool observe : {false, true}) {
    options.observe = observe;
    size_t properties = 0;
    for (const auto& command : tools::gatewaysim::LoadCommands(options)) {
      if (!command.has_property()) continue;
      ++properties;
      const auto& fields = command.property().attributes().fields();
      // With observing off, a missing attribute and one set to false are both accepted. Asking
      // contains first keeps the lookup from running on a key that is not there.
      EXPECT_EQ(fields.contains("observe") && fields.at("observe").bool_value(), observe);
    }
    // Shows that the loop met properties at all; with none, the checks in it would have passed
    // without running. Two things give two properties, as the default is one for each.
    EXPECT_EQ(properties, 2u);
  }
}

}  // namespace

namespace {

using device::coap::Datagram;
using device::coap::DtlsSession;
using tools::loadsim::DtlsPeers;

// The load device's DTLS server against the agent's client session, over memory: a
// ClientHello without a cookie costs no session, and the one that returns the cookie opens it.
TEST(LoadDeviceDtls, AClientHelloWithoutACookieCostsNoSession) {
  // Server and client get the same identity and key, without which the PSK handshake could not
  // finish.
  std::unique_ptr<DtlsPeers> server = DtlsPeers::New("bench-agent", "bench-psk-key");
  ASSERT_TRUE(server);
  device::coap::Security security;
  security.mode = device::coap::Security::Mode::kPsk;
  security.identity = "bench-agent";
  security.key = "bench-psk-key";
  auto made = DtlsSession::New(security);
  ASSERT_FALSE(made.error()) << made.error().Text();
  DtlsSession& client = **made;
  // Stands for the client's address and is bound to no socket. It must stay the same through the
  // test, as the cookie exchange proves that a client can be reached at the address it sends from.
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(0x7f000001);
  peer.sin_port = htons(40000);
  // No request is sent in this test, so the function that would answer one writes nothing and
  // returns a size of 0.
  const DtlsPeers::Answer answer = [](const uint8_t*, size_t, uint8_t*, size_t) -> size_t { return 0; };
  // Hands the client's flight to the server and the server's answer back; the answer's datagrams.
  auto exchange = [&] {
    // The replies are collected first and handed to the client afterwards, so one call is exactly
    // one round trip. What the client produces in response waits for the next call.
    std::vector<DtlsPeers::Outgoing> replies;
    for (const Datagram& d : client.TakeOutgoing()) server->OnDatagram(peer, d.data(), d.size(), answer, replies);
    for (const auto& reply : replies) {
      client.OnDatagram({reinterpret_cast<const uint8_t*>(reply.datagram.data()), reply.datagram.size()}, {});
    }
    return replies.size();
  };

  client.Start({});
  // The first round trip carries the ClientHello without a cookie. Its single answer asks for the
  // cookie, and the server must hold no session yet; the check has to stand before the loop, whose
  // first round returns the cookie.
  EXPECT_EQ(exchange(), 1u) << "a HelloVerifyRequest";
  EXPECT_EQ(server->Sessions(), 0u);
  // Each round moves the handshake on by one flight. The limit of four ends the loop when the
  // handshake is stuck, and the assertion after it then reports the client's failure.
  for (int flight = 0; flight < 4 && !client.Open(); ++flight) exchange();
  ASSERT_TRUE(client.Open()) << client.Failure().Text();
  EXPECT_EQ(server->Sessions(), 1u);
  EXPECT_EQ(server->Handshakes(), 1u);
}

}  // namespace

// The load device as a program: its ports, its control port and a restart, through sockets.
namespace {

using namespace std::chrono_literals;
using device::coap::DtlsSession;
using CoapMessage = device::coap::Message;
using device::coap::MessageType;
using Steady = std::chrono::steady_clock;

// The bound of every wait for what must come.
constexpr std::chrono::milliseconds kLimit = 20s;
// How long "no answer" is listened for.
constexpr std::chrono::milliseconds kQuiet = 300ms;
// Descriptors the program needs besides its ports'.
constexpr uint64_t kOtherDescriptors = 32;

// Wall-clock time, because it is compared with times that another process wrote into its answers.
// It is in microseconds, the unit of those bodies; waits and deadlines use the steady clock
// instead.
int64_t WallMicrosNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Port 0 asks the kernel for a free port when the address is bound. The port is given in host
// order and converted here.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Milliseconds left until `deadline` (at least 0).
int Left(Steady::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
  // The lower bound matters to poll, which takes a negative timeout as "wait for ever". A deadline
  // that has passed must give 0, so that poll looks once and returns.
  return static_cast<int>(std::max<int64_t>(0, left));
}

// coap-load-sim as a child process, its standard output and error read as they come. Killed
// (SIGKILL) and reaped when it goes, so that a failing test leaves no process behind.
class LoadSim {
 public:
  explicit LoadSim(const std::vector<std::string>& args) {
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the child. The copies made by dup2 below do not
    // inherit the flag, so the child holds the pipe as its descriptors 1 and 2 and nowhere else.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
    std::vector<std::string> all = {COAP_LOAD_SIM_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `all`, so that vector must be complete before this
    // loop and must live until the spawn. The null pointer after them ends the list, as
    // posix_spawn requires.
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output and error go into the same pipe, so Output() also holds the error messages that the
    // tests of refused command lines look for.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    if (posix_spawn(&pid_, COAP_LOAD_SIM_BINARY, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its copy of the write end. While it stayed open, reading would not
    // reach the end of the output after the child's exit, and Stop would wait out its whole limit.
    close(pipeFds[1]);
    out_ = pipeFds[0];
  }
  ~LoadSim() { Kill(); }
  LoadSim(const LoadSim&) = delete;
  LoadSim& operator=(const LoadSim&) = delete;

  // The rest of the first output line that starts with `prefix`; nullopt when none came in time.
  std::optional<std::string> Line(std::string_view prefix, std::chrono::milliseconds limit = kLimit) {
    // Searches from the beginning of all output each time, so lines can be asked for in any order,
    // even when several came in one read. A line counts once its line feed is there; an unfinished
    // one is left for the next round. The loop also ends when the program has closed its output.
    const auto deadline = Steady::now() + limit;
    for (;;) {
      size_t start = 0;
      for (size_t end; (end = output_.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string_view line = std::string_view(output_).substr(start, end - start);
        if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
      }
      if (!ReadSome(deadline)) return std::nullopt;
    }
  }
  // The port of the "listening on HOST:PORT" line; 0 when it did not come.
  uint16_t Port(std::string_view prefix = "listening on ") {
    const std::optional<std::string> address = Line(prefix);
    if (!address) return 0;
    // Cuts at the last colon, so what follows is the port. The result is the port the kernel
    // picked when the program was started with port 0.
    return static_cast<uint16_t>(std::stoi(address->substr(address->rfind(':') + 1)));
  }
  // SIGTERM (unless `signal` says otherwise), then the output to its end and the exit status
  // (-1 when the program did not end in time).
  int Stop(int signal = SIGTERM) {
    if (pid_ <= 0) return -1;
    // Signal 0 sends nothing and is how Wait uses this method: the program is then expected to end
    // by itself.
    if (signal != 0) kill(pid_, signal);
    const auto deadline = Steady::now() + kLimit;
    // Reads to the end of the output before the child is reaped. This keeps a full pipe from
    // blocking the program on its way out, and it makes Output() complete, including the counts
    // line written at exit.
    while (ReadSome(deadline)) {
    }
    int status = 0;
    // Polls without blocking so that the deadline holds here too. When it passes, pid_ is left set
    // and the destructor can still kill the process.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Left(deadline) == 0) return -1;
      std::this_thread::sleep_for(10ms);
    }
    // Forgets the reaped child. The kernel may give its number to another process, which a later
    // Kill must not hit.
    pid_ = -1;
    // A death by signal has no exit status and gives -1, so a crash cannot pass for a clean exit
    // with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Waits for the program to end by itself; its exit status.
  int Wait() { return Stop(0); }
  // Kills the program at once (SIGKILL) and reaps it.
  void Kill() {
    // Can be called again: a test may kill the program itself, and the destructor then finds
    // nothing left to do. The pipe is closed apart from the process, as Stop leaves no process but
    // may leave an open pipe.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      const auto deadline = Steady::now() + kLimit;
      while (waitpid(pid_, nullptr, WNOHANG) == 0 && Left(deadline) > 0) std::this_thread::sleep_for(5ms);
      pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
  }
  // What has been read so far, not what the program has written so far. Lines after the last one
  // asked for appear here once Stop or Wait has read the rest.
  const std::string& Output() const { return output_; }

 private:
  // Reads what the program wrote; false at the end of its output or at `deadline`.
  bool ReadSome(Steady::time_point deadline) {
    // The one place that reads the pipe; Line and Stop loop over it. At the end of the output it
    // closes the pipe and sets it to -1, so later calls return false at once instead of waiting
    // for their deadline.
    if (out_ < 0) return false;
    pollfd ready{out_, POLLIN, 0};
    if (poll(&ready, 1, Left(deadline)) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) {
      close(out_);
      out_ = -1;
      return false;
    }
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  // Above 0 while there is a child to signal and reap, -1 before a successful start and after the
  // reaping. The pipe's descriptor below has its own -1 for "closed", since the output can end
  // before the process is reaped.
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

// A UDP client on 127.0.0.1 that talks to the load device's ports.
class UdpClient {
 public:
  // Bound once to a free loopback port, so the client keeps one address for its whole life. That
  // matters where the device must find it again, for notifications and for DTLS sessions.
  UdpClient() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in any = Loopback(0);
    bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    const int buffer = 4 << 20;  // a flood arrives faster than a test reads
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  }
  ~UdpClient() { close(fd_); }
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  sockaddr_in Address() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
  }
  int Fd() const { return fd_; }
  void Send(uint16_t port, const Bytes& datagram) {
    const sockaddr_in to = Loopback(port);
    sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // The next datagram within `limit` (and the port it came from); nullopt when none came.
  std::optional<Bytes> Receive(std::chrono::milliseconds limit, uint16_t* from = nullptr) {
    pollfd ready{fd_, POLLIN, 0};
    // A limit of 0 makes this a look at what is already queued. Tests use that to empty a socket,
    // or to check several sockets after a single wait.
    if (poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    // Room for one datagram of up to 2048 bytes; the rest of a longer one would be dropped by
    // recvfrom. The vector is then cut to the size that came.
    Bytes datagram(2048);
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const ssize_t n = recvfrom(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&sender), &length);
    if (n < 0) return std::nullopt;
    datagram.resize(static_cast<size_t>(n));
    if (from != nullptr) *from = ntohs(sender.sin_port);
    return datagram;
  }
  // The next message within `limit`.
  std::optional<CoapMessage> ReceiveMessage(std::chrono::milliseconds limit = kLimit) {
    // No datagram and a datagram that does not parse both come back empty, so a test that must
    // tell them apart has to use Receive.
    const std::optional<Bytes> datagram = Receive(limit);
    if (!datagram) return std::nullopt;
    return device::coap::ParseMessage(*datagram);
  }
  // Sends `request` to `port` and waits for what comes back.
  std::optional<CoapMessage> Ask(uint16_t port, const Bytes& request, std::chrono::milliseconds limit = kLimit) {
    // Takes the next datagram on the socket without comparing port, token or message id. An answer
    // left over from an earlier request would be taken for this one, so a test that sends without
    // reading should use a client of its own for that.
    Send(port, request);
    return ReceiveMessage(limit);
  }

 private:
  int fd_ = -1;
};

// A DTLS-PSK session from `udp` to one port of the load device, as the agent opens it.
class DtlsClient {
 public:
  // Keeps a reference to the UDP client, which must outlive the session. When the session cannot
  // be made, the pointer stays null, and Open and Ask report that as a failure.
  DtlsClient(UdpClient& udp, uint16_t port) : udp_(udp), port_(port) {
    device::coap::Security security;
    security.mode = device::coap::Security::Mode::kPsk;
    security.identity = "bench-agent";
    security.key = "bench-psk-key";
    auto made = DtlsSession::New(security);
    if (made.ok()) session_ = std::move(made).value();
  }
  // Runs the handshake; whether the session opened in time.
  bool Open() {
    if (!session_) return false;
    const auto deadline = Steady::now() + kLimit;
    session_->Start(Steady::now());
    // Each round sends what the session has queued and then waits for one datagram. The wait is
    // cut into 200 ms so that the session's retransmission deadline is looked at between
    // datagrams; without the timer call, a lost flight would stall the handshake until the limit.
    while (!session_->Open() && session_->GetState() == DtlsSession::State::kHandshaking && Left(deadline) > 0) {
      Flush();
      if (const std::optional<Bytes> datagram = udp_.Receive(200ms)) {
        session_->OnDatagram(*datagram, Steady::now());
      } else if (session_->Deadline() && Steady::now() >= *session_->Deadline()) {
        session_->OnTimer(Steady::now());
      }
    }
    // The loop can end right after a datagram that made the session queue something more. This
    // sends it, so the server is not left waiting for the last flight.
    Flush();
    return session_->Open();
  }
  // Sends `request` through the session; the answer, nullopt when none came within `limit`.
  std::optional<CoapMessage> Ask(const Bytes& request, std::chrono::milliseconds limit = kLimit) {
    // The order of the conditions matters: Write runs just when the session exists and is open,
    // and a true result from it means that it failed.
    if (!session_ || !session_->Open() || session_->Write(request)) return std::nullopt;
    Flush();
    const auto deadline = Steady::now() + limit;
    // A datagram need not carry an answer; it may be a leftover of the handshake. The loop goes on
    // until one yields application data, and returns the first message of it.
    while (Left(deadline) > 0) {
      const std::optional<Bytes> datagram = udp_.Receive(std::chrono::milliseconds(Left(deadline)));
      if (!datagram) break;
      session_->OnDatagram(*datagram, Steady::now());
      for (const auto& received : session_->TakeReceived()) return device::coap::ParseMessage(received);
    }
    return std::nullopt;
  }

 private:
  void Flush() {
    // The session itself touches no socket: it queues datagrams, and they leave here. So this must
    // run after each call that may queue something.
    for (const auto& datagram : session_->TakeOutgoing()) udp_.Send(port_, Bytes(datagram.begin(), datagram.end()));
  }

  UdpClient& udp_;
  uint16_t port_;
  std::unique_ptr<DtlsSession> session_;
};

// A connection to the load device's control port.
class ControlClient {
 public:
  // A failed connect leaves the descriptor at -1. Connected then says no, Write does nothing and
  // ReadLine returns nothing, so a test fails on its checks and not on a bad descriptor.
  explicit ControlClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = Loopback(port);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~ControlClient() { Close(); }
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Sends `text` as it is.
  void Write(std::string_view text) {
    // Without MSG_NOSIGNAL, writing to a connection the program has closed could end the test
    // process with SIGPIPE. The result is ignored because a command that did not arrive shows as a
    // missing answer.
    if (fd_ >= 0) (void)send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
  }
  // The next answer line, without its end; nullopt when none came in time.
  std::optional<std::string> ReadLine() {
    // One read can bring several lines, as a listing does. The first is returned and the rest stay
    // in in_ for the next calls, so buffered lines are handed out before the socket is read again.
    // The end of the connection gives an empty result, like a timeout.
    const auto deadline = Steady::now() + kLimit;
    for (;;) {
      const size_t end = in_.find('\n');
      if (end != std::string::npos) {
        std::string line = in_.substr(0, end);
        in_.erase(0, end + 1);
        return line;
      }
      pollfd ready{fd_, POLLIN, 0};
      if (fd_ < 0 || poll(&ready, 1, Left(deadline)) <= 0) return std::nullopt;
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      in_.append(buffer, static_cast<size_t>(n));
    }
  }
  // Sends the command `line` and returns its answer line.
  std::string Ask(const std::string& line) {
    // Reads a single line. A command that answers with a listing must go through List; here its
    // other lines would stay buffered and be taken for the answers to later commands.
    Write(line + "\n");
    return ReadLine().value_or("(no answer)");
  }
  // Sends the command `line` and returns the lines of its listing, up to the "." (left out).
  std::vector<std::string> List(const std::string& line) {
    Write(line + "\n");
    std::vector<std::string> lines;
    // The "." is what tells a finished listing from a slow one. When it does not come, an extra
    // line is added to the result, so a comparison with the expected lines fails and shows the
    // reason.
    for (std::optional<std::string> next = ReadLine(); next; next = ReadLine()) {
      if (*next == ".") return lines;
      lines.push_back(*next);
    }
    lines.push_back("(the listing did not end)");
    return lines;
  }

 private:
  int fd_ = -1;
  // Bytes received but not yet returned as lines, possibly ending in an unfinished one.
  std::string in_;
};

// Splits the path at its slashes into one segment for each Uri-Path option: "t/1/0" gives t, 1 and
// 0. The token is one byte and the message id is the same in each request, so tests tell answers
// apart by the token.
Bytes Get(uint8_t token, const std::string& path) {
  std::vector<std::string> segments;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    // For the last segment the slash position is npos, and the resulting count is far too large;
    // substr cuts it to the end of the string.
    segments.push_back(path.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return Message(0, 1, {token}, segments);
}
Bytes Put(uint8_t token, const std::string& path, std::string_view body) {
  Bytes request = Get(token, path);
  // A PUT differs from the GET in the code byte alone, 3 instead of 1, so the header, token and
  // path are reused and the body is added behind them.
  request[1] = 3;
  return WithPayload(std::move(request), body);
}
// A GET of `path` with Observe = 0 (the option goes before the Uri-Path options).
Bytes Observe(const Bytes& token, const std::string& path) {
  // Built from a GET with a 1-byte token, so its first option stands at offset 5 after four header
  // bytes and the token. For "t/2" that byte is 0xB1 and becomes 0x51: the length stays, and the
  // delta drops from 11 to 5 because Observe now comes first. The bytes from offset 6 on are
  // copied unchanged.
  Bytes get = Get(0, path);
  Bytes out = {static_cast<uint8_t>(0x40 | token.size()), 1, 0x43, 0x21};
  out.insert(out.end(), token.begin(), token.end());
  out.push_back(0x60);                      // Observe (6), empty: 0
  out.push_back(static_cast<uint8_t>(0x50 | (get[5] & 0x0F)));  // the first Uri-Path, its delta now 5
  out.insert(out.end(), get.begin() + 6, get.end());
  return out;
}
std::string Body(const CoapMessage& message) { return std::string(message.payload.begin(), message.payload.end()); }
// Whether `message` answers a GET with a time of this minute.
bool IsTime(const std::optional<CoapMessage>& message) {
  if (!message || message->code != 0x45) return false;
  const std::string body = Body(*message);
  // The whole body must be a number, so text after the digits fails as "garbage" does. The minute
  // either way leaves room for a slow machine, and an empty result counts as no time, so an Ask
  // can be passed in directly.
  int64_t micros = 0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), micros);
  return ec == std::errc() && ptr == body.data() + body.size() && std::abs(micros - WallMicrosNow()) < 60'000'000;
}
// The number after `name` in a counts line ("sent 12 notifications": "sent ").
uint64_t Count(const std::string& line, const std::string& name) {
  // A missing name gives the largest number rather than 0, so a changed or missing counts line
  // cannot pass a check that expects 0.
  const size_t at = line.find(name);
  if (at == std::string::npos) return UINT64_MAX;
  return std::strtoull(line.c_str() + at + name.size(), nullptr, 10);
}
std::vector<std::string> Args(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}
// The same identity and key that DtlsClient uses. They have to be changed together, or the
// handshakes fail.
const std::vector<std::string> kPsk = {"--psk-identity", "bench-agent", "--psk-key", "bench-psk-key"};

// Runs the program once for each number of ports and mode, probes some ports from one client
// address and then compares the counts printed at exit with the number of probes.
TEST(LoadDeviceProgram, ServesTheSameOnEveryPort) {
  device::coap::Startup();
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const struct Case {
    const char* name;
    uint32_t ports;
    std::vector<std::string> args;
    bool dtls;
  } cases[] = {
      {"one port", 1, {}, false},
      {"five ports", 5, {}, false},
      {"observe mode on three ports", 3, {"--observe-every", "60000"}, false},
      {"DTLS on three ports, a session each", 3, kPsk, true},
      {"ten thousand ports", 10000, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A socket for each port needs a descriptor, so ten thousand ports need 10,032 with the
    // allowance. Where the hard limit is lower the case is skipped with a printed note, as the
    // machine cannot run it.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < c.ports + kOtherDescriptors) {
      std::cout << "[ skipped  ] " << c.name << ": the open file limit is " << limit.rlim_max << "\n";
      continue;
    }
    LoadSim sim(Args({"--listen", "127.0.0.1:0", "--ports", std::to_string(c.ports)}, c.args));
    const uint16_t base = sim.Port();
    ASSERT_NE(base, 0) << sim.Output();
    if (c.ports > 1) {
      EXPECT_EQ(sim.Line("ports "), std::to_string(c.ports));
    }
    // The kernel picks the first port and the others follow it without a gap, so the last one must
    // still be a valid port number before it is computed below.
    ASSERT_LE(base + c.ports - 1, 65535u);
    // Up to five ports are probed one by one; above that the first, the middle and the last stand
    // for the range, for ten thousand ports the offsets 0, 5000 and 9999.
    std::vector<uint32_t> probed = {0, c.ports / 2, c.ports - 1};
    if (c.ports <= 5) {
      probed.clear();
      for (uint32_t i = 0; i < c.ports; ++i) probed.push_back(i);
    }
    UdpClient udp;
    for (const uint32_t i : probed) {
      SCOPED_TRACE("port " + std::to_string(base + i));
      const uint16_t port = static_cast<uint16_t>(base + i);
      const Bytes get = Get(static_cast<uint8_t>(i), "t/" + std::to_string(i));
      std::optional<CoapMessage> answer;
      if (c.dtls) {
        DtlsClient session(udp, port);
        ASSERT_TRUE(session.Open());
        answer = session.Ask(get);
      } else {
        answer = udp.Ask(port, get);
      }
      EXPECT_TRUE(IsTime(answer));
    }
    ASSERT_EQ(sim.Stop(), 0) << sim.Output();
    // Takes the last counts line in the output, the one printed at exit.
    const std::string last = sim.Output().substr(sim.Output().rfind("received "));
    EXPECT_EQ(Count(last, "answered "), probed.size()) << last;
    if (c.dtls) {
      // One client address, a session on each port.
      EXPECT_NE(last.find(", sessions open " + std::to_string(probed.size()) + ", writes 0\n"), std::string::npos)
          << last;
    } else {
      // Without DTLS the writes follow directly on the send failures; the number of open sessions
      // appears in the DTLS case alone.
      EXPECT_TRUE(last.ends_with(", send failures 0, writes 0\n")) << last;
    }
    EXPECT_EQ(c.ports > 1, sim.Output().find("\nports ") != std::string::npos);
  }
}

TEST(LoadDeviceProgram, KeepsEachPutPerPortAndPathAndListsThem) {
  device::coap::Startup();
  LoadSim sim({"--listen", "127.0.0.1:0", "--ports", "2", "--control", "127.0.0.1:0", "--things", "100"});
  const uint16_t base = sim.Port();
  const uint16_t controlPort = sim.Port("control on ");
  ASSERT_TRUE(base != 0 && controlPort != 0) << sim.Output();
  const std::string first = std::to_string(base);
  const std::string second = std::to_string(base + 1);
  // With 100 things the indexes end at 99, so t/100 is refused. The rows run in order: the second
  // body for t/1 on the first port must come after the first one to show that it replaces it,
  // while the same path on the other port keeps its own.
  const struct Case {
    uint16_t port;
    std::string path;
    std::string body;
    uint8_t code;
  } cases[] = {
      {base, "t/1", "21.5", 0x44},
      {static_cast<uint16_t>(base + 1), "t/1", "22", 0x44},
      {base, "t/1/0", "a b", 0x44},
      {static_cast<uint16_t>(base + 1), "t/2", std::string("\x01\\\xc3\xa9", 4), 0x44},
      {static_cast<uint16_t>(base + 1), "t/3", "", 0x44},
      {base, "t/1", "23.5", 0x44},    // the last one wins
      {base, "t/100", "9", 0x84},     // no such thing: not kept
      {base, "s/1", "9", 0x84},
  };
  UdpClient udp;
  uint8_t token = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const std::optional<CoapMessage> answer = udp.Ask(c.port, Put(++token, c.path, c.body));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->code, c.code);
    EXPECT_EQ(answer->token, Bytes{token});
  }
  EXPECT_TRUE(IsTime(udp.Ask(base, Get(++token, "t/1")))) << "a GET still answers the time";
  ControlClient control(controlPort);
  ASSERT_TRUE(control.Connected());
  EXPECT_EQ(control.List("writes"), (std::vector<std::string>{
                                        first + " t/1 23.5",
                                        first + " t/1/0 a b",
                                        second + " t/1 22",
                                        second + " t/2 \\x01\\x5C\\xC3\\xA9",
                                        second + " t/3 ",
                                    }));
  const std::string counts = control.Ask("counts");
  // Counts accepted PUTs, not kept bodies: six were accepted, and the listing has five lines
  // because one replaced another. The two refused ones are counted apart.
  EXPECT_EQ(Count(counts, "writes "), 6u) << counts;
  EXPECT_EQ(Count(counts, "refused "), 2u) << counts;
  ASSERT_EQ(sim.Stop(), 0);
  // No datagram arrives between the counts command and the stop, so the exit line must repeat the
  // same numbers.
  EXPECT_NE(sim.Output().find(counts.substr(0, counts.find(", writes")) + ", writes 6\n"), std::string::npos)
      << "the exit line as before, the writes after it:\n"
      << sim.Output();
}

TEST(LoadDeviceProgram, SilenceKeepsAResourceOrAPortFromAnsweringForItsTime) {
  device::coap::Startup();
  struct Probe {
    uint16_t port;  // from the first
    std::string path;  // empty: a CoAP ping
  };
  // The answered probes mark the limits of each silence: another resource, the same path on the
  // other port, and t/1/0, which a silence of t/1 does not cover. A silent port keeps quiet even
  // to a ping, which names no path.
  const struct Case {
    const char* name;
    std::string command;  // the silence, {P} for the first port
    std::vector<Probe> silent;
    std::vector<Probe> answered;
    bool endEarly;  // ended by a silence of 0 s instead of waited out
  } cases[] = {
      {"one resource", "silence {P} t/1 1", {{0, "t/1"}}, {{0, "t/2"}, {1, "t/1"}, {0, "t/1/0"}}, false},
      {"a whole port", "silence {P+1} * 1", {{1, "t/1"}, {1, "t/7"}, {1, ""}}, {{0, "t/1"}}, false},
      {"ended by a silence of 0 s", "silence {P} t/1 600", {{0, "t/1"}}, {{0, "t/2"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new program for each case, so no rule or count is carried over from the case before.
    LoadSim sim({"--listen", "127.0.0.1:0", "--ports", "2", "--control", "127.0.0.1:0"});
    const uint16_t base = sim.Port();
    const uint16_t controlPort = sim.Port("control on ");
    ASSERT_TRUE(base != 0 && controlPort != 0) << sim.Output();
    ControlClient control(controlPort);
    std::string command = c.command;
    // Puts the real port in the place of the braces: {P} becomes the first port and {P+1} the
    // second. This has to wait until the program has started, as the kernel picks the ports.
    command.replace(command.find('{'), command.find('}') - command.find('{') + 1,
                    std::to_string(command.find("{P+1}") != std::string::npos ? base + 1 : base));
    const auto start = Steady::now();
    ASSERT_EQ(control.Ask(command), "ok");
    // Two clients, so that the silence can be checked as an empty socket. On a shared one, the
    // answers to the other probes would arrive there too.
    UdpClient silent;
    UdpClient answered;
    uint8_t token = 0;
    const auto request = [&](const Probe& probe) {
      // A ping has no token, so the counter goes into the low byte of its message id instead; the
      // reset that answers it repeats that id.
      return probe.path.empty() ? Bytes{0x40, 0, 0x12, ++token} : Get(++token, probe.path);
    };
    for (const Probe& probe : c.silent) silent.Send(base + probe.port, request(probe));
    for (const Probe& probe : c.answered) {
      SCOPED_TRACE(probe.path);
      EXPECT_TRUE(IsTime(answered.Ask(base + probe.port, request(probe))));
    }
    // The 300 ms listened for here must stay well below the 1 s the silences last, or an answer
    // after their end would be taken for one during them.
    EXPECT_FALSE(silent.Receive(kQuiet)) << "an answer while silent";
    if (c.endEarly) {
      // Repeats the command with its last word replaced: "... t/1 600" becomes "... t/1 0", which
      // ends the silence now.
      const std::string end = command.substr(0, command.rfind(' ')) + " 0";
      EXPECT_EQ(control.Ask(end), "ok");
    }
    // Answered again: asked until an answer comes.
    for (const Probe& probe : c.silent) {
      SCOPED_TRACE(probe.path.empty() ? "ping" : probe.path);
      bool answer = false;
      const auto deadline = Steady::now() + kLimit;
      while (!answer && Left(deadline) > 0) {
        // Requests sent during the silence are lost for good, so each round sends a new one with a
        // new token. An answer counts if it carries the latest token or, for a ping, the latest
        // message id. The inner loop reads until 100 ms pass without a message, which leaves the
        // socket empty for the next probe.
        silent.Send(base + probe.port, request(probe));
        while (const std::optional<CoapMessage> message = silent.ReceiveMessage(100ms)) {
          answer = answer || message->token == Bytes{token} ||
                   (message->type == MessageType::kReset && message->mid == (0x1200 | token));
        }
      }
      EXPECT_TRUE(answer);
      if (!c.endEarly) {
        // The start was taken before the command was sent, so an honest silence of 1 s ends at
        // least 1 s after it; 900 ms leaves some margin for the clocks.
        EXPECT_GE(Steady::now() - start, 900ms) << "answered before the silence was over";
      }
    }
    const std::string counts = control.Ask("counts");
    // Silenced datagrams are still counted as received but neither as answered nor as refused, so
    // the sum stays below the number received.
    EXPECT_GT(Count(counts, "received "), Count(counts, "answered ") + Count(counts, "refused ")) << counts;
  }
}

TEST(LoadDeviceProgram, GarbageAnswersAResourceWithNoNumber) {
  device::coap::Startup();
  LoadSim sim({"--listen", "127.0.0.1:0", "--ports", "2", "--control", "127.0.0.1:0", "--observe-every", "60000"});
  const uint16_t base = sim.Port();
  const uint16_t controlPort = sim.Port("control on ");
  ASSERT_TRUE(base != 0 && controlPort != 0) << sim.Output();
  ControlClient control(controlPort);
  const std::string first = std::to_string(base);
  const std::string second = std::to_string(base + 1);
  // In order: each step's command, then its probes.
  const struct Step {
    std::string command;
    uint16_t port;  // from the first
    std::string path;
    bool garbage;
  } steps[] = {
      {"garbage " + first + " t/1 on", 0, "t/1", true},
      {"", 0, "t/2", false},
      {"", 1, "t/1", false},
      {"garbage " + second + " * on", 1, "t/5", true},
      {"", 0, "t/5", false},
      {"garbage " + first + " t/1 off", 0, "t/1", false},
      {"garbage " + second + " * off", 1, "t/5", false},
  };
  UdpClient udp;
  uint8_t token = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command + " / " + std::to_string(step.port) + " " + step.path);
    if (!step.command.empty()) {
      ASSERT_EQ(control.Ask(step.command), "ok");
    }
    const std::optional<CoapMessage> answer = udp.Ask(base + step.port, Get(++token, step.path));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->code, 0x45);
    if (step.garbage) {
      EXPECT_EQ(Body(*answer), "garbage");
    } else {
      EXPECT_TRUE(IsTime(answer)) << Body(*answer);
    }
  }
  // An observation's first answer too.
  ASSERT_EQ(control.Ask("garbage " + first + " t/9 on"), "ok");
  // A registration is answered like a GET, so it must carry the garbage as well, and still have
  // its Observe option.
  const std::optional<CoapMessage> registered = udp.Ask(base, Observe({0x0B}, "t/9"));
  ASSERT_TRUE(registered);
  EXPECT_TRUE(registered->observe.has_value());
  EXPECT_EQ(Body(*registered), "garbage");
}

// Registers three observers, floods the resource of one and reads that one's notifications as they
// come. The others must hear nothing, and the program's own count must match the rate times the
// duration exactly.
TEST(LoadDeviceProgram, AFloodNotifiesTheResourcesObserversOnItsPortAtItsRate) {
  device::coap::Startup();
  const struct Case {
    uint32_t perSecond;
    double seconds;
  } cases[] = {{20000, 1}, {40, 0.5}};
  for (const Case& c : cases) {
    // 20,000 for the fast case and 40 x 0.5 = 20 for the slow one.
    const uint64_t total = static_cast<uint64_t>(c.perSecond * c.seconds);
    SCOPED_TRACE(std::to_string(c.perSecond) + " a second");
    LoadSim sim({"--listen", "127.0.0.1:0", "--ports", "2", "--control", "127.0.0.1:0", "--observe-every", "60000"});
    const uint16_t base = sim.Port();
    const uint16_t controlPort = sim.Port("control on ");
    ASSERT_TRUE(base != 0 && controlPort != 0) << sim.Output();
    ControlClient control(controlPort);
    // The flooded observer, and two that are not: the same path on the other port, another path.
    UdpClient flooded, samePathOtherPort, otherPath;
    const Bytes token = {0xF1, 0x00, 0xD0};
    // Each Ask also takes the first answer off the socket, so whatever arrives later on these
    // clients is a notification.
    ASSERT_TRUE(flooded.Ask(base + 1, Observe(token, "t/2")));
    ASSERT_TRUE(samePathOtherPort.Ask(base, Observe(token, "t/2")));
    ASSERT_TRUE(otherPath.Ask(base + 1, Observe(token, "t/3")));
    const auto start = Steady::now();
    ASSERT_EQ(control.Ask("flood " + std::to_string(base + 1) + " t/2 " + std::to_string(c.perSecond) + " " +
                          std::to_string(c.seconds)),
              "ok");
    uint64_t received = 0;
    uint32_t lastSequence = 0;
    bool ordered = true;
    bool theirs = true;
    // Read as they come, until all came or none came for a while.
    while (received < total) {
      // A gap of 3 s ends the reading, since lost datagrams would otherwise keep the loop waiting.
      // In the slow case the notifications are 25 ms apart, far below that.
      const std::optional<CoapMessage> notification = flooded.ReceiveMessage(3s);
      if (!notification) break;
      ++received;
      theirs = theirs && notification->type == MessageType::kNonConfirmable && notification->token == token &&
               IsTime(notification);
      // Strictly greater than the one before, starting from 0, so a repeated or reordered number
      // fails. Gaps are allowed, as UDP may lose some.
      ordered = ordered && notification->observe && *notification->observe > lastSequence;
      if (notification->observe) lastSequence = *notification->observe;
    }
    const double took = std::chrono::duration<double>(Steady::now() - start).count();
    std::cout << "[ flood    ] " << received << " of " << total << " notifications in " << took << " s\n";
    EXPECT_TRUE(theirs);
    EXPECT_TRUE(ordered) << "sequence numbers rise";
    // Half is enough here because the receive buffer can overflow at the fast rate. That the full
    // number was sent is checked below on the program's count, where loss on the way plays no
    // part.
    EXPECT_GE(received, total / 2) << "most arrive";
    EXPECT_LT(took, c.seconds + 10) << "the rate was reached, give or take";
    // Every one was sent, and no more.
    std::string counts;
    const auto deadline = Steady::now() + kLimit;
    // Reading can end before the flood does when datagrams were lost, so the count is asked for
    // until it reaches the total. The exact comparison afterwards also fails if notifications to
    // the other observers were sent.
    do {
      counts = control.Ask("counts");
    } while (Count(counts, "sent ") < total && Left(deadline) > 0);
    EXPECT_EQ(Count(counts, "sent "), total) << counts;
    // The 300 ms wait is spent on this client; the next two need just a look, as the same time has
    // passed for them.
    EXPECT_FALSE(samePathOtherPort.Receive(kQuiet)) << "the other port's observer of that path";
    EXPECT_FALSE(otherPath.Receive(0ms)) << "the observer of another path";
    EXPECT_FALSE(flooded.Receive(0ms)) << "back to the period";
  }
}

TEST(LoadDeviceProgram, StartsAgainOnTheSamePortsWithNothingKept) {
  device::coap::Startup();
  const struct Case {
    const char* name;
    std::vector<std::string> args;
    bool dtls;
  } cases[] = {
      {"plain, observe mode", {"--observe-every", "100"}, false},
      {"DTLS", kPsk, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Held by pointer, like the control client below, so that the test decides in which order the
    // program and the connection end.
    auto first = std::make_unique<LoadSim>(
        Args({"--listen", "127.0.0.1:0", "--ports", "3", "--control", "127.0.0.1:0"}, c.args));
    const uint16_t base = first->Port();
    const uint16_t controlPort = first->Port("control on ");
    ASSERT_TRUE(base != 0 && controlPort != 0) << first->Output();
    // State: a write, an observer or a session; and a control connection open at the end.
    UdpClient udp;
    UdpClient observer;
    auto control = std::make_unique<ControlClient>(controlPort);
    std::unique_ptr<DtlsClient> session;
    if (c.dtls) {
      session = std::make_unique<DtlsClient>(udp, base + 1);
      ASSERT_TRUE(session->Open());
      const std::optional<CoapMessage> put = session->Ask(Put(1, "t/1", "5"));
      ASSERT_TRUE(put);
      EXPECT_EQ(put->code, 0x44);
    } else {
      ASSERT_TRUE(udp.Ask(base + 2, Put(1, "t/1", "5")));
      ASSERT_TRUE(observer.Ask(base + 1, Observe({7}, "t/1")));
      // Waiting for one notification proves that the observer is really registered. Otherwise its
      // silence after the restart would prove nothing.
      ASSERT_TRUE(observer.ReceiveMessage()) << "notified";
    }
    EXPECT_EQ(control->List("writes").size(), 1u);
    // The order of these two steps matters. In TCP the side that closes first keeps the connection
    // in TIME_WAIT, so the program's end must go first for its control port to be the one in that
    // state when the second program binds it.
    first->Kill();
    control.reset();  // after the program's end: the port is left in TIME_WAIT

    const auto start = Steady::now();
    // Started with the port numbers the first run was given, not with 0, since clients must find
    // the device at the same addresses.
    LoadSim second(Args({"--listen", "127.0.0.1:" + std::to_string(base), "--ports", "3", "--control",
                         "127.0.0.1:" + std::to_string(controlPort)},
                        c.args));
    ASSERT_EQ(second.Line("listening on "), "127.0.0.1:" + std::to_string(base)) << second.Output();
    ASSERT_EQ(second.Line("control on "), "127.0.0.1:" + std::to_string(controlPort)) << second.Output();
    EXPECT_LT(Steady::now() - start, 10s) << "at once";
    ControlClient again(controlPort);
    EXPECT_EQ(again.List("writes"), std::vector<std::string>{});
    if (c.dtls) {
      // The client still believes its session is open and sends a record. The new program has no
      // keys for it, so no answer may come back.
      EXPECT_FALSE(session->Ask(Get(2, "t/1"), kQuiet)) << "the old session is gone";
      DtlsClient fresh(udp, base + 1);
      ASSERT_TRUE(fresh.Open());
      EXPECT_TRUE(IsTime(fresh.Ask(Get(3, "t/1"))));
    } else {
      // Takes away the notifications the first program had sent before it was killed. Left in the
      // queue, they would look as if the second program still knew the observer.
      while (observer.Receive(0ms)) {
      }
      EXPECT_FALSE(observer.Receive(kQuiet)) << "the old observer is gone";
      for (uint16_t i = 0; i < 3; ++i) EXPECT_TRUE(IsTime(udp.Ask(base + i, Get(static_cast<uint8_t>(i), "t/1"))));
    }
    const std::string counts = again.Ask("counts");
    // The counts belong to a process and start from 0 again. In the DTLS case the one open session
    // is that of the new client; the old one must not be counted.
    EXPECT_EQ(Count(counts, "sent "), 0u) << counts;
    EXPECT_EQ(Count(counts, "writes "), 0u) << counts;
    if (c.dtls) {
      EXPECT_EQ(Count(counts, "sessions open "), 1u) << counts;
    }
  }
}

TEST(LoadDeviceProgram, ControlAnswersEveryLineOfEveryConnection) {
  LoadSim sim({"--listen", "127.0.0.1:0", "--ports", "2", "--control", "127.0.0.1:0"});
  const uint16_t base = sim.Port();
  const uint16_t controlPort = sim.Port("control on ");
  ASSERT_TRUE(base != 0 && controlPort != 0) << sim.Output();
  const std::string first = std::to_string(base);
  // The rows run in order on one connection. "garb" has no line end, so it gets no answer until
  // the next write completes it to a garbage command. Several lines in one write are answered one
  // by one, and an empty line gets an error rather than silence, so a client can pair its lines
  // with the answers.
  const struct Case {
    std::string written;  // as sent, several lines or part of one
    std::vector<std::string> answers;
  } cases[] = {
      {"counts\n", {"received 0 datagrams, answered 0 GETs, refused 0, sent 0 notifications, send failures 0, writes 0"}},
      {"writes\r\nsilence " + first + " t/1 0\n", {".", "ok"}},
      {"garb", {}},
      {"age " + first + " * on\n", {"ok"}},
      {"silence " + std::to_string(base + 2) + " t/1 1\n",
       {"error not serving port " + std::to_string(base + 2) + " (ports " + first + "-" + std::to_string(base + 1) + ")"}},
      {"flood " + first + " t/1 10 1\n", {"error flood needs observe mode (--observe-every)"}},
      {"jump\n\n", {"error unknown command \"jump\" (writes, silence, garbage, flood, counts)", "error empty line"}},
  };
  // The second connection repeats the rows and must get the same answers. The counts line can stay
  // all zeros because control lines are not counted and the test sends no datagram.
  for (int connection = 0; connection < 2; ++connection) {
    SCOPED_TRACE("connection " + std::to_string(connection + 1));
    ControlClient control(controlPort);
    ASSERT_TRUE(control.Connected());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.written);
      control.Write(c.written);
      for (const std::string& answer : c.answers) EXPECT_EQ(control.ReadLine(), answer);
    }
  }
  ControlClient last(controlPort);
  // 5000 bytes without a line end go past the limit of 4096, so the error must come without
  // waiting for the end of the line. The connection is closed after it.
  last.Write(std::string(5000, 'x'));
  EXPECT_EQ(last.ReadLine(), "error line too long (at most 4096 bytes)");
  EXPECT_EQ(last.ReadLine(), std::nullopt) << "and the connection ends";
  EXPECT_EQ(sim.Stop(), 0);
}

// Each row is refused at the start: 65535 with two ports would need a port 65536, and 70000 is no
// port number at all.
TEST(LoadDeviceProgram, RefusesCommandLinesItCannotServe) {
  const struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--ports", "0"}, "--ports"},
      {{"--listen", "127.0.0.1:65535", "--ports", "2"}, "goes beyond port 65535"},
      {{"--control", "nowhere"}, "--control must be an IPv4 HOST:PORT"},
      {{"--control", "127.0.0.1:70000"}, "--control must be an IPv4 HOST:PORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    LoadSim sim(c.args);
    // No signal is sent, so the program must end by itself, with status 2. One that started
    // serving instead would run into the limit and give -1.
    EXPECT_EQ(sim.Wait(), 2);
    EXPECT_NE(sim.Output().find(c.message), std::string::npos) << sim.Output();
  }
}

}  // namespace

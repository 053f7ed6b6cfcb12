// The load tools: the load device's answers to CoAP datagrams and its DTLS server, and the
// setup commands of the gateway simulator's load mode.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/gatewaysim/load_gateway.h"
#include "device/coap/dtls_session.h"
#include "device/coap/message.h"
#include "tools/loadsim/coap_answer.h"
#include "tools/loadsim/dtls_peers.h"

namespace {

using tools::loadsim::AnswerDatagram;
using tools::loadsim::Answered;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kNow = 1'797'000'000'123'456;

// A CoAP message: version 1, `type`, `code`, message id 0x1234, `token`, then Uri-Path options.
Bytes Message(uint8_t type, uint8_t code, const Bytes& token, const std::vector<std::string>& path) {
  Bytes out;
  out.reserve(256);
  for (uint8_t byte : {static_cast<uint8_t>(0x40 | type << 4 | token.size()), code, uint8_t{0x12}, uint8_t{0x34}}) {
    out.push_back(byte);
  }
  for (uint8_t byte : token) out.push_back(byte);
  unsigned previous = 0;
  for (const auto& segment : path) {
    const unsigned delta = 11 - previous;
    previous = 11;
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

struct AnswerCase {
  const char* name;
  Bytes request;
  Answered kind;
  uint8_t code;  // of the reply, when there is one
};

TEST(LoadDeviceAnswer, AnswersEachKindOfDatagram) {
  const Bytes token = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<AnswerCase> cases = {
      {"get of a thing", Message(0, 1, token, {"t", "7"}), Answered::kContent, 0x45},
      {"get below a thing", Message(0, 1, token, {"t", "7", "3"}), Answered::kContent, 0x45},
      {"get with a short token", Message(0, 1, {9}, {"t", "0"}), Answered::kContent, 0x45},
      {"index beyond the things", Message(0, 1, token, {"t", "10"}), Answered::kNotFound, 0x84},
      {"index not a number", Message(0, 1, token, {"t", "x1"}), Answered::kNotFound, 0x84},
      {"other first segment", Message(0, 1, token, {"s", "1"}), Answered::kNotFound, 0x84},
      {"no index", Message(0, 1, token, {"t"}), Answered::kNotFound, 0x84},
      {"long segment", Message(0, 1, token, {"t", "0", std::string(20, 'a')}), Answered::kContent, 0x45},
      {"put", Message(0, 3, token, {"t", "1"}), Answered::kMethodNotAllowed, 0x85},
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
    uint8_t out[tools::loadsim::kMaxReplySize];
    const auto reply = AnswerDatagram(c.request.data(), c.request.size(), 10, kNow, out, sizeof(out));
    EXPECT_EQ(reply.kind, c.kind);
    if (c.kind == Answered::kNone) {
      EXPECT_EQ(reply.size, 0u);
      continue;
    }
    ASSERT_GE(reply.size, 4u);
    EXPECT_EQ(out[1], c.code);
    EXPECT_EQ(out[2], c.request[2]);  // message id echoed
    EXPECT_EQ(out[3], c.request[3]);
    if (c.kind == Answered::kReset) {
      EXPECT_EQ(out[0], 0x70);
      EXPECT_EQ(reply.size, 4u);
      continue;
    }
    const size_t tokenLength = c.request[0] & 0x0F;
    EXPECT_EQ(out[0], 0x60 | tokenLength);  // a piggy-backed acknowledgement
    EXPECT_EQ(Bytes(out + 4, out + 4 + tokenLength), Bytes(c.request.begin() + 4, c.request.begin() + 4 + tokenLength));
    if (c.kind == Answered::kContent) {
      ASSERT_GE(reply.size, 6 + tokenLength);
      EXPECT_EQ(out[4 + tokenLength], 0xC0);  // Content-Format text/plain
      EXPECT_EQ(out[5 + tokenLength], 0xFF);
      EXPECT_EQ(std::string(out + 6 + tokenLength, out + reply.size), std::to_string(kNow));
    } else {
      EXPECT_EQ(reply.size, 4 + tokenLength);
    }
  }
}

TEST(LoadDeviceAnswer, ServesEveryIndexWithoutALimitAndNeedsRoomForTheReply) {
  const Bytes request = Message(0, 1, {1}, {"t", "123456789"});
  uint8_t out[tools::loadsim::kMaxReplySize];
  EXPECT_EQ(AnswerDatagram(request.data(), request.size(), 0, kNow, out, sizeof(out)).kind, Answered::kContent);
  EXPECT_EQ(AnswerDatagram(request.data(), request.size(), 0, kNow, out, 10).size, 0u);
}

// A GET of t/3 with an Observe option of `observe` (0 or 1: an empty or one-byte value).
Bytes ObserveGet(const Bytes& token, int observe) {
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
    const auto reply =
        AnswerDatagram(request.data(), request.size(), 10, kNow, out, sizeof(out), c.observeMode ? &sequence : nullptr);
    EXPECT_EQ(reply.kind, Answered::kContent);
    EXPECT_EQ(reply.observe, c.observe);
    const auto message = device::coap::ParseMessage({out, reply.size});
    ASSERT_TRUE(message);
    EXPECT_EQ(message->observe, c.answered);
    EXPECT_EQ(std::string(message->payload.begin(), message->payload.end()), std::to_string(kNow));
  }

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
    const size_t at = 1 + index * 5;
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
      EXPECT_EQ(fields.contains("observe") && fields.at("observe").bool_value(), observe);
    }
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
  std::unique_ptr<DtlsPeers> server = DtlsPeers::New("bench-agent", "bench-psk-key");
  ASSERT_TRUE(server);
  device::coap::Security security;
  security.mode = device::coap::Security::Mode::kPsk;
  security.identity = "bench-agent";
  security.key = "bench-psk-key";
  auto made = DtlsSession::New(security);
  ASSERT_FALSE(made.error()) << made.error().Text();
  DtlsSession& client = **made;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(0x7f000001);
  peer.sin_port = htons(40000);
  const DtlsPeers::Answer answer = [](const uint8_t*, size_t, uint8_t*, size_t) -> size_t { return 0; };
  // Hands the client's flight to the server and the server's answer back; the answer's datagrams.
  auto exchange = [&] {
    std::vector<DtlsPeers::Outgoing> replies;
    for (const Datagram& d : client.TakeOutgoing()) server->OnDatagram(peer, d.data(), d.size(), answer, replies);
    for (const auto& reply : replies) {
      client.OnDatagram({reinterpret_cast<const uint8_t*>(reply.datagram.data()), reply.datagram.size()}, {});
    }
    return replies.size();
  };

  client.Start({});
  EXPECT_EQ(exchange(), 1u) << "a HelloVerifyRequest";
  EXPECT_EQ(server->Sessions(), 0u);
  for (int flight = 0; flight < 4 && !client.Open(); ++flight) exchange();
  ASSERT_TRUE(client.Open()) << client.Failure().Text();
  EXPECT_EQ(server->Sessions(), 1u);
  EXPECT_EQ(server->Handshakes(), 1u);
}

}  // namespace

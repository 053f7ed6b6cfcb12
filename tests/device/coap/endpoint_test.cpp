// The loop's shared sockets: what reaches a connection (by the sender's address, then the
// token or message id it claimed), an ICMP error among many peers, where the pool puts a
// hundred thousand things on one address, and the message-id rule each socket keeps.
#include "device/coap/udp_endpoint.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/coap/connection.h"
#include "device/coap/message.h"
#include "device/coap/transport.h"
#include "tests/support/coap_profiles.h"

namespace device::coap {
namespace {

using namespace std::chrono_literals;

// A UDP socket on 127.0.0.1 that the test drives by hand: what it receives, what it sends.
class Peer {
 public:
  Peer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Peer() { Close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next message within `limit`, skipping none.
  std::optional<Message> Receive(std::chrono::milliseconds limit = 2000ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    uint8_t buffer[2048];
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) return std::nullopt;
    return ParseMessage(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
  }
  void SendTo(uint16_t port, const Datagram& datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

Request Get() {
  Request request;
  request.path = "temp";
  return request;
}

std::shared_ptr<Connection> Dial(EventLoop& loop, const Peer& peer) {
  auto dialled = Connection::Dial(loop, tests::support::FastCoap(), peer.Address());
  EXPECT_FALSE(dialled.error()) << dialled.error().Text();
  return dialled.value_or(nullptr);
}

// A response of `type` with `mid` and `token`, carrying "21.5".
Datagram Answer(MessageType type, uint16_t mid, const std::vector<uint8_t>& token) {
  static const std::string payload = "21.5";
  OutgoingMessage message;
  message.type = type;
  message.code = codes::kContent;
  message.mid = mid;
  message.token = token;
  message.payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  return Encode(message);
}

// Who answers a request of the first of two connections to device A (a third connection goes
// to device B), and what the answer carries.
TEST(EndpointTest, AnAnswerCountsOnlyFromTheRequestsAddressWithItsTokenOrMessageId) {
  enum class From { kDevice, kOtherDevice, kStranger, kDeviceFromAnotherPort };
  struct Case {
    const char* name;
    From from;
    MessageType type;
    bool requestsToken;  // otherwise another token
    bool answered;       // the request gets the answer
    bool reset;          // the sender gets a reset
  } cases[] = {
      {"the device, piggy-backed", From::kDevice, MessageType::kAcknowledgement, true, true, false},
      {"the device, a separate response", From::kDevice, MessageType::kConfirmable, true, true, false},
      {"the device, another token", From::kDevice, MessageType::kConfirmable, false, false, true},
      {"another device with the request's token", From::kOtherDevice, MessageType::kConfirmable, true, false, true},
      {"another device acknowledging its id", From::kOtherDevice, MessageType::kAcknowledgement, true, false, false},
      {"a stranger with the request's token", From::kStranger, MessageType::kConfirmable, true, false, true},
      {"the device from another port", From::kDeviceFromAnotherPort, MessageType::kConfirmable, true, false, true},
  };
  EventLoop loop("test-io");
  Peer deviceA, deviceB;
  auto first = Dial(loop, deviceA);
  auto second = Dial(loop, deviceA);
  auto other = Dial(loop, deviceB);
  ASSERT_TRUE(first && second && other);
  const uint16_t agentPort = first->LocalPortForTesting();
  EXPECT_EQ(second->LocalPortForTesting(), agentPort);
  EXPECT_EQ(other->LocalPortForTesting(), agentPort) << "one socket for both devices";

  uint16_t nextMid = 0x7000;  // each case's own: a repeated id would be a repetition
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<RequestResult> result;
    first->Submit(Get(), 400ms, [&result](RequestResult r) { result.set_value(std::move(r)); });
    const std::optional<Message> request = deviceA.Receive();
    ASSERT_TRUE(request);
    std::vector<uint8_t> token = request->token;
    if (!c.requestsToken) token[0] ^= 0xFF;
    Peer stranger;
    Peer* sender = c.from == From::kDevice        ? &deviceA
                   : c.from == From::kOtherDevice ? &deviceB
                                                  : &stranger;
    const uint16_t mid = c.type == MessageType::kAcknowledgement ? request->mid : nextMid++;
    sender->SendTo(agentPort, Answer(c.type, mid, token));
    if (c.answered && c.type == MessageType::kConfirmable) {
      std::optional<Message> ack;
      do {
        ack = deviceA.Receive();  // after the request's repetitions, if any
      } while (ack && ack->type == MessageType::kConfirmable);
      ASSERT_TRUE(ack);
      EXPECT_EQ(ack->type, MessageType::kAcknowledgement);
    }
    if (c.reset) {
      std::optional<Message> reply;
      do {
        reply = sender->Receive(1000ms);  // the device may get the request's repetitions first
      } while (reply && reply->type == MessageType::kConfirmable);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->type, MessageType::kReset);
      EXPECT_EQ(reply->mid, mid);
    }
    auto got = result.get_future();
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    RequestResult r = got.get();
    EXPECT_EQ(r.ok(), c.answered) << (r.ok() ? "answered" : r.error().Text());
    if (c.answered) {
      EXPECT_EQ(r->BodyText(), "21.5");
    }
    // What the device still gets (repetitions of an unanswered request) is not the next case's.
    while (deviceA.Receive(50ms)) {
    }
  }
  for (auto& connection : {first, second, other}) connection->Close({});
}

size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A thousand devices behind one socket: the one whose port is closed fails at once as gone,
// while the requests to the others (which never answer) are still waiting.
TEST(EndpointTest, AnIcmpErrorFailsOnlyTheRequestToItsDestination) {
  constexpr int kPeers = 1000;
  EventLoop loop("test-io");
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<std::shared_ptr<Connection>> connections;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<Peer>());
    connections.push_back(Dial(loop, *peers.back()));
    ASSERT_TRUE(connections.back());
  }
  const int closed = kPeers / 2;
  peers[closed]->Close();
  std::vector<std::promise<RequestResult>> results(kPeers);
  std::vector<std::future<RequestResult>> futures;
  for (auto& promise : results) futures.push_back(promise.get_future());
  for (int i = 0; i < kPeers; ++i) {
    connections[i]->Submit(Get(), 10s, [&results, i](RequestResult r) { results[i].set_value(std::move(r)); });
  }
  ASSERT_EQ(futures[closed].wait_for(5s), std::future_status::ready);
  const RequestResult refused = futures[closed].get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "connection refused");
  EXPECT_EQ(agentkit::CodeOf(refused.error()), agentkit::Code::kUnavailable);
  for (int i = 0; i < kPeers; ++i) {
    if (i == closed) continue;
    EXPECT_EQ(futures[i].wait_for(0s), std::future_status::timeout) << "peer " << i << " failed too";
  }
  EXPECT_LT(OpenDescriptors(), static_cast<size_t>(kPeers) + 100) << "a socket per peer on the agent's side";
  for (auto& connection : connections) connection->Close({});
}

// The message ids towards one address at a given request rate, on a simulated clock: an id is
// never used again within the exchange lifetime, and requests beyond the rule's rate wait.
TEST(MessageLayerTest, NoIdIsUsedAgainWithinTheExchangeLifetime) {
  struct Case {
    double perSecond;
  } cases[] = {{50}, {200}, {248}, {1000}, {20000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.perSecond);
    MessageLayer messages;
    messages.nextMid = 40000;
    const TimePoint start = TimePoint{} + std::chrono::hours(1);
    TimePoint now = start;
    const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / c.perSecond));
    std::vector<std::optional<TimePoint>> lastUse(65536);
    size_t taken = 0;
    while (now < start + 1200s) {
      if (const std::optional<TimePoint> until = messages.BlockedUntil(now, MessageLayer::kLookahead)) {
        ASSERT_GT(*until, now);
        now = *until;
        continue;
      }
      const uint16_t mid = messages.TakeMid(now);
      if (lastUse[mid]) {
        ASSERT_GE(now - *lastUse[mid], MessageLayer::kExchangeLifetime) << "id " << mid;
      }
      lastUse[mid] = now;
      ++taken;
      now += step;
    }
    const double rate = static_cast<double>(taken) / 1200.0;
    EXPECT_LE(rate, std::min(c.perSecond, MessageLayer::kIdsPerSecond) * 1.01 + 4096.0 / 1200.0);
    EXPECT_GE(rate, std::min(c.perSecond, MessageLayer::kIdsPerSecond) * 0.9);
  }
}

// Not a connection: a client that only holds its place.
// The discard port of this host: placements that send nothing need an address, not a device.
PeerAddress DiscardPeer() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(9);
  return PeerAddress::From(reinterpret_cast<sockaddr*>(&address), sizeof(address));
}

Security Psk() {
  Security psk;
  psk.mode = Security::Mode::kPsk;
  psk.identity = "agent";
  psk.key = "key";
  return psk;
}

struct Holder : Transport::Client {
  void OnDatagram(std::span<const uint8_t>, const Header&) override {}
  void OnFailure(const agentkit::Error&) override {}
  void OnReady(const agentkit::Error&) override {}
  void OnReopened() override {}
  void OnStopped() override {}
};

// A connection opened again at once: a plain one keeps its socket (and the message ids it
// used); a secured one starts its session from a socket the device has not heard lately, since
// the device may still keep the session of the last one (its close_notify lost) and would
// ignore a ClientHello from that port.
TEST(EndpointPoolTest, ASecuredConnectionOpenedAgainStartsFromAPortTheDeviceHasNotHeardLately) {
  struct Case {
    const char* name;
    bool secured;
    bool samePort;
  };
  for (const Case& c : {Case{"plain", false, true}, Case{"secured", true, false}}) {
    SCOPED_TRACE(c.name);
    EventLoop loop("test-io");
    loop.Run([&] {
      loop.AssertOnThread();
      const PeerAddress peer = DiscardPeer();
      const Security security = c.secured ? Psk() : Security{};
      auto pool = EndpointPool::Of(loop);
      const UdpEndpoint* first = nullptr;
      {
        auto placed = pool->Place(peer, security, 1, Settings{});
        ASSERT_TRUE(placed.ok()) << placed.error().Text();
        auto holder = std::make_shared<Holder>();
        placed.value()->Join(holder, 1);
        first = &placed.value()->Endpoint();
      }  // the last reference goes: the socket still remembers the device
      auto again = pool->Place(peer, security, 1, Settings{});
      ASSERT_TRUE(again.ok()) << again.error().Text();
      EXPECT_EQ(&again.value()->Endpoint() == first, c.samePort);
    });
  }
}

// A hundred thousand things polled every 10 s, all at one address (a gateway device, or the
// benchmarks' load device): 10,000 requests a second, spread over sockets so that none asks
// the address more often than its message ids allow; different security gets its own socket.
TEST(EndpointPoolTest, AHundredThousandThingsAtOneAddressKeepTheMessageIdRule) {
  constexpr int kThings = 100000;
  constexpr double kRate = 0.1;  // one property every 10 s
  EventLoop loop("test-io");
  const size_t before = OpenDescriptors();
  std::vector<std::shared_ptr<Holder>> holders;
  std::vector<std::shared_ptr<Transport>> transports;
  size_t endpoints = 0;
  loop.Run([&] {
    loop.AssertOnThread();
    const PeerAddress peer = DiscardPeer();
    auto pool = EndpointPool::Of(loop);
    for (int i = 0; i < kThings; ++i) {
      auto placed = pool->Place(peer, Security{}, kRate, Settings{});
      ASSERT_TRUE(placed.ok()) << placed.error().Text();
      holders.push_back(std::make_shared<Holder>());
      placed.value()->Join(holders.back(), kRate);
      transports.push_back(placed.value());
    }
    auto secured = pool->Place(peer, Psk(), kRate, Settings{});
    ASSERT_TRUE(secured.ok());
    for (const auto& transport : transports) {
      EXPECT_NE(&transport->Endpoint(), &secured.value()->Endpoint()) << "a session beside plain traffic";
    }
    transports.push_back(secured.value());
    endpoints = pool->Endpoints();
  });
  std::sort(transports.begin(), transports.end());
  transports.erase(std::unique(transports.begin(), transports.end()), transports.end());
  const size_t needed = static_cast<size_t>(std::ceil(kThings * kRate / EndpointPool::kBudget));
  EXPECT_EQ(transports.size(), needed + 1);
  EXPECT_EQ(endpoints, needed + 1);
  for (const auto& transport : transports) EXPECT_LE(transport->Load(), EndpointPool::kBudget + 1e-6);
  EXPECT_LE(OpenDescriptors() - before, needed + 1);
  EXPECT_LT(needed + 1, 100u) << "fewer than a hundred descriptors";
  loop.Run([&] {
    transports.clear();
    holders.clear();
  });
}

}  // namespace
}  // namespace device::coap

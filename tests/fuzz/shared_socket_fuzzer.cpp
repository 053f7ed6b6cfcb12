// Fuzz target: the inbound path of a shared socket, from recvmmsg to the exchanges. Three
// connections on one socket of the agent: two share the transport of device A, one has device
// B, and the first also listens for notifications of a token of its own. The input is a script
// of datagrams sent to the agent's socket over loopback (from A, from B, from another port of
// A's host, or from a stranger's port), each with the message id and token of the request last
// sent to that device when the script says so, and of moves of the clock.
//
// Beyond "no crash, no hang": every request completes exactly once (by an answer, a failure,
// its time running out, or the close at the end).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agentkit/runtime/time_source.h"
#include "device/coap/connection.h"
#include "device/coap/message.h"
#include "device/coap/settings.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using device::coap::Connection;
using device::coap::EventLoop;

// A UDP socket on 127.0.0.1 that stands for a device or another sender.
struct Peer {
  Peer() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Peer() { ::close(fd); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Keeps the last datagram the agent sent here.
  void Drain() {
    std::array<uint8_t, 2048> buffer{};
    for (;;) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n < 0) return;
      last.assign(buffer.begin(), buffer.begin() + n);
    }
  }
  void SendTo(uint16_t agentPort, const std::vector<uint8_t>& datagram) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(agentPort);
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }

  int fd = -1;
  uint16_t port = 0;
  std::vector<uint8_t> last;
};

struct Tally {
  bool closing = false;  // no request follows the close
  int submitted = 0;
  std::vector<int> completions;  // per request, in submission order
};

constexpr int kMaxRequests = 24;

void SubmitNext(const std::shared_ptr<Connection>& conn, const std::shared_ptr<Tally>& tally) {
  if (tally->closing || tally->submitted >= kMaxRequests) return;
  const int index = tally->submitted++;
  tally->completions.push_back(0);
  device::coap::Request request;
  request.path = "r";
  std::weak_ptr<Connection> weak = conn;
  conn->Submit(std::move(request), std::chrono::seconds(40), [tally, index, weak](device::coap::RequestResult) {
    if (++tally->completions[index] > 1) std::abort();
    if (auto held = weak.lock()) SubmitNext(held, tally);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  device::coap::Startup();
  fuzz::Input input(data, size);
  agentkit::runtime::ManualTime time;
  auto tally = std::make_shared<Tally>();
  Peer deviceA;
  Peer deviceB;
  Peer otherPortOfA;
  Peer stranger;
  {
    EventLoop loop("fuzz-io", time);
    device::coap::Settings settings;
    std::vector<std::shared_ptr<Connection>> connections;
    for (const Peer* device : {&deviceA, &deviceA, &deviceB}) {
      auto dialled = Connection::Dial(loop, settings, device->Address());
      if (!dialled.ok()) return 0;
      connections.push_back(std::move(dialled).value());
    }
    const uint16_t agentPort = connections[0]->LocalPortForTesting();
    const device::coap::MessageToken listened = {9, 9, 9, 9};
    loop.Run([&] {
      loop.AssertOnThread();
      connections[0]->Listen(listened, [](const device::coap::Message&) {});
      for (const auto& conn : connections) SubmitNext(conn, tally);
    });
    // A turn's datagrams leave at its end; a second visit sees them gone.
    auto settle = [&] {
      loop.Run([] {});
      loop.Run([] {});
      deviceA.Drain();
      deviceB.Drain();
    };
    settle();

    while (!input.Done()) {
      const uint8_t op = input.Byte();
      if (op % 4 == 3) {
        time.Advance(std::chrono::milliseconds(input.Uint(2) * 16));
        settle();
        continue;
      }
      const Peer* senders[] = {&deviceA, &deviceB, &otherPortOfA, &stranger};
      const Peer& sender = *senders[input.Byte() % 4];
      std::span<const uint8_t> bytes = input.Take(input.Byte() % 64);
      std::vector<uint8_t> datagram(bytes.begin(), bytes.end());
      // Copy the header of what the agent last sent to A or B (its message id and token), so
      // the datagram reaches an exchange instead of being dropped as unknown.
      const Peer& copied = (op & 4) ? deviceB : deviceA;
      if ((op & 8) && copied.last.size() >= 4) {
        const size_t tokenLength = std::min<size_t>(copied.last[0] & 0x0f, copied.last.size() - 4);
        std::vector<uint8_t> header(copied.last.begin(), copied.last.begin() + 4 + tokenLength);
        header[0] = static_cast<uint8_t>(0x40 | ((op >> 4) & 0x3) << 4 | tokenLength);  // version 1, a type
        header[1] = (op & 0x40) ? 0x45 : static_cast<uint8_t>(datagram.empty() ? 0 : datagram[0]);
        datagram.insert(datagram.begin(), header.begin(), header.end());
      }
      sender.SendTo(agentPort, datagram);
      settle();
    }
    time.Advance(std::chrono::minutes(2));
    settle();
    loop.Run([&] { tally->closing = true; });
    for (const auto& conn : connections) conn->Close(agentkit::Error::New("fuzz input ended"));
    settle();
    loop.Stop();
  }
  for (int completions : tally->completions) {
    if (completions != 1) std::abort();
  }
  return 0;
}

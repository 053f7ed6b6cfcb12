// dtls-session-bench: what one DTLS-PSK client session of the agent costs, measured in-process.
// N DtlsSession clients handshake (cookie exchange included) with the load device's DTLS server
// over memory, then each makes one CoAP exchange; all N stay open until the end. Prints the
// client's thread CPU time per handshake and its glibc heap per established session (only the
// client's calls are counted), then the server's the same way. A benchmark: it prints figures
// and asserts nothing.
#include <arpa/inet.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "device/coap/dtls_session.h"
#include "tools/loadsim/dtls_peers.h"

namespace {

using device::coap::Datagram;
using device::coap::DtlsSession;
using device::coap::Security;
using device::coap::TimePoint;

double ThreadCpuMicros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Bytes in use on the heap, the large blocks glibc maps on their own included.
long long Heap() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long long>(info.uordblks + info.hblkhd);
}

// The client's share: the heap it kept and the CPU it spent inside the measured calls.
struct Meter {
  long long heap = 0;
  double cpuMicros = 0;
  template <typename F>
  auto Measure(F&& f) {
    const long long heapBefore = Heap();
    const double cpuBefore = ThreadCpuMicros();
    auto result = f();
    cpuMicros += ThreadCpuMicros() - cpuBefore;
    heap += Heap() - heapBefore;
    return result;
  }
};

size_t Ack(const uint8_t* in, size_t size, uint8_t* out, size_t capacity) {
  if (size < 4 || capacity < 4) return 0;
  out[0] = 0x60;  // ACK, no token
  out[1] = 0x45;  // 2.05 Content
  out[2] = in[2];
  out[3] = in[3];
  return 4;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"dtls-session-bench: CPU per DTLS-PSK handshake and heap per session of the agent's client"};
  int sessions = 1000;
  int rounds = 3;
  app.add_option("--sessions", sessions, "sessions held open at once (1000)")->check(CLI::PositiveNumber);
  app.add_option("--rounds", rounds, "rounds, each with new sessions (3)")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  Security security;
  security.mode = Security::Mode::kPsk;
  security.identity = "bench-agent";
  security.key = "bench-psk-key";
  const tools::loadsim::DtlsPeers::Answer answer = Ack;
  const std::vector<uint8_t> get = {0x40, 0x01, 0x12, 0x34};

  for (int round = 0; round < rounds; ++round) {
    std::unique_ptr<tools::loadsim::DtlsPeers> server = tools::loadsim::DtlsPeers::New("bench-agent", "bench-psk-key");
    if (!server) {
      std::fprintf(stderr, "cannot make the DTLS server\n");
      return 1;
    }
    Meter handshake;
    Meter exchange;
    Meter serving;  // the server's share of the handshakes
    std::vector<std::unique_ptr<DtlsSession>> clients;
    clients.reserve(static_cast<size_t>(sessions));
    int failed = 0;
    const TimePoint now{};
    for (int i = 0; i < sessions; ++i) {
      sockaddr_in peer{};
      peer.sin_family = AF_INET;
      peer.sin_addr.s_addr = htonl(0x0a000000u + static_cast<uint32_t>(i));
      peer.sin_port = htons(40000);
      std::unique_ptr<DtlsSession> client = handshake.Measure([&] {
        auto made = DtlsSession::New(security);
        std::unique_ptr<DtlsSession> s = made.ok() ? std::move(made).value() : nullptr;
        if (s) s->Start(now);
        return s;
      });
      if (!client) return 1;
      // Flights go back and forth until the session opens or nothing more is said.
      for (int turn = 0; turn < 16 && client->GetState() == DtlsSession::State::kHandshaking; ++turn) {
        std::vector<Datagram> flight = handshake.Measure([&] { return client->TakeOutgoing(); });
        if (flight.empty()) break;
        std::vector<tools::loadsim::DtlsPeers::Outgoing> replies;
        serving.Measure([&] {
          for (const Datagram& d : flight) server->OnDatagram(peer, d.data(), d.size(), answer, replies);
          return 0;
        });
        for (const auto& reply : replies) {
          handshake.Measure([&] {
            client->OnDatagram({reinterpret_cast<const uint8_t*>(reply.datagram.data()), reply.datagram.size()}, now);
            return 0;
          });
        }
      }
      if (!client->Open()) {
        ++failed;
        continue;
      }
      std::vector<Datagram> records = exchange.Measure([&] {
        (void)client->Write(get);
        return client->TakeOutgoing();
      });
      std::vector<tools::loadsim::DtlsPeers::Outgoing> replies;
      for (const Datagram& d : records) server->OnDatagram(peer, d.data(), d.size(), answer, replies);
      for (const auto& reply : replies) {
        exchange.Measure([&] {
          client->OnDatagram({reinterpret_cast<const uint8_t*>(reply.datagram.data()), reply.datagram.size()}, now);
          return client->TakeReceived().size();
        });
      }
      clients.push_back(std::move(client));
    }
    const double open = static_cast<double>(clients.size());
    std::printf(
        "round %d: %zu sessions open, %d failed; client per handshake %.1f us CPU; per established session "
        "%.1f KB heap (%.1f KB after the handshake, %.1f KB more after one exchange); server per handshake %.1f us "
        "CPU, %.1f KB heap per session\n",
        round + 1, clients.size(), failed, handshake.cpuMicros / std::max(open, 1.0),
        static_cast<double>(handshake.heap + exchange.heap) / 1024.0 / std::max(open, 1.0),
        static_cast<double>(handshake.heap) / 1024.0 / std::max(open, 1.0),
        static_cast<double>(exchange.heap) / 1024.0 / std::max(open, 1.0), serving.cpuMicros / std::max(open, 1.0),
        static_cast<double>(serving.heap) / 1024.0 / std::max(open, 1.0));
  }
  return 0;
}

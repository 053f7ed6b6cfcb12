// coap-load-sim: thousands of CoAP devices on one UDP port and one thread, for load benches.
// Every confirmable GET of t/<index> is answered at once with the wall-clock time in
// microseconds (see coap_answer.h). Prints "listening on HOST:PORT" when ready and a line of
// counts on exit. With --psk-identity and --psk-key it serves DTLS-PSK instead (one session per
// client address, see dtls_peers.h). Ends with status 0 on SIGINT or SIGTERM, 1 when the address cannot be used,
// 2 on a command-line error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/loadsim/coap_answer.h"
#include "tools/loadsim/dtls_peers.h"

namespace {

// Datagrams taken and sent per system call.
constexpr unsigned kBatch = 64;
// Requests of thousands of devices polled at the same moment arrive together.
constexpr int kSocketBuffer = 8 << 20;

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool ParseListen(const std::string& listen, sockaddr_in* address) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = listen.substr(0, colon);
  const std::string port = listen.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const int number = std::stoi(port);
  if (number > 65535) return false;
  std::memset(address, 0, sizeof(*address));
  address->sin_family = AF_INET;
  address->sin_port = htons(static_cast<uint16_t>(number));
  return inet_pton(AF_INET, host.empty() ? "0.0.0.0" : host.c_str(), &address->sin_addr) == 1;
}

struct Counts {
  uint64_t received = 0;
  uint64_t content = 0;
  uint64_t refused = 0;  // error answers and resets
  uint64_t sendFailures = 0;
};

// Takes every datagram waiting on `fd` and answers it through the DTLS sessions of `dtls`;
// returns when the socket is empty.
void ServeDtls(int fd, uint64_t things, tools::loadsim::DtlsPeers& dtls, Counts& counts) {
  static std::array<uint8_t, 65536> input;
  std::vector<tools::loadsim::DtlsPeers::Outgoing> out;
  const auto answer = [&](const uint8_t* in, size_t size, uint8_t* reply, size_t capacity) -> size_t {
    const tools::loadsim::Reply r = tools::loadsim::AnswerDatagram(in, size, things, NowMicros(), reply, capacity);
    if (r.size == 0) return 0;
    if (r.kind == tools::loadsim::Answered::kContent) {
      ++counts.content;
    } else {
      ++counts.refused;
    }
    return r.size;
  };
  for (int batch = 0; batch < 256; ++batch) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const ssize_t n = recvfrom(fd, input.data(), input.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer), &length);
    if (n < 0) return;
    ++counts.received;
    out.clear();
    dtls.OnDatagram(peer, input.data(), static_cast<size_t>(n), answer, out);
    for (const auto& datagram : out) {
      if (sendto(fd, datagram.datagram.data(), datagram.datagram.size(), 0,
                 reinterpret_cast<const sockaddr*>(&datagram.peer), sizeof datagram.peer) < 0) {
        ++counts.sendFailures;
      }
    }
  }
}

// Takes every datagram waiting on `fd` and answers it; returns when the socket is empty.
void Serve(int fd, uint64_t things, Counts& counts) {
  static std::array<std::array<uint8_t, 1500>, kBatch> inputs;
  static std::array<std::array<uint8_t, tools::loadsim::kMaxReplySize>, kBatch> outputs;
  static std::array<sockaddr_in, kBatch> peers;
  static std::array<iovec, kBatch> inVecs, outVecs;
  static std::array<mmsghdr, kBatch> inMessages, outMessages;
  for (;;) {
    for (unsigned i = 0; i < kBatch; ++i) {
      inVecs[i] = {inputs[i].data(), inputs[i].size()};
      inMessages[i] = {};
      inMessages[i].msg_hdr.msg_iov = &inVecs[i];
      inMessages[i].msg_hdr.msg_iovlen = 1;
      inMessages[i].msg_hdr.msg_name = &peers[i];
      inMessages[i].msg_hdr.msg_namelen = sizeof(peers[i]);
    }
    const int received = recvmmsg(fd, inMessages.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (received <= 0) return;  // EAGAIN: drained; other errors (ICMP reports) are not ours to act on
    counts.received += static_cast<uint64_t>(received);
    const int64_t now = NowMicros();
    unsigned replies = 0;
    for (int i = 0; i < received; ++i) {
      const tools::loadsim::Reply reply = tools::loadsim::AnswerDatagram(
          inputs[i].data(), inMessages[i].msg_len, things, now, outputs[replies].data(), outputs[replies].size());
      if (reply.size == 0) continue;
      if (reply.kind == tools::loadsim::Answered::kContent) {
        ++counts.content;
      } else {
        ++counts.refused;
      }
      outVecs[replies] = {outputs[replies].data(), reply.size};
      outMessages[replies] = {};
      outMessages[replies].msg_hdr.msg_iov = &outVecs[replies];
      outMessages[replies].msg_hdr.msg_iovlen = 1;
      outMessages[replies].msg_hdr.msg_name = &peers[i];
      outMessages[replies].msg_hdr.msg_namelen = inMessages[i].msg_hdr.msg_namelen;
      ++replies;
    }
    unsigned sent = 0;
    while (sent < replies) {
      const int n = sendmmsg(fd, outMessages.data() + sent, replies - sent, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // A client that went away (its port closed) must not stop the others: skip that one.
        ++counts.sendFailures;
        ++sent;
        continue;
      }
      sent += static_cast<unsigned>(n);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:5683";
  uint64_t things = 0;
  CLI::App app("Load device for the CoAP agent: serves the resources t/<index> of many devices on one UDP port "
               "and one thread; every GET is answered with the wall-clock time in microseconds.",
               "coap-load-sim");
  app.add_option("--listen", listen, "Address to listen on, IPv4 HOST:PORT (port 0 picks a free one)")
      ->capture_default_str();
  app.add_option("--things", things, "Number of devices: t/0 ... t/<things-1> exist (0: every index)")
      ->capture_default_str();
  std::string pskIdentity;
  std::string pskKey;
  auto* identityOption =
      app.add_option("--psk-identity", pskIdentity, "Serve DTLS-PSK (one session per client) to this identity");
  auto* keyOption = app.add_option("--psk-key", pskKey, "The pre-shared key of --psk-identity (its bytes as text)");
  identityOption->needs(keyOption);
  keyOption->needs(identityOption);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  sockaddr_in address{};
  if (!ParseListen(listen, &address)) {
    std::cerr << "coap-load-sim: --listen must be an IPv4 HOST:PORT, not \"" << listen << "\"\n";
    return 2;
  }

  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGINT);
  sigaddset(&termination, SIGTERM);
  sigprocmask(SIG_BLOCK, &termination, nullptr);
  const int signals = signalfd(-1, &termination, SFD_CLOEXEC | SFD_NONBLOCK);

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 || signals < 0) {
    std::cerr << "coap-load-sim: " << std::strerror(errno) << "\n";
    return 1;
  }
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof(kSocketBuffer));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof(kSocketBuffer));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    std::cerr << "coap-load-sim: cannot listen on " << listen << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, host, sizeof(host));
  std::cout << "listening on " << host << ":" << ntohs(address.sin_port) << std::endl;

  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  epoll_event socketEvent{EPOLLIN, {.fd = fd}};
  epoll_event signalEvent{EPOLLIN, {.fd = signals}};
  epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &socketEvent);
  epoll_ctl(epoll, EPOLL_CTL_ADD, signals, &signalEvent);

  std::unique_ptr<tools::loadsim::DtlsPeers> dtls;
  if (!pskKey.empty()) {
    dtls = tools::loadsim::DtlsPeers::New(pskIdentity, pskKey);
    if (!dtls) {
      std::cerr << "coap-load-sim: cannot set DTLS up\n";
      return 1;
    }
  }
  Counts counts;
  bool running = true;
  while (running) {
    std::array<epoll_event, 2> events;
    const int n = epoll_wait(epoll, events.data(), events.size(), -1);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == signals) {
        running = false;
      } else {
        if (dtls) {
          ServeDtls(fd, things, *dtls, counts);
        } else {
          Serve(fd, things, counts);
        }
      }
    }
  }
  std::cout << "received " << counts.received << " datagrams, answered " << counts.content << " GETs, refused "
            << counts.refused << ", send failures " << counts.sendFailures;
  if (dtls) std::cout << ", DTLS handshakes " << dtls->Handshakes() << ", sessions open " << dtls->Sessions();
  std::cout << std::endl;
  close(epoll);
  close(fd);
  close(signals);
  return 0;
}

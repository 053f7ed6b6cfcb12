// coap-load-sim: thousands of CoAP devices on one UDP port (or many) and one thread, for load
// benches. Every confirmable GET of t/<index> is answered at once with the wall-clock time in
// microseconds (see coap_answer.h); a confirmable PUT is answered 2.04 Changed and its body kept
// per port and path, the last one winning. With --observe-every, the resources are observable: a
// GET with Observe = 0 registers its sender and token, which is then notified (non-confirmable,
// the time in microseconds) every so many milliseconds from its registration on, until a GET
// with Observe = 1 on that token. With --psk-identity and --psk-key it serves DTLS-PSK instead
// of plain CoAP (one session per port and client address, see dtls_peers.h; not with
// --observe-every).
//
// With --ports N it serves the same on N consecutive UDP ports from the port of --listen (with
// port 0, a base where N ports are free is looked for), all from the one thread: 10,000 ports fit
// within 20,000 open files (the soft limit is raised to the hard one at start). With --control
// HOST:PORT a TCP control port takes one command per line (see control.h): `writes` lists the
// stored PUTs, `silence` keeps a resource or a whole port from answering (and notifying) for a
// while, `garbage` answers a resource's GETs and notifications with a body that is no number,
// `flood` notifies a resource's observers many times a second for a while, and `counts` tells
// the counts so far. Nothing outlives the process: started again on the same ports (UDP has no
// TIME_WAIT; the control port is bound with SO_REUSEADDR), it begins with no sessions, observers,
// writes or rules.
//
// Prints "listening on HOST:PORT" (the first port) when ready, then "ports N" when N > 1 and
// "control on HOST:PORT" with --control, and a line of counts on exit. Ends with status 0 on
// SIGINT or SIGTERM, 1 when an address cannot be used, 2 on a command-line error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/loadsim/coap_answer.h"
#include "tools/loadsim/control.h"
#include "tools/loadsim/dtls_peers.h"
#include "tools/loadsim/observers.h"
#include "tools/loadsim/port_rules.h"

namespace {

using tools::loadsim::Counts;
using tools::loadsim::kBatch;

// Requests of thousands of devices polled at the same moment arrive together.
constexpr int kSocketBuffer = 8 << 20;
// Descriptors besides the ports': standard streams, epoll, signals, the control port and its
// connections, and what GnuTLS opens.
constexpr uint64_t kOtherDescriptors = 32;
// Random bases tried for --ports N > 1 on port 0.
constexpr int kBaseTries = 16;
// Epoll event data: a UDP port's index is below 2^32; the control port's descriptors are tagged
// with kControlTag, the signals with kSignalTag.
constexpr uint64_t kControlTag = uint64_t{1} << 32;
constexpr uint64_t kSignalTag = uint64_t{2} << 32;

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The clock of the schedules (notifications, silences, floods), which the wall clock's steps do
// not move.
int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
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

std::string Text(const sockaddr_in& address) {
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, host, sizeof(host));
  return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}

// Ten thousand ports need ten thousand descriptors: the soft limit goes up to the hard one.
uint64_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = before;  // best effort
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

// A UDP socket bound to `address`; -1 with errno set when it cannot be. No SO_REUSEADDR: on
// Linux it would let a second process share a port in use, each getting part of its datagrams.
int OpenPort(const sockaddr_in& address) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof(kSocketBuffer));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof(kSocketBuffer));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

void CloseAll(std::vector<int>& fds) {
  for (const int fd : fds) close(fd);
  fds.clear();
}

// Binds `count` consecutive ports from the one of `address` into `fds`; false with the reason
// in *error. With port 0, one port is the kernel's choice and more are looked for from random
// bases, below the ephemeral range when it leaves room (the ports clients take come from there).
// `address` gets the first port.
bool OpenPorts(sockaddr_in& address, uint32_t count, std::vector<int>& fds, std::string* error) {
  const auto bindFrom = [&](uint32_t base) {
    sockaddr_in at = address;
    for (uint32_t i = 0; i < count; ++i) {
      at.sin_port = htons(static_cast<uint16_t>(base + i));
      const int fd = OpenPort(at);
      if (fd < 0) {
        *error = "cannot listen on " + Text(at) + ": " + std::strerror(errno);
        CloseAll(fds);
        return false;
      }
      fds.push_back(fd);
    }
    return true;
  };
  if (address.sin_port != 0) {
    if (!bindFrom(ntohs(address.sin_port))) return false;
  } else if (count == 1) {
    const int fd = OpenPort(address);
    if (fd < 0) {
      *error = "cannot listen on " + Text(address) + ": " + std::strerror(errno);
      return false;
    }
    fds.push_back(fd);
  } else {
    uint32_t low = 1024;
    uint32_t high = 65536 - count;  // the highest base
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    uint32_t ephemeralLow = 0;
    if (range >> ephemeralLow && ephemeralLow >= low + count) high = ephemeralLow - count;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<uint32_t> bases(low, high);
    bool bound = false;
    for (int attempt = 0; attempt < kBaseTries && !bound; ++attempt) bound = bindFrom(bases(random));
    if (!bound) {
      *error = "found no " + std::to_string(count) + " consecutive free ports on " + Text(address) + " (tried " +
               std::to_string(kBaseTries) + " bases; the last: " + *error + ")";
      return false;
    }
  }
  socklen_t length = sizeof(address);
  getsockname(fds.front(), reinterpret_cast<sockaddr*>(&address), &length);
  return true;
}

// The load device: its ports, what they keep and what it counts.
class LoadDevice {
 public:
  LoadDevice(uint64_t things, std::vector<int> sockets, uint16_t basePort, int64_t observePeriodMicros,
             std::unique_ptr<tools::loadsim::DtlsPeers> dtls)
      : things_(things),
        sockets_(std::move(sockets)),
        basePort_(basePort),
        observers_(observePeriodMicros),
        dtls_(std::move(dtls)) {
    treat_ = [this](size_t port, const std::string& path) {
      const uint16_t number = PortNumber(port);
      return tools::loadsim::Observers::Treatment{rules_.Silenced(number, path, SteadyMicros()),
                                                  rules_.Garbage(number, path)};
    };
  }
  ~LoadDevice() { CloseAll(sockets_); }

  const std::vector<int>& Sockets() const { return sockets_; }

  // Takes what waits on port `port` (an index) and answers it.
  void OnReadable(size_t port) {
    if (dtls_) {
      ServeDtls(port);
    } else {
      Serve(port);
    }
  }

  // Sends the notifications due; the milliseconds until the next (-1: none).
  int Notify() {
    if (!observers_.Enabled()) return -1;
    return observers_.Notify(sockets_, SteadyMicros(), NowMicros(), rules_.Empty() ? nullptr : &treat_, counts_);
  }

  // The answer to one control line.
  std::string Execute(std::string_view line) {
    using Kind = tools::loadsim::Command::Kind;
    const tools::loadsim::ParsedCommand parsed = tools::loadsim::ParseCommand(line);
    if (!parsed.error.empty()) return "error " + parsed.error + "\n";
    const tools::loadsim::Command& command = parsed.command;
    switch (command.kind) {
      case Kind::kWrites: {
        std::string answer;
        for (const std::string& write : rules_.WriteLines()) answer += write + "\n";
        return answer + ".\n";
      }
      case Kind::kCounts:
        return CountsLine() + "\n";
      default:
        break;
    }
    if (command.port < basePort_ || size_t{command.port} - basePort_ >= sockets_.size()) {
      return "error not serving port " + std::to_string(command.port) + " (" + PortsText() + ")\n";
    }
    const int64_t now = SteadyMicros();
    const int64_t length = std::llround(command.seconds * 1e6);
    if (command.kind == Kind::kSilence) {
      rules_.Silence(command.port, command.path, now + length);
    } else if (command.kind == Kind::kGarbage) {
      rules_.SetGarbage(command.port, command.path, command.on);
    } else {
      if (!observers_.Enabled()) return "error flood needs observe mode (--observe-every)\n";
      observers_.Flood(command.port - basePort_, command.path, command.perSecond, command.seconds, now);
    }
    return "ok\n";
  }

  // The counts so far: the exit line, and the control's `counts`.
  std::string CountsLine() const {
    std::ostringstream line;
    line << "received " << counts_.received << " datagrams, answered " << counts_.content << " GETs, refused "
         << counts_.refused << ", sent " << counts_.notifications << " notifications, send failures "
         << counts_.sendFailures;
    if (dtls_) line << ", DTLS handshakes " << dtls_->Handshakes() << ", sessions open " << dtls_->Sessions();
    line << ", writes " << counts_.writes;
    return line.str();
  }

 private:
  uint16_t PortNumber(size_t port) const { return static_cast<uint16_t>(basePort_ + port); }
  std::string PortsText() const {
    if (sockets_.size() == 1) return "port " + std::to_string(basePort_);
    return "ports " + std::to_string(basePort_) + "-" + std::to_string(basePort_ + sockets_.size() - 1);
  }

  // The answer to one CoAP request on port `port`, as the control's rules have it; a PUT's body
  // is kept. Nothing (size 0) for a silenced resource.
  tools::loadsim::Reply Answer(size_t port, const uint8_t* in, size_t size, int64_t stamp, uint8_t* out,
                               size_t capacity, const uint32_t* observeSequence) {
    const uint16_t number = PortNumber(port);
    std::string path;
    bool pathRead = false;
    bool garbage = false;
    if (rules_.Active(number)) {
      path = tools::loadsim::RequestPath(in, size);
      pathRead = true;
      if (rules_.Silenced(number, path, SteadyMicros())) return {};
      garbage = rules_.Garbage(number, path);
    }
    const tools::loadsim::Reply reply =
        tools::loadsim::AnswerDatagram(in, size, things_, stamp, out, capacity, observeSequence, garbage);
    if (reply.size == 0) return reply;
    if (reply.kind == tools::loadsim::Answered::kChanged) {
      if (!pathRead) path = tools::loadsim::RequestPath(in, size);
      rules_.Store(number, path, std::string_view(reinterpret_cast<const char*>(in) + reply.payloadOffset,
                                                  reply.payloadSize));
      ++counts_.writes;
    } else if (reply.kind == tools::loadsim::Answered::kContent) {
      ++counts_.content;
    } else {
      ++counts_.refused;
    }
    return reply;
  }

  // Takes the datagrams waiting on port `port` and answers them through its DTLS sessions; stops
  // when the socket is empty or after a share, so that the other ports get their turn.
  void ServeDtls(size_t port) {
    static std::array<uint8_t, 65536> input;
    const int fd = sockets_[port];
    const uint16_t number = PortNumber(port);
    std::vector<tools::loadsim::DtlsPeers::Outgoing> out;
    const auto answer = [&](const uint8_t* in, size_t size, uint8_t* reply, size_t capacity) -> size_t {
      return Answer(port, in, size, NowMicros(), reply, capacity, nullptr).size;
    };
    for (int batch = 0; batch < 256; ++batch) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      const ssize_t n =
          recvfrom(fd, input.data(), input.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer), &length);
      if (n < 0) return;
      ++counts_.received;
      // A silent port is no port at all: not even a handshake is answered.
      if (rules_.Active(number) && rules_.PortSilenced(number, SteadyMicros())) continue;
      out.clear();
      dtls_->OnDatagram(peer, input.data(), static_cast<size_t>(n), answer, out, number);
      for (const auto& datagram : out) {
        if (sendto(fd, datagram.datagram.data(), datagram.datagram.size(), 0,
                   reinterpret_cast<const sockaddr*>(&datagram.peer), sizeof datagram.peer) < 0) {
          ++counts_.sendFailures;
        }
      }
    }
  }

  // Takes the datagrams waiting on port `port` and answers them, kBatch per system call; stops
  // when the socket is empty or after a share, so that the other ports get their turn.
  void Serve(size_t port) {
    static std::array<std::array<uint8_t, 1500>, kBatch> inputs;
    static std::array<std::array<uint8_t, tools::loadsim::kMaxReplySize>, kBatch> outputs;
    static std::array<sockaddr_in, kBatch> peers;
    static std::array<iovec, kBatch> inVecs, outVecs;
    static std::array<mmsghdr, kBatch> inMessages, outMessages;
    const int fd = sockets_[port];
    for (int round = 0; round < 64; ++round) {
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
      counts_.received += static_cast<uint64_t>(received);
      const int64_t stamp = NowMicros();
      unsigned replies = 0;
      for (int i = 0; i < received; ++i) {
        const uint32_t sequence = observers_.Sequence();
        const tools::loadsim::Reply reply =
            Answer(port, inputs[i].data(), inMessages[i].msg_len, stamp, outputs[replies].data(),
                   outputs[replies].size(), observers_.Enabled() ? &sequence : nullptr);
        if (reply.size == 0) continue;
        if (observers_.Enabled() && reply.kind == tools::loadsim::Answered::kContent && reply.observe >= 0) {
          const uint8_t* token = inputs[i].data() + 4;
          const size_t tokenLength = inputs[i][0] & 0x0F;
          if (reply.observe == 0) {
            observers_.Register(port, peers[i], token, tokenLength,
                                tools::loadsim::RequestPath(inputs[i].data(), inMessages[i].msg_len), SteadyMicros());
          }
          if (reply.observe == 1) observers_.Deregister(port, peers[i], token, tokenLength);
        }
        outVecs[replies] = {outputs[replies].data(), reply.size};
        outMessages[replies] = {};
        outMessages[replies].msg_hdr.msg_iov = &outVecs[replies];
        outMessages[replies].msg_hdr.msg_iovlen = 1;
        outMessages[replies].msg_hdr.msg_name = &peers[i];
        outMessages[replies].msg_hdr.msg_namelen = inMessages[i].msg_hdr.msg_namelen;
        ++replies;
      }
      tools::loadsim::SendAll(fd, outMessages.data(), replies, counts_);
    }
  }

  const uint64_t things_;
  std::vector<int> sockets_;
  const uint16_t basePort_;
  tools::loadsim::PortRules rules_;
  tools::loadsim::Observers observers_;
  tools::loadsim::Observers::Treat treat_;
  std::unique_ptr<tools::loadsim::DtlsPeers> dtls_;
  Counts counts_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:5683";
  uint64_t things = 0;
  CLI::App app("Load device for the CoAP agent: serves the resources t/<index> of many devices on one UDP port "
               "(or --ports N) and one thread; every GET is answered with the wall-clock time in microseconds, "
               "every PUT with 2.04 Changed (its body is kept per port and path).",
               "coap-load-sim");
  app.add_option("--listen", listen,
                 "Address to listen on, IPv4 HOST:PORT (port 0 picks a free one); with --ports, the first port")
      ->capture_default_str();
  uint32_t ports = 1;
  app.add_option("--ports", ports,
                 "Serve on this many consecutive UDP ports from the one of --listen, all alike (with port 0, a "
                 "base where all are free is looked for)")
      ->capture_default_str()
      ->check(CLI::Range(uint32_t{1}, uint32_t{64512}));
  app.add_option("--things", things, "Number of devices: t/0 ... t/<things-1> exist (0: every index)")
      ->capture_default_str();
  std::string pskIdentity;
  std::string pskKey;
  auto* identityOption = app.add_option("--psk-identity", pskIdentity,
                                        "Serve DTLS-PSK (one session per port and client) to this identity");
  auto* keyOption = app.add_option("--psk-key", pskKey, "The pre-shared key of --psk-identity (its bytes as text)");
  identityOption->needs(keyOption);
  keyOption->needs(identityOption);
  int64_t observeEveryMs = 0;
  app.add_option("--observe-every", observeEveryMs,
                 "Observe mode: notify every observer this often, in milliseconds (0: resources are not observable)")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{0}, int64_t{3'600'000}));
  std::string control;
  app.add_option("--control", control,
                 "Take commands on this TCP address, HOST:PORT (port 0 picks a free one), one a line: "
                 "'writes' (the stored PUTs, 'PORT PATH VALUE' lines, then '.'), "
                 "'silence PORT PATH SECONDS' (no answer, no notification; PATH * is the whole port; 0 s ends it), "
                 "'garbage PORT PATH on|off' (GETs answered with no number), "
                 "'flood PORT PATH PER_SECOND SECONDS' (observe mode: that resource's observers notified that often), "
                 "'counts' (the exit line's counts so far); answers 'ok', the listing, or 'error <reason>'");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  if (!pskKey.empty() && observeEveryMs > 0) {
    std::cerr << "coap-load-sim: --observe-every serves plain CoAP only; leave out --psk-identity and --psk-key\n";
    return 2;
  }
  sockaddr_in address{};
  if (!ParseListen(listen, &address)) {
    std::cerr << "coap-load-sim: --listen must be an IPv4 HOST:PORT, not \"" << listen << "\"\n";
    return 2;
  }
  if (ntohs(address.sin_port) != 0 && ntohs(address.sin_port) + uint64_t{ports} - 1 > 65535) {
    std::cerr << "coap-load-sim: --ports " << ports << " from port " << ntohs(address.sin_port)
              << " goes beyond port 65535\n";
    return 2;
  }
  sockaddr_in controlAddress{};
  if (!control.empty() && !ParseListen(control, &controlAddress)) {
    std::cerr << "coap-load-sim: --control must be an IPv4 HOST:PORT, not \"" << control << "\"\n";
    return 2;
  }
  const uint64_t openLimit = RaiseOpenFileLimit();
  if (openLimit < ports + kOtherDescriptors) {
    std::cerr << "coap-load-sim: --ports " << ports << " needs " << ports + kOtherDescriptors
              << " open files, and the limit is " << openLimit << " (ulimit -n)\n";
    return 1;
  }

  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGINT);
  sigaddset(&termination, SIGTERM);
  sigprocmask(SIG_BLOCK, &termination, nullptr);
  const int signals = signalfd(-1, &termination, SFD_CLOEXEC | SFD_NONBLOCK);
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (signals < 0 || epoll < 0) {
    std::cerr << "coap-load-sim: " << std::strerror(errno) << "\n";
    return 1;
  }

  std::vector<int> sockets;
  std::string error;
  if (!OpenPorts(address, ports, sockets, &error)) {
    std::cerr << "coap-load-sim: " << error << "\n";
    return 1;
  }
  std::unique_ptr<tools::loadsim::ControlServer> controlServer;
  if (!control.empty()) {
    controlServer = tools::loadsim::ControlServer::Listen(controlAddress, epoll, kControlTag, &error);
    if (!controlServer) {
      std::cerr << "coap-load-sim: cannot take commands on " << control << ": " << error << "\n";
      CloseAll(sockets);
      return 1;
    }
  }
  std::cout << "listening on " << Text(address) << std::endl;
  if (ports > 1) std::cout << "ports " << ports << std::endl;
  if (controlServer) std::cout << "control on " << Text(controlServer->Address()) << std::endl;

  for (size_t i = 0; i < sockets.size(); ++i) {
    epoll_event socketEvent{EPOLLIN, {.u64 = i}};
    epoll_ctl(epoll, EPOLL_CTL_ADD, sockets[i], &socketEvent);
  }
  epoll_event signalEvent{EPOLLIN, {.u64 = kSignalTag}};
  epoll_ctl(epoll, EPOLL_CTL_ADD, signals, &signalEvent);

  std::unique_ptr<tools::loadsim::DtlsPeers> dtls;
  if (!pskKey.empty()) {
    dtls = tools::loadsim::DtlsPeers::New(pskIdentity, pskKey);
    if (!dtls) {
      std::cerr << "coap-load-sim: cannot set DTLS up\n";
      CloseAll(sockets);
      return 1;
    }
  }
  LoadDevice device(things, std::move(sockets), ntohs(address.sin_port), observeEveryMs * 1000, std::move(dtls));
  const tools::loadsim::ControlServer::Execute execute = [&device](std::string_view line) {
    return device.Execute(line);
  };
  bool running = true;
  int wait = -1;
  while (running) {
    std::array<epoll_event, 256> events;
    const int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), wait);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      const uint64_t data = events[i].data.u64;
      if (data == kSignalTag) {
        running = false;
      } else if (controlServer && controlServer->Owns(data)) {
        controlServer->OnEvent(data, events[i].events, execute);
      } else if (data < device.Sockets().size()) {
        device.OnReadable(static_cast<size_t>(data));
      }
    }
    wait = device.Notify();
  }
  std::cout << device.CountsLine() << std::endl;
  controlServer.reset();
  close(epoll);
  close(signals);
  return 0;
}

// coap-load-sim: thousands of CoAP devices on one UDP port and one thread, for load benches.
// Every confirmable GET of t/<index> is answered at once with the wall-clock time in
// microseconds (see coap_answer.h). With --observe-every, the resources are observable: a GET
// with Observe = 0 registers its sender and token, which is then notified (non-confirmable, the
// time in microseconds) every so many milliseconds from its registration on, until a GET with
// Observe = 1 on that token. With --psk-identity and --psk-key it serves DTLS-PSK instead of plain
// CoAP (one session per client address, see dtls_peers.h; not with --observe-every). Prints
// "listening on HOST:PORT" when ready and a line of counts on exit. Ends with status 0 on SIGINT
// or SIGTERM, 1 when the address cannot be used,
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
#include <deque>
#include <iostream>
#include <memory>
#include <string>
#include <unordered_map>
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
  uint64_t notifications = 0;
};

// Sends `count` prepared datagrams, as many per system call as the kernel takes. A client that
// went away (its port closed) must not stop the others: its datagram is skipped and counted.
// Returns the datagrams sent.
uint64_t SendAll(int fd, mmsghdr* messages, unsigned count, Counts& counts) {
  unsigned done = 0;
  uint64_t sent = 0;
  while (done < count) {
    const int n = sendmmsg(fd, messages + done, count - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      ++counts.sendFailures;
      ++done;
      continue;
    }
    done += static_cast<unsigned>(n);
    sent += static_cast<uint64_t>(n);
  }
  return sent;
}

// The observers of observe mode, notified in the order they are due. Every observer has the
// same period, so the schedule is a queue: one registered later is due later.
class Observers {
 public:
  explicit Observers(int64_t periodMicros) : period_(periodMicros) {}

  bool Enabled() const { return period_ > 0; }
  // The sequence number the next registration answer or notification carries.
  uint32_t Sequence() const { return sequence_; }

  void Register(const sockaddr_in& peer, const uint8_t* token, size_t tokenLength, int64_t now) {
    const std::string key = Key(peer, token, tokenLength);
    auto [it, added] = index_.try_emplace(key, entries_.size());
    if (added) entries_.push_back({});
    Entry& entry = entries_[it->second];
    entry.peer = peer;
    std::memcpy(entry.token.data(), token, tokenLength);
    entry.tokenLength = tokenLength;
    entry.alive = true;
    ++entry.generation;
    ++sequence_;
    due_.push_back({now + period_, it->second, entry.generation});
  }
  void Deregister(const sockaddr_in& peer, const uint8_t* token, size_t tokenLength) {
    const auto it = index_.find(Key(peer, token, tokenLength));
    if (it == index_.end()) return;
    entries_[it->second].alive = false;
    ++entries_[it->second].generation;
  }
  // Sends the notifications due at `now`, up to kBatch per system call; the milliseconds until
  // the next is due (-1: none).
  int Notify(int fd, int64_t now, Counts& counts) {
    static std::array<std::array<uint8_t, tools::loadsim::kMaxReplySize>, kBatch> out;
    static std::array<iovec, kBatch> vecs;
    static std::array<mmsghdr, kBatch> messages;
    unsigned batched = 0;
    auto flush = [&] {
      counts.notifications += SendAll(fd, messages.data(), batched, counts);
      batched = 0;
    };
    const int64_t stamp = NowMicros();
    while (!due_.empty() && due_.front().at <= now) {
      const Due due = due_.front();
      due_.pop_front();
      Entry& entry = entries_[due.index];
      if (!entry.alive || entry.generation != due.generation) continue;
      const size_t size = tools::loadsim::EncodeNotification(entry.token.data(), entry.tokenLength, mid_++,
                                                             sequence_++, stamp, out[batched].data(), out[batched].size());
      vecs[batched] = {out[batched].data(), size};
      messages[batched] = {};
      messages[batched].msg_hdr.msg_iov = &vecs[batched];
      messages[batched].msg_hdr.msg_iovlen = 1;
      messages[batched].msg_hdr.msg_name = &entry.peer;
      messages[batched].msg_hdr.msg_namelen = sizeof(entry.peer);
      if (++batched == kBatch) flush();
      due_.push_back({due.at + period_, due.index, due.generation});
    }
    flush();
    if (due_.empty()) return -1;
    return static_cast<int>((due_.front().at - now + 999) / 1000);
  }

 private:
  struct Entry {
    sockaddr_in peer{};
    std::array<uint8_t, 8> token{};
    size_t tokenLength = 0;
    bool alive = false;
    uint64_t generation = 0;
  };
  struct Due {
    int64_t at;
    size_t index;
    uint64_t generation;
  };
  static std::string Key(const sockaddr_in& peer, const uint8_t* token, size_t tokenLength) {
    std::string key(reinterpret_cast<const char*>(&peer.sin_addr), sizeof(peer.sin_addr));
    key.append(reinterpret_cast<const char*>(&peer.sin_port), sizeof(peer.sin_port));
    key.append(reinterpret_cast<const char*>(token), tokenLength);
    return key;
  }

  const int64_t period_;
  uint32_t sequence_ = 2;
  uint16_t mid_ = 1;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;
  std::deque<Due> due_;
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
void Serve(int fd, uint64_t things, Observers& observers, Counts& counts) {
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
      const uint32_t sequence = observers.Sequence();
      const tools::loadsim::Reply reply =
          tools::loadsim::AnswerDatagram(inputs[i].data(), inMessages[i].msg_len, things, now, outputs[replies].data(),
                                         outputs[replies].size(), observers.Enabled() ? &sequence : nullptr);
      if (reply.size == 0) continue;
      if (observers.Enabled() && reply.kind == tools::loadsim::Answered::kContent && reply.observe >= 0) {
        const uint8_t* token = inputs[i].data() + 4;
        const size_t tokenLength = inputs[i][0] & 0x0F;
        if (reply.observe == 0) observers.Register(peers[i], token, tokenLength, now);
        if (reply.observe == 1) observers.Deregister(peers[i], token, tokenLength);
      }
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
    SendAll(fd, outMessages.data(), replies, counts);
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
  int64_t observeEveryMs = 0;
  app.add_option("--observe-every", observeEveryMs,
                 "Observe mode: notify every observer this often, in milliseconds (0: resources are not observable)")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{0}, int64_t{3'600'000}));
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
  Observers observers(observeEveryMs * 1000);
  bool running = true;
  int wait = -1;
  while (running) {
    std::array<epoll_event, 2> events;
    const int n = epoll_wait(epoll, events.data(), events.size(), wait);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == signals) {
        running = false;
      } else {
        if (dtls) {
          ServeDtls(fd, things, *dtls, counts);
        } else {
          Serve(fd, things, observers, counts);
        }
      }
    }
    if (observers.Enabled()) wait = observers.Notify(fd, NowMicros(), counts);
  }
  std::cout << "received " << counts.received << " datagrams, answered " << counts.content << " GETs, refused "
            << counts.refused << ", sent " << counts.notifications << " notifications, send failures "
            << counts.sendFailures;
  if (dtls) std::cout << ", DTLS handshakes " << dtls->Handshakes() << ", sessions open " << dtls->Sessions();
  std::cout << std::endl;
  close(epoll);
  close(fd);
  close(signals);
  return 0;
}
